#pragma once
// Character-level helpers shared by the answer-side text tools (internal). Texts are UTF-8;
// offsets are byte offsets on character boundaries. Pure; any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/trim_if.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::extract::kit {

inline bool alnum(char32_t c) { return unicode::is_alphanumeric(c); }

// The character before `pos`, or 0 at the start.
inline char32_t char_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  return unicode::decode_prev(s, pos);
}

// The character at `pos`, or 0 at the end.
inline char32_t char_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  return unicode::decode_next(s, pos);
}

inline char32_t first_char(std::string_view s) { return char_at(s, 0); }
inline char32_t last_char(std::string_view s) { return char_before(s, s.size()); }

// Removes from both ends every character for which `drop` holds.
using text::detail::trim_if;

using text::trim_non_alnum;

// A final possessive "'s" (at least 2 bytes) or else "’s" (at least 4 bytes) removed.
inline std::string_view drop_possessive(std::string_view w) {
  if (w.size() >= 2 && w.ends_with("'s")) return w.substr(0, w.size() - 2);
  if (w.size() >= 4 && w.ends_with("\xE2\x80\x99s")) return w.substr(0, w.size() - 4);
  return w;
}

// Pieces of `s` cut at every character for which `keep` does not hold; empty pieces dropped.
template <class Pred>
std::vector<std::string_view> runs(std::string_view s, Pred keep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < s.size()) {
    std::size_t at = pos;
    bool k = keep(unicode::decode_next(s, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) out.push_back(s.substr(start, at - start)), in = false;
  }
  if (in) out.push_back(s.substr(start));
  return out;
}

inline std::vector<std::string_view> alnum_runs(std::string_view s) {
  return runs(s, [](char32_t c) { return alnum(c); });
}

inline bool has_alnum(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (alnum(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

inline bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a word is one of a list: one_of(w, kStopWords).
using text::detail::one_of;

// Occurrences of `needle` in `hay` from left to right; `counts(start, end)` decides each. A
// rejected occurrence resumes the search at its end, or one character on when it was empty,
// so an empty needle cannot loop. Yes at the first occurrence that counts.
inline bool find_counted(std::string_view hay, std::string_view needle,
                         const std::function<bool(std::size_t, std::size_t)>& counts) {
  std::size_t from = 0;
  while (from <= hay.size()) {
    std::size_t at = hay.find(needle, from);
    if (at == std::string_view::npos) return false;
    std::size_t end = at + needle.size();
    if (counts(at, end)) return true;
    if (end > at) {
      from = end;
    } else {
      if (at >= hay.size()) return false;
      std::size_t next = at;
      unicode::decode_next(hay, next);
      from = next;
    }
  }
  return false;
}

}  // namespace velmorrith::extract::kit
