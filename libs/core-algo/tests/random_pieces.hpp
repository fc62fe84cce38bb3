#pragma once
// Random texts for the fuzz tests: pieces drawn from a test's own list, so that each test aims
// its texts at the shapes the code under it reads.

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::random_pieces {

// Up to `max_pieces` pieces of `pieces` in a row: the count is drawn first, then each piece.
inline std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

}  // namespace velmorrith::random_pieces
