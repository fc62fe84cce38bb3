#pragma once
// Test support: a host on 127.0.0.1 (an ephemeral port) that takes every connection and never
// sends a byte, as a captive portal, a filtering firewall or a hung proxy does: no TLS
// handshake, no answer, the connection held open until the host stops. It reads nothing either.
//
// Thread safety: `connections` may be read from any thread. stop() (also run by the
// destructor) closes every held connection and joins the host's one thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::egress_testing {

class SilentHost {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<SilentHost>> start();
  ~SilentHost();
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;
  // Connections taken so far.
  [[nodiscard]] std::size_t connections() const { return taken_.load(); }

  void stop();

 private:
  SilentHost(int listen_fd, int wake_fd, std::uint16_t port);
  void hold();

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that stop() signals
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> taken_{0};
  std::vector<int> held_;  // owned by the thread until it has ended
  std::thread thread_;
};

}  // namespace velmorrith::egress_testing
