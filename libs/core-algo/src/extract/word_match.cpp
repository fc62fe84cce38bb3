#include "velmorrith/core-algo/extract/word_match.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extract/answer_word_lists.hpp"
#include "extract/word_match_text.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

using answer_words::in;
using answer_words::kContrastWords;

bool in_contrast_window(std::string_view w) {
  return w == "no" || w == "not" || in(kContrastWords, w);
}

bool alnum_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  return unicode::is_alphanumeric(unicode::decode_prev(s, pos));
}

bool alnum_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  return unicode::is_alphanumeric(unicode::decode_next(s, pos));
}

using detail::trim_alnum;

// Searches `needle` in `hay` left to right without overlap; an occurrence is accepted when its
// neighbours are not alphanumeric and `accept(start)` agrees. Knuth-Morris-Pratt, so a long
// phrase against a long text stays linear whatever the two hold.
template <class Accept>
bool find_bounded(std::string_view hay, std::string_view needle, Accept&& accept) {
  const std::size_t m = needle.size();
  if (m == 0 || m > hay.size()) return false;
  // Words and names are short: their failure table lives on the stack.
  std::array<std::size_t, 32> small{};
  std::vector<std::size_t> large;
  if (m > small.size()) large.assign(m, 0);
  std::size_t* const fail = m > small.size() ? large.data() : small.data();
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) {
    if (k == 0) {
      // Jump to the next byte that can start an occurrence; the scan still only moves forward.
      const void* next = std::memchr(hay.data() + i, needle[0], hay.size() - i);
      if (next == nullptr) return false;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - hay.data());
    }
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k < m) continue;
    const std::size_t e = i + 1;
    const std::size_t s = e - m;
    if (!alnum_before(hay, s) && !alnum_at(hay, e) && accept(s)) return true;
    k = 0;  // the next occurrence starts at or after the end of this one
  }
  return false;
}

}  // namespace

namespace detail {

bool phrase_in_lowered(std::string_view lowered_text, std::string_view lowered_phrase) {
  return find_bounded(lowered_text, lowered_phrase, [](std::size_t) { return true; });
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The first byte at or after `i` that is not ASCII, or s.size().
std::size_t next_wide(std::string_view s, std::size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if ((x & kHighBits) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Appends an all-ASCII stretch with A-Z folded, eight bytes at a time.
void append_ascii_lower(std::string& out, std::string_view part) {
  const std::size_t from = out.size();
  out.resize(from + part.size());
  char* d = out.data() + from;
  const char* p = part.data();
  std::size_t k = 0;
  for (; k + 8 <= part.size(); k += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + k, 8);
    // Every byte is below 0x80, so no sum carries into the next byte: a byte gets its high bit
    // from +0x3F when it is 'A' or above, and from +0x25 when it is above 'Z'.
    const std::uint64_t upper = (x + 0x3F3F3F3F3F3F3F3FULL) & ~(x + 0x2525252525252525ULL) & kHighBits;
    x |= upper >> 2;
    std::memcpy(d + k, &x, 8);
  }
  for (; k < part.size(); ++k) {
    const char c = p[k];
    d[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Appends the full lower-case mapping of a run between ASCII white space. Outside the final
// sigma and U+0130 (whose full mapping is "i" and U+0307), the full mapping of every character
// is its simple one, so a well-formed run without a capital sigma maps character by character;
// other runs go to the kit's mapping.
void append_run_lower(std::string& out, std::string_view run) {
  if (run.find("\u03a3") != std::string_view::npos || !unicode::is_valid_utf8(run)) {
    out += unicode::to_lower(run);
    return;
  }
  for (std::size_t p = 0; p < run.size();) {
    const unsigned char b = static_cast<unsigned char>(run[p]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++p;
      continue;
    }
    const char32_t c = unicode::decode_next(run, p);
    if (c == U'\u0130') {
      out += "i\u0307";
    } else {
      unicode::append_utf8(out, unicode::to_lower_simple(c));
    }
  }
}

}  // namespace

std::string lower(std::string_view s) {
  // The full mapping is context-free but for the final sigma, whose context never reaches
  // across white space; so each run between ASCII white space that holds a non-ASCII byte is
  // mapped on its own, and everything between those runs maps byte by byte.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t wide = next_wide(s, i);
    if (wide == s.size()) {
      append_ascii_lower(out, s.substr(i));
      break;
    }
    std::size_t start = wide;
    while (start > i && !ascii_space(static_cast<unsigned char>(s[start - 1]))) --start;
    std::size_t end = wide;
    while (end < s.size() && !ascii_space(static_cast<unsigned char>(s[end]))) ++end;
    append_ascii_lower(out, s.substr(i, start - i));
    append_run_lower(out, s.substr(start, end - start));
    i = end;
  }
  return out;
}

namespace {

bool alnum_at_byte(std::string_view s, std::size_t i, std::size_t& next) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    next = i + 1;
    return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  }
  next = i;
  return unicode::is_alphanumeric(unicode::decode_next(s, next));
}

}  // namespace

std::string_view trim_alnum(std::string_view s) {
  std::size_t start = 0, next = 0;
  while (start < s.size() && !alnum_at_byte(s, start, next)) start = next;
  if (start == s.size()) return s.substr(s.size());
  std::size_t end = s.size();
  while (end > start) {
    std::size_t prev = end;
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      prev = end - 1;
    } else {
      unicode::decode_prev(s, prev);
    }
    if (alnum_at_byte(s, prev, next)) break;
    end = prev;
  }
  return s.substr(start, end - start);
}

}  // namespace detail

using detail::trim_alnum;

bool contains_phrase(std::string_view text, std::string_view phrase) {
  std::string p = detail::lower(phrase);
  if (p.empty()) return false;
  std::string l = detail::lower(text);
  return detail::phrase_in_lowered(l, p);
}

bool contains_word(std::string_view text, std::string_view word) {
  std::string w = detail::lower(word);
  if (w.empty()) return false;
  std::string l = detail::lower(text);
  std::string_view lv = l;
  return find_bounded(lv, w, [lv](std::size_t s) {
    // The (at most) two white-space words right before the occurrence, read backwards.
    std::size_t pos = s;
    for (int k = 0; k < 2; ++k) {
      while (pos > 0) {
        std::size_t prev = pos;
        if (!unicode::is_white_space(unicode::decode_prev(lv, prev))) break;
        pos = prev;
      }
      if (pos == 0) break;
      const std::size_t word_end = pos;
      while (pos > 0) {
        std::size_t prev = pos;
        if (unicode::is_white_space(unicode::decode_prev(lv, prev))) break;
        pos = prev;
      }
      if (in_contrast_window(trim_alnum(lv.substr(pos, word_end - pos)))) return false;
    }
    return true;
  });
}

bool list_has_word(std::span<const std::string> list, std::string_view word) {
  const bool word_long = unicode::char_count(word) >= 5;
  for (const std::string& entry_s : list) {
    std::string_view entry = entry_s;
    if (entry == word) return true;
    if (entry.ends_with('s') && entry.substr(0, entry.size() - 1) == word) return true;
    if (word.ends_with('s') && word.substr(0, word.size() - 1) == entry) return true;
    if (word_long && unicode::char_count(entry) >= 5 &&
        unicode::truncate_chars(entry, 5) == unicode::truncate_chars(word, 5)) {
      return true;
    }
  }
  return false;
}

std::unordered_set<std::string> stem_word_set(const std::unordered_set<std::string>& words) {
  std::unordered_set<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.insert(name_parts::light_stem(w));
  return out;
}

}  // namespace velmorrith::subject_check
