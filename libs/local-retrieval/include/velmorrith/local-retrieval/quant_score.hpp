#pragma once
// The scores on quantised vector codes (see quant.hpp for the codes): the table score of a
// sign code against a float query, the 8-bit dot score and the exact cosine.
//
// Pure functions and an immutable table; safe from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velmorrith::quant {

// Per-query tables: table c, entry b is the sum over the dimensions 8c..8c+7 of +q[d] where
// bit (d mod 8) of b is set and -q[d] where it is clear.
class SignLut {
 public:
  explicit SignLut(std::span<const float> query);
  // Sum of table[c][code[c]] over the bytes both have, in order of c.
  [[nodiscard]] float score(std::span<const std::uint8_t> code) const;
  [[nodiscard]] std::size_t table_count() const { return tables_.size(); }
  [[nodiscard]] float entry(std::size_t table, std::uint8_t b) const { return tables_[table][b]; }

 private:
  std::vector<std::array<float, 256>> tables_;
};

// (float(dot over the common prefix) * query scale) * row scale, in 32-bit floats.
[[nodiscard]] float int8_score(std::span<const std::int8_t> query, float query_scale, std::span<const std::int8_t> row,
                               float row_scale);

// Cosine in 64-bit floats; 0 when the lengths differ or either vector is all zero.
[[nodiscard]] double exact_cosine(std::span<const float> query, std::span<const float> vector);
// The same against a stored vector read in place: 4-byte little-endian floats, 1 to 3 trailing
// bytes ignored (the stored embedding format), without decoding it into a copy first.
[[nodiscard]] double exact_cosine_stored(std::span<const float> query, std::span<const std::uint8_t> stored);

}  // namespace velmorrith::quant
