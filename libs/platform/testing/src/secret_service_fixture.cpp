#include "velmorrith/platform/secret_service_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "velmorrith/platform/process.hpp"

extern char** environ;

namespace velmorrith::platform::credentials::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
}

// Starts argv with the extra environment; stdin from `stdin_fd` and stdout to `stdout_fd` when
// given (else /dev/null), stderr to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int stdout_fd,
            const fs::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    const auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(key); });
    envs.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  if (log_fd >= 0) ::close(log_fd);
  return pid;
}

// Run by `sh` beside the daemons, in a process group of its own, with its stdin on a socket whose
// other end only the test process holds. The test process sends each daemon's pid as it starts
// them; when that end closes without the destructor having ended the guard (the test process
// killed by a timeout, an abort, an exit that skips destructors), the guard ends the daemons'
// process groups and removes the folder, so no daemon and no folder outlive the test.
constexpr char kGuardScript[] =
    "pids=; while read -r p; do pids=\"$pids $p\"; done; "
    "for p in $pids; do kill -TERM \"-$p\" 2>/dev/null; done; sleep 1; "
    "for p in $pids; do kill -KILL \"-$p\" 2>/dev/null; done; rm -rf -- \"$1\"";

std::string read_log(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

support::Result<std::unique_ptr<SecretSession>> SecretSession::start(bool with_secret_service) {
  std::unique_ptr<SecretSession> s(new SecretSession());
  char tmpl[] = "/tmp/velmorrith-secrets-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return support::fail("mkdtemp failed");
  s->dir_ = tmpl;
  for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(s->dir_ / sub);
  fs::permissions(s->dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  int guard[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, guard) != 0) return support::fail("socketpair failed");
  s->guard_pid_ = spawn({"sh", "-c", kGuardScript, "velmorrith-secrets-guard", s->dir_.string()}, {}, guard[0], -1, "/dev/null");
  ::close(guard[0]);
  s->guard_fd_ = guard[1];
  {
    std::ofstream conf(s->dir_ / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><keep_umask/><listen>unix:dir="
         << s->dir_.string()
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return support::fail("pipe failed");
  const fs::path bus_log = s->dir_ / "dbus.log";
  s->bus_pid_ = spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (s->dir_ / "bus.conf").string()},
                      {}, -1, out[1], bus_log);
  ::close(out[1]);
  s->tell_guard(s->bus_pid_);
  std::string address;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (auto nl = address.find('\n'); nl != std::string::npos) address.resize(nl);
  if (address.empty()) return support::fail("dbus-daemon gave no address: {}", read_log(bus_log));
  s->address_ = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (!with_secret_service) return s;

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return support::fail("pipe failed");
  const fs::path keyring_log = s->dir_ / "keyring.log";
  s->keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                          {"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + (s->dir_ / "home").string(),
                           "XDG_DATA_HOME=" + (s->dir_ / "data").string(),
                           "XDG_CONFIG_HOME=" + (s->dir_ / "config").string(),
                           "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string()},
                          in[0], -1, keyring_log);
  ::close(in[0]);
  s->tell_guard(s->keyring_pid_);
  // The login keyring's password; the daemon creates the keyring unlocked with it.
  static constexpr char kPassword[] = "velmorrith-test";
  (void)!::write(in[1], kPassword, sizeof kPassword - 1);
  ::close(in[1]);
  // Ready once the Secret Service's name has an owner on the bus. Asked with dbus-send, so this
  // process's own bus connection is not made before the test makes it.
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    auto r = process::run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    if (r && r->exit_code == 0 && r->stdout_text.find("boolean true") != std::string::npos) return s;
    std::this_thread::sleep_for(50ms);
  }
  return support::fail("gnome-keyring-daemon did not come up: {}", read_log(keyring_log));
}

void SecretSession::tell_guard(pid_t daemon) const {
  if (guard_fd_ < 0 || daemon <= 0) return;
  const std::string line = std::to_string(daemon) + "\n";
  (void)!::send(guard_fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

void SecretSession::stop_secret_service() { end_child(keyring_pid_); }

SecretSession::~SecretSession() {
  // The guard first, so it cannot act on pids this destructor is about to reap.
  if (guard_pid_ > 0) {
    ::kill(guard_pid_, SIGKILL);
    int st = 0;
    ::waitpid(guard_pid_, &st, 0);
  }
  if (guard_fd_ >= 0) ::close(guard_fd_);
  end_child(keyring_pid_);
  end_child(bus_pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace velmorrith::platform::credentials::testing
