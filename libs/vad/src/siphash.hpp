#pragma once
// SipHash with the number of compression rounds (c) and finalisation rounds (d) as parameters:
// SipHash-1-3 fingerprints speech segments; SipHash-2-4, the published reference form, checks the
// implementation.

#include <cstdint>
#include <span>

namespace velmorrith::vad {

[[nodiscard]] std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                    std::span<const std::uint8_t> data);

}  // namespace velmorrith::vad
