/*
 * Small text helpers: edge trims, whole-word search, word filters over several lists, and line
 * splitting. The trims pair a character class with a shared trimming routine, and differ in the
 * characters they keep or remove and in the ends they work on. Results are views into the caller's
 * text, which must outlive them.
 */
#include "velmorrith/core-algo/extract/text.hpp"

#include "extract/trim_if.hpp"
#include "velmorrith/core-algo/extract/word_match.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::text {
namespace {

using detail::one_of;
using detail::trim_end_if;
using detail::trim_start_if;
using detail::trim_if;

// "Neither alphanumeric nor one of `keep`": the class that the alnum trims remove.
auto not_alnum_nor(std::u32string_view keep) {
  // The view is captured by value but not its characters; the callers pass literals, which live as
  // long as the program.
  return [keep](char32_t c) { return !is_alphanumeric(c) && keep.find(c) == std::u32string_view::npos; };
}

auto space_or(std::u32string_view set) {
  return [set](char32_t c) { return unicode::is_white_space(c) || set.find(c) != std::u32string_view::npos; };
}

}  // namespace

// ASCII is decided by ranges, and only other characters need the Unicode lookup.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  }
  return unicode::is_alphanumeric(c);
}

bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }

std::string_view trim_non_alnum(std::string_view s) {
  return trim_if(s, [](char32_t c) { return !is_alphanumeric(c); });
}
std::string_view trim_alnum_apostrophe(std::string_view s) { return trim_if(s, not_alnum_nor(U"'")); }
std::string_view trim_alnum_hyphen(std::string_view s) { return trim_if(s, not_alnum_nor(U"-")); }
std::string_view trim_alnum_ampersand(std::string_view s) { return trim_if(s, not_alnum_nor(U"&")); }
std::string_view trim_word_edges(std::string_view s) { return trim_if(s, not_alnum_nor(U"-'")); }
std::string_view trim_alnum_quotes(std::string_view s) { return trim_if(s, not_alnum_nor(U"'\u2019")); }
std::string_view trim_alnum_underscore_hash(std::string_view s) { return trim_if(s, not_alnum_nor(U"_#")); }

std::string_view trim_separators(std::string_view s) { return trim_if(s, one_of(U";,")); }
std::string_view trim_punctuation(std::string_view s) { return trim_if(s, one_of(U"!\"'(),.:;?`")); }
std::string_view trim_quotes_brackets(std::string_view s) { return trim_if(s, one_of(U"\"(),:;")); }

std::string_view trim_end_non_alnum(std::string_view s) {
  return trim_end_if(s, [](char32_t c) { return !is_alphanumeric(c); });
}
std::string_view trim_end_space_comma_hyphen(std::string_view s) { return trim_end_if(s, space_or(U",-")); }

std::string_view trim_end_of_set(std::string_view s, std::string_view set) {
  // The set is decoded to code points so that a multi-byte character is compared whole and not
  // byte by byte.
  std::u32string chars = unicode::to_u32(set);
  return trim_end_if(s, [&chars](char32_t c) { return chars.find(c) != std::u32string::npos; });
}

std::string_view trim_start_bullets(std::string_view s) { return trim_start_if(s, space_or(U"*-")); }
std::string_view trim_start_list_marks(std::string_view s) { return trim_start_if(s, space_or(U"*+-")); }
std::string_view trim_start_to_word(std::string_view s) { return trim_start_if(s, not_alnum_nor(U"`#")); }
std::string_view trim_start_space_punct(std::string_view s) { return trim_start_if(s, space_or(U",-:")); }

// Compares whole alphanumeric runs, case included. A word that itself holds a hyphen or space can
// never match, since the text is cut there.
bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  // The loop also runs at pos == text.size(), where nothing is decoded, to compare the last piece.
  while (pos <= text.size()) {
    bool at_end = pos == text.size();
    std::size_t next = pos;
    bool cut = at_end || !is_alphanumeric(unicode::decode_next(text, next));
    if (cut) {
      if (text.substr(piece_start, pos - piece_start) == word) return true;
      if (at_end) break;
      piece_start = next;
    }
    pos = next;
  }
  return false;
}

// Keeps candidates of three or more characters found in at most half of the lists, in their order
// and original case.
std::vector<std::string_view> distinctive_words(std::span<const std::string_view> candidates,
                                                std::span<const std::vector<std::string>> lists) {
  std::vector<std::string_view> kept;
  for (std::string_view candidate : candidates) {
    if (unicode::char_count(candidate) <= 2) continue;
    // With fewer than two lists there is nothing to compare, so frequency is not checked.
    if (lists.size() < 2) {
      kept.push_back(candidate);
      continue;
    }
    std::string lower = unicode::to_lower(candidate);
    std::size_t count = 0;
    for (const auto& list : lists) {
      if (subject_check::list_has_word(list, lower)) ++count;
    }
    // Of five lists, two hits keep the word (5 >= 4) and three drop it (5 < 6).
    if (lists.size() >= 2 * count) kept.push_back(candidate);
  }
  return kept;
}

// Returns the first word that starts with an ASCII capital, is in list_a and is absent from at
// least one list of group_b; it need not be absent from all. Entries must match exactly, case
// included.
std::optional<std::string_view> find_capitalised_missing_word(
    std::span<const std::string_view> words, std::span<const std::string> list_a,
    std::span<const std::vector<std::string>> group_b) {
  if (group_b.empty()) return std::nullopt;
  auto holds = [](std::span<const std::string> list, std::string_view w) {
    for (const auto& entry : list) {
      if (entry == w) return true;
    }
    return false;
  };
  for (std::string_view word : words) {
    if (word.empty() || word.front() < 'A' || word.front() > 'Z') continue;
    if (!holds(list_a, word)) continue;
    for (const auto& list : group_b) {
      if (!holds(list, word)) return word;
    }
  }
  return std::nullopt;
}

// Empty text gives no lines, and a final line feed adds no empty one, but empty lines in between
// are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // Takes off one carriage return, so CRLF and LF input give the same lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

}  // namespace velmorrith::text
