#pragma once
// The kernel's word that this computer's network came up: a link that starts running, an
// address or a route added. Heard through a netlink route socket of its own, which costs nothing
// while nothing changes and is asked without waiting.
//
// Thread safety: one object is used by one thread at a time.

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::platform::network {

class NetworkChanges {
 public:
  // Opens the socket and joins the link, address and route groups; the kernel's refusal is the
  // error (nothing is heard then).
  [[nodiscard]] static support::Result<NetworkChanges> open();

  // Whether the network came up since the last call (or since the socket opened): takes what the
  // kernel sent meanwhile, never blocks. A queue that overflowed counts as a change.
  [[nodiscard]] bool came_up();

 private:
  explicit NetworkChanges(support::UniqueFd fd) : fd_(std::move(fd)) {}
  support::UniqueFd fd_;
};

}  // namespace velmorrith::platform::network
