#pragma once
// Building blocks of the generated texts that stress the readers and the chunker: a text grown
// from a repeated unit, and words that never repeat. The plain-text reader's and the chunker's
// memory tests and the hostile-shapes bench build their shapes from these.

#include <cstddef>
#include <functional>
#include <string>

namespace velmorrith::testing {

// `unit(0)`, `unit(1)`, ... joined until the text holds at least `bytes` bytes.
inline std::string repeat_to(std::size_t bytes, const std::function<std::string(std::size_t)>& unit) {
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += unit(i);
  return out;
}

// A word of letters for each number, all distinct.
inline std::string letters(std::size_t i) {
  std::string w;
  do {
    w += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return w;
}

}  // namespace velmorrith::testing
