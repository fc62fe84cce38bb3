#pragma once
// Word lists of heard match (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::heard_match::lists {

// Two-letter heard words that may not stand as half of a short joined word ("in put").
inline constexpr std::string_view kShortStopWords[] = {
    "a",  "i",  "am", "an", "as", "at", "be", "by", "do", "go", "he", "hi", "if", "in", "is",
    "it", "me", "my", "no", "of", "oh", "ok", "on", "or", "so", "to", "uh", "um", "up", "we"};

// A heard word that is one of these away from a known or reference word is an inflection of
// it, never a mishearing.
inline constexpr std::string_view kInflectionSuffixes[] = {"s", "es", "ed", "d", "ing", "er", "ers"};

}  // namespace velmorrith::heard_match::lists
