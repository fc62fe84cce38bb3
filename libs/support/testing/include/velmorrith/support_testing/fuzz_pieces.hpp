#pragma once
// Texts for the fuzz tests made of pieces from a test's own list, so that each test aims its
// texts at the shapes the code under it reads: pieces in a row, or a well-formed seed with
// random edits. Both draw from the generator in a fixed order, so a seed gives the same texts.

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::testing {

// Up to `max_pieces` pieces of `pieces` in a row: the count is drawn first, then each piece.
inline std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

// `text` with one to six edits, each a piece of `pieces` put in, a few bytes cut, a stray byte
// put in, or the text's first bytes repeated, at a random place.
inline std::string mutate(std::mt19937& rng, std::span<const std::string_view> pieces, std::string text) {
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int edits = std::uniform_int_distribution<int>(1, 6)(rng); edits > 0; --edits) {
    const std::size_t pos = text.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    switch (op(rng)) {
      case 0: text.insert(pos, pieces[pick(rng)]); break;
      case 1: text.erase(pos, std::uniform_int_distribution<std::size_t>(0, 8)(rng)); break;
      case 2: text.insert(pos, 1, static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))); break;
      default: text.insert(pos, text.substr(0, std::min<std::size_t>(text.size(), 24))); break;
    }
  }
  return text;
}

}  // namespace velmorrith::testing
