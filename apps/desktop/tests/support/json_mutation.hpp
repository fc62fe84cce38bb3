#pragma once
// The argument readers' fuzz step: one to four edits of a JSON text, each replacing, dropping or
// inserting bytes, or inserting one of `tokens` (a value of another type or width, or a piece of
// structure). The generator decides everything, so a seed gives the same texts every time.
//
//   const std::string bent = mutate_json(rng, seed, kTokens);

#include <string>
#include <vector>

#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace velmorrith::desktop::testing_fuzz {

inline std::string mutate_json(velmorrith::testing::FuzzRng& rng, std::string s, const std::vector<std::string>& tokens) {
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng.below(s.size());
    switch (rng.below(4)) {
      case 0: s[at] = static_cast<char>(rng.below(256)); break;
      case 1: s.erase(at, 1 + rng.below(4)); break;
      case 2: s.insert(at, tokens[rng.below(tokens.size())]); break;
      default: s.insert(at, 1, "[]{}\",:0123456789"[rng.below(17)]); break;
    }
  }
  return s;
}

}  // namespace velmorrith::desktop::testing_fuzz
