#pragma once
// Shared word splitters of the text tools. Each cuts a text at every character that is not a
// word character and drops empty pieces. Alphanumeric is Unicode Alphabetic or Numeric;
// lower-casing is the full Unicode mapping. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::words {

// The maximal runs of alphanumeric characters, lower-cased, in text order.
std::vector<std::string> alnum_words_lower(std::string_view text);

// As alnum_words_lower, with "-" a word character too ("co-op" stays whole).
std::vector<std::string> hyphen_words_lower(std::string_view text);

}  // namespace velmorrith::words
