#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol.hpp"

extern char** environ;

namespace velmorrith::doc_extract {

namespace {

constexpr std::string_view kHelperFault = "extractor thread panicked";

struct Settings {
  std::mutex mu;
  RunnerConfig config;
  std::string test_fault;
};
Settings& settings() {
  static Settings s;
  return s;
}

// Bounds the number of helper children alive at once.
class Slots {
 public:
  // Waits for a free slot until `deadline` (none: no limit); false when the deadline came first.
  bool acquire(std::optional<std::chrono::steady_clock::time_point> deadline, unsigned max_concurrent) {
    std::unique_lock lock(mu_);
    const auto free = [&] { return used_ < std::max(1u, max_concurrent); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, free)) return false;
    } else {
      cv_.wait(lock, free);
    }
    ++used_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned used_ = 0;
};
Slots& slots() {
  static Slots s;
  return s;
}

class SlotGuard {
 public:
  SlotGuard(std::optional<std::chrono::steady_clock::time_point> deadline, unsigned max_concurrent)
      : held_(slots().acquire(deadline, max_concurrent)) {}
  ~SlotGuard() {
    if (held_) slots().release();
  }
  bool held() const { return held_; }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  bool held_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Moves a descriptor above the standard ones and fd 3, so that the child's dup2 targets never
// equal their sources (dup2 onto itself would keep close-on-exec set).
bool move_high(Fd& fd) {
  if (fd.get() >= 10) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return false;
  fd = Fd(moved);
  return true;
}

std::filesystem::path helper_path(const RunnerConfig& config) {
  if (!config.helper_path.empty()) return config.helper_path;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velmorrith-extract";
  return self.parent_path() / "velmorrith-extract";
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout.count() < 0) return now;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (since.count() > std::numeric_limits<std::int64_t>::max() - timeout.count()) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Whole CPU seconds for the child: the deadline rounded up, plus one. 0 means no limit.
std::uint64_t cpu_seconds_for(std::chrono::nanoseconds timeout, bool unlimited) {
  if (unlimited) return 0;
  const std::int64_t ns = std::max<std::int64_t>(timeout.count(), 0);
  return static_cast<std::uint64_t>(ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0)) + 1;
}

int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The child has ended (it is a zombie or gone); does not reap it.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

ExtractError helper_fault() { return ExtractError::parse(std::string(kHelperFault)); }

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

void set_runner_config(RunnerConfig config) {
  if (config.max_concurrent == 0) config.max_concurrent = 1;
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.config = std::move(config);
}

RunnerConfig runner_config() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  return s.config;
}

void set_test_fault(std::string fault) {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.test_fault = std::move(fault);
}

std::expected<int, std::string> create_memory_file() {
  const int fd = ::memfd_create("velmorrith-extract-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return fd;
}

void seal_memory_file(int fd) {
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

std::expected<int, std::string> memory_file_from(std::string_view bytes) { return memory_file_from({bytes}); }

std::expected<int, std::string> memory_file_from(std::initializer_list<std::string_view> parts) {
  auto created = create_memory_file();
  if (!created) return std::unexpected(std::move(created.error()));
  Fd fd(*created);
  for (const std::string_view bytes : parts) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  seal_memory_file(fd.get());
  return fd.release();
}

std::expected<std::string, ExtractError> run_helper_request(int input_fd_raw, std::uint64_t input_size,
                                                            std::vector<std::string> request,
                                                            std::chrono::nanoseconds timeout, RunStats* stats) {
  Fd input(input_fd_raw);
  RunnerConfig config;
  std::string test_fault;
  {
    auto& s = settings();
    std::lock_guard lock(s.mu);
    config = s.config;
    test_fault = s.test_fault;
  }
  // The limit runs from the call: time spent waiting for a free slot counts against it.
  const auto deadline = deadline_after(timeout);
  SlotGuard slot(deadline, config.max_concurrent);
  if (!slot.held()) return std::unexpected(ExtractError::timed_out(timeout));
  const std::uint64_t memory_limit =
      config.memory_limit_bytes == 0 ? 0 : config.memory_limit_bytes + input_size;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(ExtractError::parse("could not start the extraction helper: " + os_error_text(errno)));
  }
  Fd out_read(pipe_fds[0]);
  Fd out_write(pipe_fds[1]);
  if (!move_high(input) || !move_high(out_write)) {
    return std::unexpected(ExtractError::parse("could not start the extraction helper: " + os_error_text(errno)));
  }
  ::fcntl(out_read.get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for large answers; best effort

  const std::string path = helper_path(config).string();
  std::vector<std::string> args = {
      path,
      "--memory-limit=" + std::to_string(memory_limit),
      "--cpu-seconds=" + std::to_string(cpu_seconds_for(timeout, !deadline)),
      "--parent=" + std::to_string(::getpid()),
  };
  if (!test_fault.empty()) args.push_back("--test-fault=" + test_fault);
  args.emplace_back("--");
  for (auto& r : request) args.push_back(std::move(r));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, input.get(), 3);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t empty;
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  out_write.reset();
  input.reset();
  if (spawn_error != 0) {
    return std::unexpected(
        ExtractError::parse("could not start the extraction helper " + path + ": " + os_error_text(spawn_error)));
  }

  Fd pidfd(pidfd_open_compat(pid));
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);

  std::string answer;
  bool eof = false;
  bool exited = false;
  bool overflow = false;
  bool timed_out = false;
  // Reads what is there, at most a few megabytes per call so that a child that never stops
  // writing cannot keep the caller past the deadline.
  std::unique_ptr<char[]> chunk(new char[1 << 20]);
  auto drain = [&] {
    for (int round = 0; round < 4; ++round) {
      const ssize_t n = ::read(out_read.get(), chunk.get(), 1 << 20);
      if (n > 0) {
        if (answer.size() + static_cast<std::size_t>(n) > protocol::kMaxResponseBytes) {
          overflow = true;
          return;
        }
        answer.append(chunk.get(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno == EINTR) continue;
      return;
    }
  };

  // Read the answer until the output closes or the child ends, at most until the deadline.
  while (!eof && !exited && !overflow) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
    }
    if (pidfd.get() < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, pidfd.get() >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain();
    if (pidfd.get() >= 0 ? fds[1].revents != 0 : child_ended(pid)) exited = true;
  }
  if (exited && !eof && !overflow) drain();  // what the child wrote before it ended
  std::optional<std::expected<std::string_view, ExtractError>> decoded;
  if (!timed_out && !overflow) decoded = protocol::unframe(answer);
  // Once the answer is complete the child has nothing left to do but exit; give it the rest
  // of the deadline. An output closed on an incomplete answer can never complete it.
  while (decoded && eof && !exited) {
    int wait_ms = 10;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                                         pidfd.get() >= 0 ? 60'000 : 10));
    }
    if (pidfd.get() >= 0) {
      pollfd fd = {pidfd.get(), POLLIN, 0};
      if (::poll(&fd, 1, wait_ms) > 0) exited = true;
    } else if (child_ended(pid)) {
      exited = true;
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }

  // The whole process group goes, the child and anything it may have started, before the
  // child is reaped (while its unreaped pid still holds the group id).
  // (A host that ignores SIGCHLD has its children reaped at once; then the group is left
  // alone, since its id may already be reused.)
  {
    siginfo_t info{};
    const bool reaped = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                        errno == ECHILD;
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stats != nullptr) {
    stats->wait_status = status;
    stats->killed_at_deadline = timed_out;
  }

  if (timed_out) return std::unexpected(ExtractError::timed_out(timeout));
  if (!decoded) return std::unexpected(helper_fault());
  if (!*decoded) return std::unexpected(std::move(decoded->error()));
  // The body in place of the whole answer, without a copy.
  const std::size_t offset = static_cast<std::size_t>((*decoded)->data() - answer.data());
  const std::size_t length = (*decoded)->size();
  answer.resize(offset + length);
  answer.erase(0, offset);
  return answer;
}

std::expected<ExtractedDocument, ExtractError> run_helper(int input_fd, std::uint64_t input_size,
                                                          std::string_view format, std::chrono::nanoseconds timeout,
                                                          RunStats* stats) {
  auto body = run_helper_request(input_fd, input_size, {"extract", std::string(format)}, timeout, stats);
  if (!body) return std::unexpected(std::move(body.error()));
  auto doc = protocol::decode_document(*body);
  if (!doc) return std::unexpected(helper_fault());
  return std::move(*doc);
}

}  // namespace velmorrith::doc_extract
