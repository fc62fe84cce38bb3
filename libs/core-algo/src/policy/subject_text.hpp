#pragma once
// Helpers shared by the subject check's word tools and its sub-steps.

#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::subject_check::detail {

// Search of an already lower-cased phrase in an already lower-cased text, with the boundary
// rule of contains_phrase.
bool phrase_in_lowered(std::string_view lowered_text, std::string_view lowered_phrase);

// Lines split at line feeds, one trailing carriage return removed; a final line feed ends the
// last line, so an empty text has none.
std::vector<std::string_view> lines_of(std::string_view text);

// The first non-white-space character is "#".
bool is_heading_line(std::string_view line);

bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace velmorrith::subject_check::detail
