#pragma once
// Quantised codes of a vector: the 1-bit sign code and the 8-bit code with one scale.
//
// Sign code: ceil(n / 8) bytes; dimension d is bit (d mod 8), counted from the least
// significant bit, of byte d / 8, set exactly when the component is strictly above zero.
// 8-bit code: scale = (largest absolute component, NaN skipped) / 127, or 1.0 when that is not
// above zero; each component divided by the scale, rounded half away from zero, clamped to
// -127..127 (NaN gives 0).
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace velmorrith::quant {

std::vector<std::uint8_t> sign_code(std::span<const float> values);

struct Int8Code {
  std::vector<std::int8_t> code;
  float scale = 1.0f;
};
Int8Code int8_code(std::span<const float> values);

}  // namespace velmorrith::quant
