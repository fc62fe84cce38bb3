#pragma once
// The bench programs' HTTP client for the program's loopback transport: one keep-alive TCP
// connection (made by the tests' own loopback connector, in desktop_testing) and whole
// Content-Length framed replies, with no library between the bench and the socket so the figures
// are the transport's own.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/live_program.hpp"

namespace velmorrith::bench {

// A connected socket to 127.0.0.1:`port` with Nagle's delay off, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = desktop::testing_live::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads its whole reply into `buf`; true when that reply is a 200. False when
// the connection fails or nothing arrives for `quiet`.
inline bool keep_alive_call(int fd, std::string_view request, std::string& buf,
                            std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  buf.clear();
  char chunk[16384];
  std::size_t need = std::string::npos;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      auto head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      need = head_end + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (buf.size() >= need) return buf.compare(9, 3, "200") == 0;
  }
}

}  // namespace velmorrith::bench
