#pragma once
// The listening half shared by the loopback test peers (the HTTPS server and the WebSocket
// peer): a thread accepts on `listen_fd` and starts a thread per connection; `stop` shuts every
// open connection, wakes whatever waits on `changed`, and joins the acceptor and every
// connection thread, so no peer thread outlives its peer.
//
// Thread safety: `mutex` guards `connections`, `open_fds` and whatever the owning peer adds
// under it; `stopping` is read anywhere. A connection's thread erases its fd from `open_fds`
// (under `mutex`) before it closes it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::egress_testing {

// A socket listening on 127.0.0.1 at a free port, for a peer of the tests.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

// The socket, or why it could not listen.
inline support::Result<LoopbackSocket> listen_on_free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return support::fail("listening on 127.0.0.1: {}", why);
  }
  return LoopbackSocket{fd, ntohs(addr.sin_port)};
}

struct LoopbackListener {
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below, and the owner's own records
  mutable std::condition_variable changed;
  std::vector<std::thread> connections;
  std::vector<int> open_fds;

  LoopbackListener() = default;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // Listens on 127.0.0.1 at a free port: the port, or why not.
  support::Result<std::uint16_t> listen_on_loopback() {
    VEL_ASSIGN_OR_RETURN(const LoopbackSocket socket, listen_on_free_loopback_port());
    listen_fd = socket.fd;
    return socket.port;
  }

  // Starts the acceptor thread over `accept_loop(serve_thread)`.
  template <class ServeThread>
  void start_accepting(ServeThread serve_thread) {
    acceptor = std::thread([this, serve_thread = std::move(serve_thread)] { accept_loop(serve_thread); });
  }

  void hold_until_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping.load(); });
  }

  // The acceptor's body: until stopped, each accepted connection is recorded as open and handed
  // to `serve_thread(fd)`, called under `mutex`, which answers the thread that serves it.
  template <class ServeThread>
  void accept_loop(ServeThread serve_thread) {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      if (stopping.load()) {
        ::close(fd);
        break;
      }
      open_fds.push_back(fd);
      connections.push_back(serve_thread(fd));
    }
  }

  // Idempotent; the first call shuts, wakes and joins everything, and answers true. The
  // listening socket stays open until `close_listening` or the end of the listener.
  bool stop() {
    if (stopping.exchange(true)) return false;
    {
      std::lock_guard lock(mutex);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads = std::move(connections);
    }
    for (auto& t : threads) t.join();
    return true;
  }

  // Closes the listening socket now rather than when the listener goes (a peer that should
  // refuse new connections once stopped).
  void close_listening() {
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }
};

}  // namespace velmorrith::egress_testing
