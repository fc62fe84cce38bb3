/*
 * Judges from its last character whether a text ends a sentence: question marks, exclamation marks
 * and the ideographic full stop settle it, while a period also depends on the word before it.
 */
#include "velmorrith/support/turn_end.hpp"

#include <algorithm>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_text {

bool is_complete_turn(std::string_view text) {
  std::string_view t = unicode::trim_end(text);
  if (t.empty()) return false;
  std::size_t end = t.size();
  const char32_t c = unicode::decode_prev(t, end);
  if (c == U'?' || c == U'!' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F') return true;
  if (c != U'.') return false;
  std::string_view u = unicode::trim_end(t.substr(0, t.size() - 1));
  if (u.empty()) return false;
  char last = u.back();
  // "Take 3." therefore counts as incomplete, while "Take three." goes on to the abbreviation
  // check.
  if (last >= '0' && last <= '9') return false;
  auto words = unicode::split_white_space(u);
  if (words.empty()) return false;
  const std::string_view word = words.back();
  return std::ranges::none_of(lists::kPeriodAbbreviations, [word](std::string_view abbreviation) {
    return unicode::ascii_lower_equals(word, abbreviation);
  });
}

}  // namespace velmorrith::turn_text
