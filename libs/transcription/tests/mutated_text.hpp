#pragma once
// The cloud tiers' fuzz tests: a well-formed seed with random edits, aimed at the readers of
// outside text by each test's own list of pieces.

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::transcription::mutated_text {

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

}  // namespace velmorrith::transcription::mutated_text
