#include "velmorrith/egress_testing/silent_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmorrith::egress_testing {

support::Result<std::unique_ptr<SilentHost>> SilentHost::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::fail("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return support::fail("listening on 127.0.0.1: {}", why);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return support::fail("eventfd: {}", why);
  }
  std::unique_ptr<SilentHost> host(new SilentHost(fd, wake, ntohs(addr.sin_port)));
  host->thread_ = std::thread([h = host.get()] { h->hold(); });
  return host;
}

SilentHost::SilentHost(int listen_fd, int wake_fd, std::uint16_t port)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}

SilentHost::~SilentHost() {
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
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

}  // namespace velmorrith::egress_testing
