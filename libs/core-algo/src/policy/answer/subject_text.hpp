#pragma once
// Helpers shared by the subject check's word tools and its sub-steps.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/word_match_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check::detail {

// Lines split at line feeds, one trailing carriage return removed; a final line feed ends the
// last line, so an empty text has none.
std::vector<std::string_view> lines_of(std::string_view text);

// The first non-white-space character is "#".
bool is_heading_line(std::string_view line);

// Calls `f` with each white-space word, as unicode::split_white_space cuts them.
template <class F>
void for_each_white_space_word(std::string_view s, F&& f);

// unicode::split_white_space, with byte tests for ASCII characters.
std::vector<std::string_view> white_space_words(std::string_view s);

bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// The token of one white-space word: trimmed of non-alphanumerics, then without a final "'s"
// (at least 2 bytes) or else a final "’s" (at least 4 bytes).
inline std::string_view token_of(std::string_view piece) {
  std::string_view t = trim_alnum(piece);
  if (t.size() > 1 && t.ends_with("'s")) {
    t.remove_suffix(2);
  } else if (t.size() > 3 && t.ends_with("\u2019s")) {
    t.remove_suffix(4);
  }
  return t;
}

// Calls `f` with each token of subject_check::tokens, without building the list.
template <class F>
void for_each_token(std::string_view s, F&& f) {
  for_each_white_space_word(s, [&](std::string_view piece) { f(token_of(piece)); });
}

// Calls `emit` with each word of subject_check::name_words, in order, without a token list.
void each_name_word(std::string_view text, const std::function<void(std::string_view)>& emit);

// Whether some word of name_words(text) equals the ASCII word up to ASCII case. It reads the
// text only around the places where the word's capitalised form stands, so its cost follows
// those places, not the text's length. REQUIRES: the word is ASCII.
bool ascii_name_word_occurs(std::string_view text, std::string_view word);

// The same answer read from the whole name list (the plain form, for any word).
bool name_word_listed(std::string_view text, std::string_view word);

// The first position at or after `from` where `needle` (lower-case ASCII, not empty) stands in
// `hay` up to ASCII case; npos when none.
std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from);

// Whether the lower-cased text can hold the lower-cased word only where the text holds it up
// to ASCII case: the word is ASCII without "i" or "k" (U+0130 lower-cases to "i" and U+0307,
// U+212A to "k"; no other character lower-cases to anything with an ASCII byte).
bool ascii_search_suffices(std::string_view lowered_word);

// The white-space word of `s` that holds byte `pos` (a character start, not white space).
std::string_view piece_at(std::string_view s, std::size_t pos);

// The white-space word that ends last at or before byte `pos` (a character start); false
// when white space alone comes before it.
bool piece_before(std::string_view s, std::size_t pos, std::string_view& piece);

template <class F>
void for_each_white_space_word(std::string_view s, F&& f) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    bool space;
    if (b < 0x80) {
      space = ascii_space(b);
      ++i;
    } else {
      space = unicode::is_white_space(unicode::decode_next(s, i));
    }
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) {
      f(s.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) f(s.substr(start));
}

}  // namespace velmorrith::subject_check::detail
