#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"

extern char** environ;

namespace velmorrith::doc_extract {

namespace {

constexpr std::string_view kHelperFault = "extractor thread panicked";


// The stop of the calling thread's CancelScope, if any.
thread_local const std::stop_token* t_cancel = nullptr;
bool cancelled() { return t_cancel != nullptr && t_cancel->stop_requested(); }
// How long one wait may last before the stop is looked at again.
constexpr std::chrono::milliseconds kCancelPoll{50};

// Bounds the number of helper children alive at once. Each slot is numbered (from 0, below the
// configured count) and has its own pre-started helper, so concurrent calls never queue behind
// one another inside a helper.
class Slots {
 public:
  // Waits for a free slot until `deadline` (none: no limit); its number, or none when the
  // deadline came first.
  std::optional<unsigned> acquire(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  unsigned max_concurrent) {
    const unsigned most = std::max(1u, max_concurrent);
    std::unique_lock lock(mu_);
    std::optional<unsigned> slot;
    const auto free = [&] {
      for (unsigned i = 0; i < most; ++i) {
        if (i >= busy_.size() || !busy_[i]) {
          slot = i;
          return true;
        }
      }
      return false;
    };
    if (t_cancel != nullptr) {
      // In steps, so that a cancelled caller stops waiting.
      while (!free()) {
        if (cancelled()) return std::nullopt;
        auto until = std::chrono::steady_clock::now() + kCancelPoll;
        if (deadline) {
          if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
          until = std::min(until, *deadline);
        }
        cv_.wait_until(lock, until);
      }
    } else if (deadline) {
      if (!cv_.wait_until(lock, *deadline, free)) return std::nullopt;
    } else {
      cv_.wait(lock, free);
    }
    if (*slot >= busy_.size()) busy_.resize(*slot + 1, false);
    busy_[*slot] = true;
    return slot;
  }
  void release(unsigned slot) {
    {
      std::lock_guard lock(mu_);
      busy_[slot] = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> busy_;
};
Slots& slots() {
  static Slots s;
  return s;
}

class SlotGuard {
 public:
  SlotGuard(std::optional<std::chrono::steady_clock::time_point> deadline, unsigned max_concurrent)
      : slot_(slots().acquire(deadline, max_concurrent)) {}
  ~SlotGuard() {
    if (slot_) slots().release(*slot_);
  }
  bool held() const { return slot_.has_value(); }
  unsigned number() const { return *slot_; }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::optional<unsigned> slot_;
};

// Moves a descriptor above the standard ones and fd 3, so that the child's dup2 targets never
// equal their sources (dup2 onto itself would keep close-on-exec set).
bool move_high(support::UniqueFd& fd) {
  if (fd.get() >= 10) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (moved < 0) return false;
  fd = support::UniqueFd(moved);
  return true;
}

std::filesystem::path helper_path(const RunnerConfig& config) {
  if (!config.helper_path.empty()) return config.helper_path;
  const auto folder = support::program_folder();
  return folder ? *folder / "velmorrith-extract" : std::filesystem::path("velmorrith-extract");
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds timeout,
                                                                    std::chrono::steady_clock::time_point now) {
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

ExtractError helper_fault() { return ExtractError::parse(std::string(kHelperFault)); }

// The pre-started helper: one velmorrith-extract --serve process, fenced in and warmed up,
// that forks a fresh child per request. Started on first use, started again when it is gone
// or a call names another binary (the path is compared under the server's lock, at every
// request, so a call is never handed to a helper of another path; the memory and CPU limits
// and the test switch travel in each request, so they need no server of their own). Requests are single messages on a sequenced-packet socket,
// so callers on many threads share it without framing trouble.
class HelperServer {
 public:
  // Hands one request over: the message and the descriptors (answer socket, document,
  // output). Waits at most until `deadline` for room on the socket. The error text when the
  // server could not be started or reached.
  std::optional<std::string> submit(const std::string& path, std::string_view message, const int fds[3],
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::string("the extraction helper has stopped with the program");
    reap_old();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (control_.get() < 0 || path != path_) {
        if (auto err = start(path)) return err;
      }
      const int err = send(message, fds, deadline);
      if (err == 0) return std::nullopt;
      if (err == ETIMEDOUT) return std::string("the extraction helper is not taking requests");
      // The server is gone (crashed or killed): start a new one once.
      retire();
    }
    return std::string("could not reach the extraction helper");
  }

  pid_t pid() {
    std::lock_guard lock(mu_);
    return control_.get() >= 0 ? pid_ : -1;
  }

  // Takes requests again after let_go: the next one starts a new server.
  void resume() {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }

  // The answer socket of a call that returned as soon as its answer was complete, while its
  // child was still exiting: the next call on this slot collects the child's end first, so a
  // slot never has two children.
  void defer(support::UniqueFd answer) {
    std::lock_guard lock(mu_);
    pending_ = std::move(answer);
  }
  support::UniqueFd take_pending() {
    std::lock_guard lock(mu_);
    return std::move(pending_);
  }

  // The first step of the program's stop: the server's socket and a call's deferred answer
  // close, so it ends the child still running and exits; none is started again.
  void let_go() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pending_.reset();
    if (control_.get() >= 0) {
      control_.reset();
      old_.push_back(pid_);
      pid_ = -1;
    }
  }
  // Whether every server of this slot has ended and been reaped.
  bool reaped() {
    std::lock_guard lock(mu_);
    reap_old();
    return old_.empty();
  }
  // The last step: a server that has not ended on its own is killed with what is left in its
  // group (a request's child dies with it), and reaped.
  void end_rest() {
    std::lock_guard lock(mu_);
    for (const pid_t p : old_) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }
    old_.clear();
  }

 private:
  std::optional<std::string> start(const std::string& path) {
    retire();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return "could not start the extraction helper: " + os_error_text(errno);
    }
    support::UniqueFd ours(pair[0]);
    support::UniqueFd theirs(pair[1]);
    if (!move_high(theirs)) return "could not start the extraction helper: " + os_error_text(errno);
    std::vector<std::string> args = {path, "--serve", "--parent=" + std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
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
    if (spawn_error != 0) {
      return "could not start the extraction helper " + path + ": " + os_error_text(spawn_error);
    }
    control_ = std::move(ours);
    pid_ = pid;
    path_ = path;
    return std::nullopt;
  }

  // Drops the current server: its socket closes, so it finishes what runs and exits; it is
  // reaped later.
  void retire() {
    if (control_.get() < 0) return;
    control_.reset();
    old_.push_back(pid_);
    pid_ = -1;
    // An idle helper exits at once; give it a moment so that it is reaped now.
    for (int i = 0; i < 20 && !old_.empty(); ++i) {
      reap_old();
      if (!old_.empty()) ::usleep(5'000);
    }
  }

  void reap_old() {
    std::erase_if(old_, [](pid_t p) {
      int status = 0;
      const pid_t r = ::waitpid(p, &status, WNOHANG);
      return r == p || (r < 0 && errno == ECHILD);
    });
  }

  // 0, ETIMEDOUT, or the errno of a socket that no longer reaches the server.
  int send(std::string_view message, const int fds[3], std::optional<std::chrono::steady_clock::time_point> deadline) {
    iovec iov{const_cast<char*>(message.data()), message.size()};
    alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int) * 3)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_buf;
    msg.msg_controllen = sizeof control_buf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * 3);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * 3);
    for (;;) {
      if (::sendmsg(control_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int wait_ms = 100;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return ETIMEDOUT;
        wait_ms = static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 100));
      }
      pollfd p{control_.get(), POLLOUT, 0};
      ::poll(&p, 1, wait_ms);
      if ((p.revents & (POLLHUP | POLLERR)) != 0) return EPIPE;
    }
  }

  std::mutex mu_;
  support::UniqueFd control_;
  support::UniqueFd pending_;
  pid_t pid_ = -1;
  std::string path_;
  std::vector<pid_t> old_;
  bool stopped_ = false;
};

// One pre-started helper per slot, made on first use.
class HelperServers {
 public:
  HelperServer& at(unsigned slot) {
    std::lock_guard lock(mu_);
    while (servers_.size() <= slot) servers_.push_back(std::make_unique<HelperServer>());
    return *servers_[slot];
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(mu_);
    std::vector<pid_t> out;
    for (auto& s : servers_) {
      if (const pid_t p = s->pid(); p > 0) out.push_back(p);
    }
    return out;
  }

  // Every server is let go at once, given a moment to end what runs and exit, and the rest
  // killed; each is reaped before this returns.
  void stop_all() {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) s->let_go();
    constexpr auto kGrace = std::chrono::milliseconds(200);
    const auto until = std::chrono::steady_clock::now() + kGrace;
    for (;;) {
      bool all = true;
      for (auto& s : servers_) all = s->reaped() && all;
      if (all || std::chrono::steady_clock::now() >= until) break;
      ::usleep(2'000);
    }
    for (auto& s : servers_) s->end_rest();
  }

  void resume_all() {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) s->resume();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<HelperServer>> servers_;
};

HelperServers& servers() {
  static HelperServers* s = new HelperServers;  // outlives every caller, also at exit
  return *s;
}

// Waits for the server's report on the answer socket (the child reaped, or the server gone)
// until `until`; true once it came.
bool wait_reported(int answer, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd fd = {answer, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    int message = 0;
    const ssize_t n = ::recv(answer, &message, sizeof message, MSG_DONTWAIT);
    if (n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;  // "started"
    return true;
  }
}

// The previous child of a slot is gone before the slot's next child starts: normally its
// report is already there; one that lingers is ended (at most a second each way, and never
// past the caller's deadline). False when the deadline came first.
bool settle(support::UniqueFd previous, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (previous.get() < 0) return true;
  const auto bound = [&](std::chrono::steady_clock::duration d) {
    const auto t = std::chrono::steady_clock::now() + d;
    return deadline ? std::min(t, *deadline) : t;
  };
  if (wait_reported(previous.get(), bound(std::chrono::seconds(1)))) return true;
  const char kill_request = 'k';
  ::send(previous.get(), &kill_request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (wait_reported(previous.get(), bound(std::chrono::seconds(1)))) return true;
  return !deadline || std::chrono::steady_clock::now() < *deadline;
}

}  // namespace

std::vector<pid_t> helper_server_pids() { return servers().pids(); }

void stop_helpers() { servers().stop_all(); }

void resume_helpers() { servers().resume_all(); }

CancelScope::CancelScope(std::stop_token stop) : stop_(std::move(stop)), previous_(t_cancel) { t_cancel = &stop_; }
CancelScope::~CancelScope() { t_cancel = previous_; }

std::string os_error_text(int err) {
  return support::errno_text(err) + " (os error " + std::to_string(err) + ")";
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
  VEL_TRY(created);
  support::UniqueFd fd(*created);
  for (const std::string_view bytes : parts) {
    VEL_TRY(support::write_all(fd.get(), bytes), [](int error) { return std::unexpected(os_error_text(error)); });
  }
  seal_memory_file(fd.get());
  return fd.release();
}

namespace {

// The output pipe the child writes its answer to, and the answer socket the server reports on;
// the `_write` and `_theirs` ends go to the server with the request.
struct HelperChannels {
  support::UniqueFd out_read;
  support::UniqueFd out_write;
  support::UniqueFd answer;
  support::UniqueFd answer_theirs;
};

std::expected<HelperChannels, ExtractError> open_helper_channels() {
  HelperChannels channels;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(ExtractError::parse("could not start the extraction helper: " + os_error_text(errno)));
  }
  channels.out_read = support::UniqueFd(pipe_fds[0]);
  channels.out_write = support::UniqueFd(pipe_fds[1]);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(ExtractError::parse("could not start the extraction helper: " + os_error_text(errno)));
  }
  channels.answer = support::UniqueFd(pair[0]);
  channels.answer_theirs = support::UniqueFd(pair[1]);
  ::fcntl(channels.out_read.get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for large answers; best effort
  return channels;
}

// The request: its limits, the test switch, its name and arguments, each ended by NUL.
std::string request_message(std::uint64_t memory_limit, std::uint64_t cpu_seconds, const std::string& test_fault,
                            const std::vector<std::string>& request) {
  std::string message;
  for (const std::string& field : {std::to_string(memory_limit), std::to_string(cpu_seconds), test_fault}) {
    message += field;
    message.push_back('\0');
  }
  for (const auto& r : request) {
    message += r;
    message.push_back('\0');
  }
  return message;
}

// How long one poll may wait: up to the deadline, at most a minute; none once it has passed.
std::optional<int> wait_ms_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return 60'000;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

// What a call reads back from its request: the answer on the output pipe, and on the answer socket
// the server's word that the request has its child (one byte) and the child's wait status once
// it has reaped it; a socket that closes without one means the server itself went away.
struct HelperReply {
  HelperReply(support::UniqueFd out, support::UniqueFd socket) : out_read(std::move(out)), answer(std::move(socket)) {}

  support::UniqueFd out_read;
  support::UniqueFd answer;
  std::string answer_bytes;
  bool eof = false;
  bool exited = false;
  bool overflow = false;
  bool timed_out = false;
  bool started = false;
  int status = 0;
  std::unique_ptr<char[]> chunk{new char[1 << 20]};
  bool sized = false;

  void take_status() {
    int st = 0;
    ssize_t n = ::recv(answer.get(), &st, sizeof st, MSG_DONTWAIT);
    // A server that closes the socket with our kill request still unread resets it; the
    // reset is reported once, ahead of the report the server queued before closing.
    if (n < 0 && errno == ECONNRESET) n = ::recv(answer.get(), &st, sizeof st, MSG_DONTWAIT);
    if (n == 1) {
      started = true;
    } else if (n == static_cast<ssize_t>(sizeof st)) {
      status = st;
      exited = true;
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      status = -1;
      exited = true;
    }
  }

  // Reads what is there, at most a few megabytes per call so that a child that never stops
  // writing cannot keep the caller past the deadline.
  // The frame's header states the answer's length: once it is in, the buffer is sized for the
  // whole answer at once, so that it never holds more than the answer and the first piece
  // read (growing by doubling could leave it at twice the answer's size).
  void drain() {
    for (int round = 0; round < 4; ++round) {
      const ssize_t n = ::read(out_read.get(), chunk.get(), 1 << 20);
      if (n > 0) {
        if (answer_bytes.size() + static_cast<std::size_t>(n) > protocol::kMaxResponseBytes) {
          overflow = true;
          return;
        }
        if (!sized && answer_bytes.size() + static_cast<std::size_t>(n) >= protocol::kFrameHeaderBytes) {
          sized = true;
          std::string header = answer_bytes;
          header.append(chunk.get(), protocol::kFrameHeaderBytes - std::min(header.size(), protocol::kFrameHeaderBytes));
          if (auto whole = protocol::framed_size(header); whole && *whole > answer_bytes.capacity()) {
            answer_bytes.reserve(static_cast<std::size_t>(*whole));
          }
        }
        answer_bytes.append(chunk.get(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno == EINTR) continue;
      return;
    }
  }

  // Reads the answer until the output closes or the child ends, at most until the deadline.
  void read_until_done(std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!eof && !exited && !overflow) {
      const auto wait_ms = wait_ms_until(deadline);
      if (!wait_ms || cancelled()) {
        timed_out = true;
        break;
      }
      pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {answer.get(), POLLIN, 0}};
      const int ready =
          ::poll(fds, 2, t_cancel != nullptr ? std::min(*wait_ms, static_cast<int>(kCancelPoll.count())) : *wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) drain();
      if (fds[1].revents != 0) take_status();
    }
    if (exited && !eof && !overflow) drain();  // what the child wrote before it ended
  }
};

// Once the answer is complete and the output closed, the child has nothing left to do but
// exit: the call returns now, and the slot's next call collects the child's end before it
// starts another (see settle). An output closed on an incomplete answer can never complete it.
void end_child(HelperServer& server, HelperReply& reply, bool answered) {
  if (answered) server.defer(std::move(reply.answer));
  // Otherwise the child (and anything it started) goes before the call returns: the server
  // ends its process group and reports once it has reaped it. A server that does not report
  // within a second is stuck or gone. A server that has not taken the request yet (it is
  // still starting) is not waited for: the socket's close tells it the caller has left, and it
  // ends the request's child at once.
  if (!reply.started && !reply.exited && !answered) reply.take_status();
  // A closed output means the server took the request and passed it to a child that has
  // ended: its "started" byte can still be on the way, and its report follows it.
  if (reply.eof && !reply.exited && !answered) reply.started = true;
  if (reply.started && !reply.exited && !answered) {
    const char kill_request = 'k';
    ::send(reply.answer.get(), &kill_request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // At the deadline the caller gets its Timeout at once: the child is being ended, and the
  // slot's next call collects it (as after a complete answer).
  if (reply.started && !reply.exited && !answered && reply.timed_out) {
    server.defer(std::move(reply.answer));
  } else if (reply.started && !reply.exited && !answered) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!reply.exited) {
      const auto left = give_up - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      pollfd fd = {reply.answer.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) > 0) {
        reply.take_status();
      }
    }
  }
}

// The body in place of the whole answer it lies in, without a copy.
std::string body_in_place(std::string& answer_bytes, std::string_view body) {
  const std::size_t offset = static_cast<std::size_t>(body.data() - answer_bytes.data());
  const std::size_t length = body.size();
  answer_bytes.resize(offset + length);
  answer_bytes.erase(0, offset);
  return std::move(answer_bytes);
}

}  // namespace

std::expected<std::string, ExtractError> run_helper_request(int input_fd_raw, std::uint64_t input_size,
                                                            std::vector<std::string> request,
                                                            std::chrono::nanoseconds timeout,
                                                            const RunnerConfig* runner, RunStats* stats,
                                                            std::optional<CallStart> called) {
  const auto call_start = called.value_or(std::chrono::steady_clock::now());
  support::UniqueFd input(input_fd_raw);
  // The caller's settings as they stand when the call starts; the call keeps to them throughout.
  const RunnerConfig config = runner != nullptr ? *runner : RunnerConfig{};
  // The limit runs from the call: time spent waiting for a free slot counts against it.
  const auto deadline = deadline_after(timeout, call_start);
  SlotGuard slot(deadline, config.max_concurrent);
  if (!slot.held()) return std::unexpected(ExtractError::timed_out(timeout));
  HelperServer& server = servers().at(slot.number());
  if (!settle(server.take_pending(), deadline)) return std::unexpected(ExtractError::timed_out(timeout));
  const std::uint64_t memory_limit =
      config.memory_limit_bytes == 0 ? 0 : config.memory_limit_bytes + input_size;

  VEL_ASSIGN_OR_RETURN(HelperChannels channels, open_helper_channels());
  const std::string message =
      request_message(memory_limit, cpu_seconds_for(timeout, !deadline), config.test_fault, request);
  const std::string path = helper_path(config).string();
  const int passed[3] = {channels.answer_theirs.get(), input.get(), channels.out_write.get()};
  if (auto err = server.submit(path, message, passed, deadline)) {
    return std::unexpected(ExtractError::parse(std::move(*err)));
  }
  channels.out_write.reset();
  input.reset();
  channels.answer_theirs.reset();
  ::fcntl(channels.out_read.get(), F_SETFL, O_NONBLOCK);

  HelperReply reply(std::move(channels.out_read), std::move(channels.answer));
  reply.read_until_done(deadline);
  std::optional<std::expected<std::string_view, ExtractError>> decoded;
  if (!reply.timed_out && !reply.overflow) decoded = protocol::unframe(reply.answer_bytes);
  const bool answered = decoded && reply.eof && !reply.exited;
  end_child(server, reply, answered);
  if (stats != nullptr) {
    stats->wait_status = reply.status;
    stats->killed_at_deadline = reply.timed_out;
  }

  if (reply.timed_out) return std::unexpected(ExtractError::timed_out(timeout));
  if (!decoded) return std::unexpected(helper_fault());
  VEL_TRY(*decoded);
  return body_in_place(reply.answer_bytes, **decoded);
}

std::expected<ExtractedDocument, ExtractError> run_helper(int input_fd, std::uint64_t input_size,
                                                          std::string_view format, std::chrono::nanoseconds timeout,
                                                          const RunnerConfig* runner, RunStats* stats,
                                                          std::optional<CallStart> called) {
  auto body =
      run_helper_request(input_fd, input_size, {"extract", std::string(format)}, timeout, runner, stats, called);
  VEL_TRY(body);
  auto doc = protocol::decode_document(*body);
  if (!doc) return std::unexpected(helper_fault());
  return std::move(*doc);
}

}  // namespace velmorrith::doc_extract
