#pragma once
// Random (version 4) UUIDs from the system's random source.

#include <string>

namespace velmorrith::support {

// A new UUID v4 as lowercase text, 8-4-4-4-12 hexadecimal digits ("xxxxxxxx-xxxx-4xxx-Nxxx-..."
// with N one of 8, 9, a, b). Stops the program if the system cannot supply random bytes.
[[nodiscard]] std::string uuid_v4();

}  // namespace velmorrith::support
