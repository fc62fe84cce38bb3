/*
 * Finds programs and starts them in three ways: run waits for the exit code and can exchange text
 * through pipes, launch_detached starts a program this process never has to reap, and Child owns a
 * running process until it ends or is killed. Each resolves the program through find_program
 * first, so a missing one is reported before any process is created. Pipes are created
 * close-on-exec, so a started program keeps only the descriptors duplicated onto its standard
 * streams. The run and Child paths share one spawn helper, while launch_detached forks twice by
 * hand.
 */
#include "velmorrith/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <utility>
#include <system_error>

#include "velmorrith/support/file_io.hpp"

extern char** environ;

namespace velmorrith::platform::process {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular file test matters because a directory with search permission also passes the X_OK
  // check.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers refer to the strings inside argv, so argv must outlive the result and stay
// unchanged. The closing null is the end marker exec requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Retries when a signal interrupts the wait. A child that exits with 3 gives 3; one killed by a
// signal gives -1, the same as a failed wait.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Spawns `program` with `actions`, the signal mask cleared and every signal at its default in
// the child (whatever this process blocks or ignores), in a session of its own when asked: the
// child's id, or the spawn's error number. The file actions stay the caller's to destroy.
std::expected<pid_t, int> spawn(const std::string& program, const posix_spawn_file_actions_t& actions,
                                const std::vector<std::string>& argv, bool own_session) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

std::optional<std::string> find_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is taken as a path and never looked up in PATH.
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return is_executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory, so "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Blocks until the child exits, with no time limit. A nonzero exit code is still a successful
// result; the error side covers an empty argv, an unknown program, and pipe or spawn failures.
// Standard error is discarded.
std::expected<RunResult, std::string> run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(os_error(ENOENT));

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    if (in_pipe[0] >= 0) ::close(in_pipe[0]), ::close(in_pipe[1]);
    return std::unexpected(os_error(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_pipe[1] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto spawned = spawn(*program, actions, argv, options.own_session);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. If it kept the write end of the output pipe, the
  // read below would never see end of file.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (!spawned) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    return std::unexpected(os_error(spawned.error()));
  }

  // Feed standard input and drain standard output together, so neither side can block the other.
  RunResult result;
  std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  // With empty input there is nothing to write, so closing at once gives the child end of file
  // straight away.
  if (in_fd >= 0 && to_write.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // A write larger than the free pipe space would otherwise block here, while the child might
  // itself be blocked on output nobody is draining.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  char buf[8192];
  while (in_fd >= 0 || out_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    int in_slot = -1, out_slot = -1;
    // Open descriptors are packed from the front: once input is closed, output takes slot 0. A
    // slot of -1 marks a stream that was not polled this turn.
    if (in_fd >= 0) in_slot = n, fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) out_slot = n, fds[n++] = {out_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      const ssize_t w = ::write(in_fd, to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // A hang-up also sets revents, so the remaining data is read first and the final zero-byte
    // read closes the descriptor.
    if (out_slot >= 0 && fds[out_slot].revents) {
      const ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        // Output past the limit is still read but dropped, so the child does not stall on a full
        // pipe. With a limit of 10 and 8 bytes held, a read of 5 appends 2.
        const std::size_t room = options.max_stdout_bytes - std::min(options.max_stdout_bytes, result.stdout_text.size());
        result.stdout_text.append(buf, std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
  }
  // A descriptor is still open here only if poll failed. Closing it before the wait keeps the
  // child from blocking on a pipe this side no longer serves.
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  result.exit_code = wait_for(*spawned);
  return result;
}

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(os_error(ENOENT));
  // Built before the fork because it allocates memory, which is not async-signal-safe in the
  // child.
  auto args = c_argv(argv);
  // The intermediate child reports a failed start through a close-on-exec pipe: a byte of errno
  // arrives only when exec did not happen.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error(err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    // The intermediate child exits at once, so the parent's wait is short and the grandchild is
    // adopted by another process, which will reap it.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program->c_str(), args.data(), environ);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  const int intermediate = wait_for(child);
  int err = 0;
  ssize_t got;
  do {
    // Blocks until the grandchild execs or exits. A successful exec closes the last write end and
    // gives zero bytes, which is why the parent closed its own copy first.
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(os_error(err));
  // No errno arrived, yet the intermediate child did not exit with 0, as happens when the second
  // fork fails.
  if (intermediate != 0) return std::unexpected(os_error(EAGAIN));
  return {};
}

std::expected<Child, std::string> Child::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(os_error(ENOENT));
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The separate session is what lets kill_and_reap signal the whole process group through the
  // child's id.
  const auto spawned = spawn(*program, actions, argv, /*own_session=*/true);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (!spawned) {
    ::close(in_pipe[1]);
    return std::unexpected(os_error(spawned.error()));
  }
  return Child(*spawned, in_pipe[1]);
}

// Both fields of the source become -1, so its destructor neither closes the descriptor nor kills
// the process that has moved.
Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), stdin_fd_(std::exchange(o.stdin_fd_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is killed and reaped before the new one is taken over, or it would
    // be left without an owner.
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::feed_and_close(std::string_view text) {
  // Input can be fed once; after the close, further calls do nothing.
  if (stdin_fd_ < 0) return;
  // A child that stops reading must not take this process down with SIGPIPE.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  // A child that has stopped reading gets what it took; the rest is dropped.
  (void)support::write_all(stdin_fd_, text);
  ::close(stdin_fd_);
  stdin_fd_ = -1;
  // Drop a SIGPIPE this thread may have raised, then restore the mask.
  timespec zero{0, 0};
  // The zero timeout makes this a poll: it returns the signal number while a SIGPIPE is pending
  // and -1 once none is left. Unblocking first would deliver the signal.
  while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool Child::has_ended() {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    // The process is reaped, so its id may be reused by the system. Forgetting it keeps
    // kill_and_reap from signalling a stranger.
    pid_ = -1;
    return true;
  }
  return false;
}

void Child::kill_and_reap() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // This check is vital as well as making repeat calls harmless: kill with an id of -1 would
  // signal every process this one has permission to signal.
  if (pid_ < 0) return;
  // The child leads its own session and process group: whatever it started goes with it.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)wait_for(pid_);
  pid_ = -1;
}

}  // namespace velmorrith::platform::process
