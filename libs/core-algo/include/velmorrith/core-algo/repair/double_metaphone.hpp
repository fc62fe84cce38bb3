#pragma once
// Double Metaphone phonetic codes (Lawrence Philips' algorithm): a primary and an alternate
// code of at most 4 characters for a word, upper-cased first. Pure; any thread.

#include <string>
#include <string_view>

namespace velmorrith::repair {

struct MetaphoneCodes {
  std::string primary;
  std::string alternate;

  bool operator==(const MetaphoneCodes&) const = default;
};

MetaphoneCodes double_metaphone(std::string_view word);

}  // namespace velmorrith::repair
