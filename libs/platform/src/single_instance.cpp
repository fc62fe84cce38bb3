/*
 * Lets one process per directory run as the instance and passes later launches to it. A file lock
 * decides who that is: the winner binds a Unix socket and serves it on its own thread, while a
 * loser connects, sends its arguments and working directory as JSON and waits for "ok". The lock
 * is held for as long as the listener lives, which is what makes it right to delete a leftover
 * socket file. Destruction stops the thread first, then removes the socket file, and releases the
 * lock last.
 */
#include "velmorrith/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::single_instance {
namespace {

constexpr std::size_t kMaxMessage = 1024 * 1024;

using support::errno_text;
using support::UniqueFd;

support::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The terminating NUL needs a place too, so a path exactly as long as sun_path is refused rather
  // than cut short.
  if (p.size() >= sizeof(addr.sun_path)) return support::fail("the socket path {} is too long", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Reads until EOF, `limit` bytes or `timeout_ms` without data.
std::optional<std::string> read_all(int fd, std::size_t limit, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts anew with each wait, so it bounds a silence and not the whole transfer.
    // Silence, an error or more than `limit` bytes gives nullopt and drops what was read; exactly
    // `limit` bytes followed by EOF is accepted.
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::string encode(const Message& m) {
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& a : m.args) w.value(a);
  w.end_array().key("cwd").value(m.cwd).end_object();
  return w.take();
}

// All or nothing: a missing field or a single argument that is not a string rejects the whole
// message, so the handler never sees a partial launch.
std::optional<Message> decode(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  auto args = json::get_array(*v, "args");
  auto cwd = json::get_string(*v, "cwd");
  if (!args || !cwd) return std::nullopt;
  Message m;
  m.cwd = std::string(*cwd);
  for (const auto& a : **args) {
    auto s = json::get_string(a);
    if (!s) return std::nullopt;
    m.args.emplace_back(*s);
  }
  return m;
}

class SocketListener final : public Listener {
 public:
  SocketListener(UniqueFd lock, UniqueFd sock, std::filesystem::path path, std::function<void(Message)> on_message)
      : lock_(std::move(lock)), sock_(std::move(sock)), path_(std::move(path)), on_message_(std::move(on_message)) {
    // The pipe exists to end the endless poll in serve(). It has to be made before the thread
    // starts, because serve() reads wake_read_ without a lock.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) == 0) {
      wake_read_ = UniqueFd(pipefd[0]);
      wake_write_ = UniqueFd(pipefd[1]);
    }
    auto t = support::spawn_named("single-instance", [this] { serve(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      start_error_ = t.error().message;
    }
  }
  // Why the listening thread could not start; nothing when it runs. A listener that does not
  // listen would leave a second launch waiting on a socket nobody answers.
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }
  ~SocketListener() override {
    // The flag is set before the byte is written, so the woken thread finds it set. The join comes
    // before the socket file goes and before the members serve() uses are destroyed; it also waits
    // for a handler that is still running.
    stop_.store(true);
    if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || stop_.load() || (p[1].revents & POLLIN)) return;
      UniqueFd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel reports who is at the other end. A peer with another user id is dropped before
      // a byte of its message is read.
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      // Connections are served one after another, so a peer that goes silent would block later
      // launches; after 2000 ms without data it is given up.
      auto text = read_all(conn.get(), kMaxMessage, 2000);
      if (!text) continue;
      auto m = decode(*text);
      if (!m) continue;
      (void)support::send_all(conn.get(), "ok\n");
      try {
        // Runs on the listening thread: no other launch is taken until it returns. The handler
        // must not destroy this listener, as the destructor would then join its own thread.
        on_message_(std::move(*m));
      } catch (...) {
        // A failing handler must not end the listener.
      }
    }
  }

  // Declared first and therefore destroyed last: the lock is still held when the destructor body
  // removes the socket file. Released earlier, it would let a new instance bind its socket at that
  // path and then lose the file to this removal.
  UniqueFd lock_;
  UniqueFd sock_;
  std::filesystem::path path_;
  std::function<void(Message)> on_message_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<bool> stop_{false};
  std::optional<std::string> start_error_;
  std::jthread thread_;
};

support::Result<void> hand_over(const std::filesystem::path& sock_path, const Message& mine) {
  VEL_ASSIGN_OR_RETURN(auto addr, socket_address(sock_path));
  // The running instance may still be setting its socket up: try for a little while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each attempt gets a fresh socket, and the failed one closes at the end of its turn. With 50
    // ms pauses over 5 seconds that makes about 100 attempts.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return support::fail("could not make a socket: {}", errno_text(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) {
      if (!support::send_all(s.get(), encode(mine))) return support::fail("could not hand over to the running instance");
      ::shutdown(s.get(), SHUT_WR);
      // The shutdown above gives the other side its end of stream; without it, its read_all would
      // time out and drop the message. The answer likewise counts as complete only once the other
      // side closes.
      auto ack = read_all(s.get(), 16, 5000);
      if (!ack || *ack != "ok\n") {
        return support::fail("the running instance did not take the launch on {}; end it and start again",
                             sock_path.string());
      }
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return support::fail("could not reach the running instance on {}: {}; end it and start again", sock_path.string(),
                           errno_text(errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Tests the length of the socket path alone and creates nothing, so it can be asked before
// acquire.
support::Result<void> socket_fits(const std::filesystem::path& dir) {
  VEL_TRY(socket_address(dir / "instance.sock"));
  return {};
}

support::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = support::create_folders(dir); !made) {
    return support::fail("could not create {}: {}", dir.string(), errno_text(made.error()));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return support::fail("could not read {}: {}", dir.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return support::fail("{} is not a directory", dir.string());
  if (st.st_uid != ::getuid()) return support::fail("{} belongs to another user", dir.string());
  // Any group or other permission bit triggers the chmod: 0755 leaves 055 under the mask and
  // becomes 0700, while 0700 leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return support::fail("could not make {} private: {}", dir.string(), errno_text(errno));
  }
  return {};
}

support::Result<std::unique_ptr<Listener>> acquire(const std::filesystem::path& dir, const Message& mine,
                                                   std::function<void(Message)> on_message) {
  VEL_TRY(ensure_private_dir(dir));
  auto lock_path = dir / "instance.lock";
  auto sock_path = dir / "instance.sock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return support::fail("could not open {}: {}", lock_path.string(), errno_text(errno));
  // The lock belongs to the open file, so the kernel drops it when the process ends, even after a
  // crash, and the lock file itself may stay. O_CLOEXEC keeps programs started from here from
  // holding it on. A null listener returned below means success: the launch was handed over and
  // this process is not the instance.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return support::fail("could not lock {}: {}", lock_path.string(), errno_text(errno));
    VEL_TRY(hand_over(sock_path, mine));
    return std::unique_ptr<Listener>();
  }
  // We hold the lock: any socket file left is stale.
  ::unlink(sock_path.c_str());
  VEL_ASSIGN_OR_RETURN(auto addr, socket_address(sock_path));
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return support::fail("could not make a socket: {}", errno_text(errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0) {
    return support::fail("could not bind {}: {}", sock_path.string(), errno_text(errno));
  }
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(sock.get(), 8) != 0) return support::fail("could not listen on {}: {}", sock_path.string(), errno_text(errno));
  auto listener = std::make_unique<SocketListener>(std::move(lock), std::move(sock), sock_path, std::move(on_message));
  // On this path the listener is destroyed, which removes the socket file and frees the lock, so a
  // later launch can become the instance.
  if (const auto& refused = listener->start_error()) return support::fail("{}", *refused);
  return std::unique_ptr<Listener>(std::move(listener));
}

}  // namespace velmorrith::platform::single_instance
