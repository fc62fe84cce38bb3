/*
 * Compares a query with stored vectors at three levels of precision: one sign bit per component,
 * scaled 8-bit integers, and full floats. The sign scorer does its arithmetic once per query, in
 * lookup tables, and then needs one lookup per code byte.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "velmorrith/local-retrieval/quant_score.hpp"

namespace velmorrith::quant {

// Each table covers eight query components and holds the sum for every possible code byte: a set
// bit adds the component, a clear bit subtracts it. For a query of (1, 2), byte 1 gives 1 - 2 =
// -1. In a shorter last group the spare bits have no effect.
SignLut::SignLut(std::span<const float> query) {
  const std::size_t n = query.size();
  tables_.resize((n + 7) / 8);
  for (std::size_t c = 0; c < tables_.size(); ++c) {
    const std::size_t len = std::min<std::size_t>(8, n - 8 * c);
    for (std::size_t b = 0; b < 256; ++b) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < len; ++j) {
        const float q = query[8 * c + j];
        sum += ((b >> j) & 1u) ? q : -q;
      }
      tables_[c][b] = sum;
    }
  }
}

float SignLut::score(std::span<const std::uint8_t> code) const {
  const std::size_t n = std::min(tables_.size(), code.size());
  float sum = 0.0f;
  for (std::size_t c = 0; c < n; ++c) sum += tables_[c][code[c]];
  return sum;
}

float int8_score(std::span<const std::int8_t> query, float query_scale, std::span<const std::int8_t> row,
                 float row_scale) {
  const std::size_t n = std::min(query.size(), row.size());
  // Each product is at most 16,384 in size, so the sum fits for up to 131,071 dimensions.
  std::int32_t dot = 0;
  for (std::size_t d = 0; d < n; ++d) dot += static_cast<std::int32_t>(row[d]) * static_cast<std::int32_t>(query[d]);
  return (static_cast<float>(dot) * query_scale) * row_scale;
}

double exact_cosine(std::span<const float> query, std::span<const float> vector) {
  if (query.size() != vector.size()) return 0.0;
  double dot = 0.0, vv = 0.0, qq = 0.0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const double q = query[i], v = vector[i];
    dot += v * q;
    vv += v * v;
    qq += q * q;
  }
  if (vv == 0.0 || qq == 0.0) return 0.0;
  return dot / (std::sqrt(vv) * std::sqrt(qq));
}

// Trailing bytes that do not fill a float are ignored.
double exact_cosine_stored(std::span<const float> query, std::span<const std::uint8_t> stored) {
  if (query.size() != stored.size() / 4) return 0.0;
  double dot = 0.0, vv = 0.0, qq = 0.0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const std::uint8_t* b = stored.data() + 4 * i;
    // Builds the float from little-endian bytes, whatever the host's byte order or the data's
    // alignment: 00 00 80 3F reads as 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    const double q = query[i], v = std::bit_cast<float>(bits);
    dot += v * q;
    vv += v * v;
    qq += q * q;
  }
  if (vv == 0.0 || qq == 0.0) return 0.0;
  return dot / (std::sqrt(vv) * std::sqrt(qq));
}

}  // namespace velmorrith::quant
