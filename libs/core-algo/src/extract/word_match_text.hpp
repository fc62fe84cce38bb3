#pragma once
// The text helpers under the shared word tests (word_match.hpp), which the subject check's own
// steps use too (private to the library).

#include <string>
#include <string_view>

namespace velmorrith::subject_check::detail {

// Search of an already lower-cased phrase in an already lower-cased text, with the boundary
// rule of contains_phrase.
bool phrase_in_lowered(std::string_view lowered_text, std::string_view lowered_phrase);

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The full Unicode lower-case mapping (final sigma included), with a byte loop for ASCII words.
std::string lower(std::string_view s);

// text::trim_non_alnum, with byte tests for ASCII characters.
std::string_view trim_alnum(std::string_view s);

}  // namespace velmorrith::subject_check::detail
