#pragma once
// Character and word helpers shared by the word cuts, the turn and answer policies and practice
// (private to the library; in the turn policy's namespace, their main user's).
//
// Conventions: a letter or digit is a character with the Unicode Alphabetic or Numeric
// property; white space is White_Space; lower-casing is the full Unicode mapping. Trims return
// slices of their input.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/trim_if.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_policy::detail {

using WordSpan = std::span<const std::string_view>;

// Exact byte comparison against every entry; the lists are short, so a linear scan.
inline bool in_list(WordSpan list, std::string_view word) {
  for (std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

// The same over a list written at the call: one_of(w, {"do", "did"}).
using text::detail::one_of;

// Full Unicode lower-casing, with a copy-only path for ASCII text.
std::string lower(std::string_view s);

bool is_ascii(std::string_view s);
bool is_alnum(char32_t c);
bool is_letter(char32_t c);
bool is_space(char32_t c);

// Removes characters matching `drop` from both ends.
using text::detail::trim_if;

// Removes every character that is neither a letter nor a digit from both ends.
using text::trim_non_alnum;

// The first / last character of a text; 0 for an empty text.
char32_t first_char(std::string_view s);
char32_t last_char(std::string_view s);

// The text without its last character (empty stays empty).
std::string_view drop_last_char(std::string_view s);

// Pieces between white space (empty pieces never appear).
inline std::vector<std::string_view> raw_tokens(std::string_view s) { return unicode::split_white_space(s); }

// Maximal runs of the characters that `keep` accepts, as pieces of `s`. An ASCII byte is its
// own character, so only longer sequences go through the decoder.
template <class Pred>
std::vector<std::string_view> runs_of(std::string_view s, Pred keep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    const bool k = b < 0x80 ? (++pos, keep(static_cast<char32_t>(b))) : keep(unicode::decode_next(s, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) out.push_back(s.substr(start, at - start)), in = false;
  }
  if (in) out.push_back(s.substr(start));
  return out;
}

// Maximal runs of letters and digits.
std::vector<std::string_view> alnum_runs(std::string_view s);

// Words joined with single spaces.
template <class Range>
std::string join_words(const Range& words) {
  std::string out;
  bool first = true;
  for (const auto& w : words) {
    if (!first) out.push_back(' ');
    out.append(w);
    first = false;
  }
  return out;
}

}  // namespace velmorrith::turn_policy::detail
