#pragma once
// A stranger at the loopback transport's door, for the transport's tests and its bench: it
// opens connections at a steady rate and never finishes a request on any of them.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace velmorrith::platform::ipc_testing {

struct Flood {
  std::uint16_t port = 0;
  int per_second = 0;                            // connections opened a second
  std::string_view partial;                      // the start of a request, never finished
  int (*connect)(std::uint16_t port) = nullptr;  // a socket connected to 127.0.0.1:port, or -1
};

// Opens connections at the flood's pace until `stop`: every second one sends `partial`, the
// others stay silent. At most 512 stay open, the oldest closed first; all are closed at the end.
// Returns how many it opened (a connection that fails is tried again and not counted).
long long flood_loopback(const Flood& flood, const std::atomic<bool>& stop);

}  // namespace velmorrith::platform::ipc_testing
