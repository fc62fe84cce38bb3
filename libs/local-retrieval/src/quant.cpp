#include "velmorrith/local-retrieval/quant.hpp"

#include <algorithm>
#include <cmath>

namespace velmorrith::quant {

std::vector<std::uint8_t> sign_code(std::span<const float> values) {
  std::vector<std::uint8_t> code((values.size() + 7) / 8, 0);
  for (std::size_t d = 0; d < values.size(); ++d) {
    // NaN compares false, so it gives 0 like zero and negative components.
    if (values[d] > 0.0f) code[d / 8] |= static_cast<std::uint8_t>(1u << (d % 8));
  }
  return code;
}

Int8Code int8_code(std::span<const float> values) {
  float m = 0.0f;
  for (float x : values) {
    if (std::isnan(x)) continue;
    m = std::max(m, std::fabs(x));
  }
  Int8Code out;
  out.scale = m > 0.0f ? m / 127.0f : 1.0f;
  out.code.reserve(values.size());
  for (float x : values) {
    if (std::isnan(x)) {
      out.code.push_back(0);
      continue;
    }
    float q = std::round(x / out.scale);  // std::round rounds halves away from zero
    if (std::isnan(q)) q = 0.0f;           // an infinite component over an infinite scale
    q = std::clamp(q, -127.0f, 127.0f);
    out.code.push_back(static_cast<std::int8_t>(q));
  }
  return out;
}

}  // namespace velmorrith::quant
