#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::coverage {

std::string stem(std::string_view word) {
  const std::size_t n = word.size();
  if (n >= 7 && word.ends_with("ing")) return std::string(word.substr(0, n - 3));
  if (n >= 6 && word.ends_with("ed")) return std::string(word.substr(0, n - 2));
  if (n >= 5 && word.ends_with('s') && !word.ends_with("ss")) return std::string(word.substr(0, n - 1));
  return std::string(word);
}

}  // namespace velmorrith::coverage
