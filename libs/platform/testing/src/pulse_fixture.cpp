/*
 * Runs a PulseAudio server of its own, with the wanted null sinks, for as long as a PulseServer
 * object lives. start makes a temporary folder, launches the daemon with its socket there and
 * polls with pactl until it answers. run, pactl and spawn then start client programs, which find
 * the server through PULSE_SERVER, set in this process's own environment. The destructor ends the
 * daemon before it removes the folder that holds the socket and the log.
 */
#include "velmorrith/platform/pulse_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmorrith::platform::audio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// The null at the end is what exec needs to find the end of the list.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// fork + exec with the given environment (nullptr: ours) and stdout/stderr files (-1: /dev/null).
pid_t spawn_with(std::vector<std::string> argv, char** env, int out_fd, int err_fd) {
  // Built before the fork, so the child has only to redirect its streams and exec.
  auto args = c_args(argv);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 0);
    ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
    ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
    ::execvpe(args[0], args.data(), env != nullptr ? env : environ);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  return pid;
}

// Gives -1 when the child was ended by a signal or cannot be waited for. A program that could not
// be executed shows up as 127, the code spawn_with's child exits with.
int wait_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

support::Result<std::unique_ptr<PulseServer>> PulseServer::start(std::vector<NullSink> sinks) {
  auto s = std::unique_ptr<PulseServer>(new PulseServer());
  char tmpl[] = "/tmp/velmorrith-pa-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  if (::mkdtemp(tmpl) == nullptr) return support::fail("mkdtemp: {}", std::strerror(errno));
  s->dir_ = tmpl;
  fs::create_directories(s->dir_ / "run");
  ::chmod((s->dir_ / "run").c_str(), 0700);
  const fs::path socket = s->dir_ / "native";
  s->server_ = "unix:" + socket.string();

  std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "--log-target=stderr", "-L",
                                "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
  for (const auto& k : sinks) {
    argv.push_back("-L");
    // The module splits its arguments at blanks, so a sink name must not contain any. Name "a",
    // rate 48000 and 2 channels give "sink_name=a rate=48000 channels=2
    // sink_properties=device.description=a".
    argv.push_back("module-null-sink sink_name=" + k.name + " rate=" + std::to_string(k.rate) +
                   " channels=" + std::to_string(k.channels) + " sink_properties=device.description=" + k.name);
  }
  // A bare environment: nothing of the user's session (D-Bus, display, another server) leaks in.
  std::vector<std::string> env_s{"HOME=" + s->dir_.string(), "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string(),
                                 "XDG_CONFIG_HOME=" + (s->dir_ / "config").string(),
                                 "PATH=/usr/local/bin:/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  auto env = c_args(env_s);
  const fs::path log = s->dir_ / "daemon.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  s->pid_ = spawn_with(argv, env.data(), log_fd, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (s->pid_ < 0) return support::fail("could not start pulseaudio");

  ::setenv("PULSE_SERVER", s->server_.c_str(), 1);
  // Ready once pactl gets an answer.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(s->pid_, &st, WNOHANG) == s->pid_) {
      // The daemon has been reaped here, so its pid is cleared; otherwise the destructor would
      // signal a number that may belong to another process by now.
      s->pid_ = -1;
      return support::fail("pulseaudio ended at start: {}", read_all(log));
    }
    // The socket file is looked for first, which spares starting a pactl in rounds where it could
    // not connect.
    if (fs::exists(socket) && s->pactl({"info"}) == 0) return s;
    std::this_thread::sleep_for(50ms);
  }
  return support::fail("pulseaudio did not answer within 15 s: {}", read_all(log));
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 5s;
    int st = 0;
    bool gone = false;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters in a destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Waits for the program and returns its exit code, or -1 as in wait_exit or when the fork fails.
// Calls that want output share one file, so they must not overlap.
int PulseServer::run(const std::vector<std::string>& argv, std::string* out) const {
  const fs::path out_file = dir_ / "run-out.txt";
  int fd = -1;
  if (out != nullptr) fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  pid_t pid = spawn_with(argv, nullptr, fd, -1);
  if (fd >= 0) ::close(fd);
  if (pid < 0) return -1;
  int rc = wait_exit(pid);
  if (out != nullptr) *out = read_all(out_file);
  return rc;
}

int PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, out);
}

pid_t PulseServer::spawn(const std::vector<std::string>& argv) const {
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  return spawn_with(argv, nullptr, -1, -1);
}

void PulseServer::stop_child(pid_t pid) {
  // To kill, zero or a negative number means a process group rather than one child, so such values
  // stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_exit(pid);
}

}  // namespace velmorrith::platform::audio::testing
