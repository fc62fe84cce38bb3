#pragma once
// Bytes from the system's random source (getrandom). For tokens, nonces and identifiers.

#include <cstdint>
#include <span>

namespace velmorrith::support {

// Fills `out` completely. Stops the program if the system cannot supply random bytes: nothing
// that needs them can go on safely without.
void fill_random(std::span<std::uint8_t> out);

}  // namespace velmorrith::support
