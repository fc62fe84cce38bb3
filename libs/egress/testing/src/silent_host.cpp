/*
 * Plays a host that accepts TCP connections but never answers, so a client's TLS handshake gets no
 * reply. One thread polls the listening socket and an eventfd; stop writes to the eventfd and
 * joins the thread, which closes the held connections on its way out. Only that thread touches the
 * held list, so it needs no lock.
 */
#include "velmorrith/egress_testing/silent_host.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "loopback_listener.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::egress_testing {

support::Result<std::unique_ptr<SilentHost>> SilentHost::start() {
  VEL_ASSIGN_OR_RETURN(const LoopbackSocket socket, listen_on_free_loopback_port());
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const std::string why = std::strerror(errno);
    ::close(socket.fd);
    return support::fail("eventfd: {}", why);
  }
  std::unique_ptr<SilentHost> host(new SilentHost(socket.fd, wake, socket.port));
  host->thread_ = std::thread([h = host.get()] { h->hold(); });
  return host;
}

SilentHost::SilentHost(int listen_fd, int wake_fd, std::uint16_t port)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}

SilentHost::~SilentHost() {
  // The thread polls both descriptors, so it must be joined before they close.
  stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string SilentHost::origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

// Takes each connection and keeps it, sending and reading nothing, until stopped.
void SilentHost::hold() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before accepting, so a stop wins over waiting connections.
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        held_.push_back(c);
        taken_.fetch_add(1);
      }
    }
  }
  for (int c : held_) ::close(c);
  held_.clear();
}

void SilentHost::stop() {
  // After the first stop the thread is no longer joinable, which makes later calls harmless.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

}  // namespace velmorrith::egress_testing
