#pragma once
// Bytes from the system's random source (getrandom). For tokens, nonces and identifiers.

#include <cstdint>
#include <span>

namespace velmorrith::support {

// Fills `out` completely. Stops the program if the system cannot supply random bytes: nothing
// that needs them can go on safely without.
void fill_random(std::span<std::uint8_t> out);

// Fills `out` completely, or returns false when the system cannot supply the bytes; `out` is
// then left zeroed, so a caller that goes on by mistake holds no partial randomness.
[[nodiscard]] bool try_fill_random(std::span<std::uint8_t> out);

}  // namespace velmorrith::support
