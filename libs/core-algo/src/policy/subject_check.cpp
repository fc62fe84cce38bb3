/*
 * Finds words, phrases and capitalised names in text while leaving out names that are mentioned
 * only for contrast. Phrase and word searches lower-case both sides and share one bounded search,
 * to which the word search adds a look at the preceding words. Name detection works on the tokens
 * of the original text, because it depends on capitals and on a word's position. The returned
 * views point into the caller's text, which must outlive them.
 */
#include "velmorrith/core-algo/policy/subject_check.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

constexpr std::array<std::string_view, 10> kContrastWords = {
    "than", "after", "since", "before", "unlike", "except", "besides", "instead", "replaced", "replacing"};

constexpr std::array<std::string_view, 19> kMonthAndDayNames = {
    "january", "february", "march",  "april",   "may",       "june",     "july",
    "august",  "september", "october", "november", "december", "monday",  "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Adds "no" and "not" to the contrast words for contains_word alone; name_words uses the bare
// list.
bool in_contrast_window(std::string_view w) {
  return w == "no" || w == "not" || in(kContrastWords, w);
}

// The position is taken by value because decoding moves it; the caller's offset stays put. The
// start of the text counts as a boundary.
bool alnum_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  return unicode::is_alphanumeric(unicode::decode_prev(s, pos));
}

bool alnum_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  return unicode::is_alphanumeric(unicode::decode_next(s, pos));
}

using text::trim_non_alnum;

// Searches `needle` in `hay` left to right without overlap; an occurrence is accepted when its
// neighbours are not alphanumeric and `accept(start)` agrees.
bool find_bounded(std::string_view hay, std::string_view needle,
                  const std::function<bool(std::size_t)>& accept) {
  // An empty needle would match at every position without moving forward, so it is refused here.
  if (needle.empty()) return false;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto from = hay.begin();
  while (true) {
    auto [first, last] = searcher(from, hay.end());
    if (first == hay.end()) return false;
    std::size_t s = static_cast<std::size_t>(first - hay.begin());
    std::size_t e = static_cast<std::size_t>(last - hay.begin());
    if (!alnum_before(hay, s) && !alnum_at(hay, e) && accept(s)) return true;
    // Continues after the rejected occurrence, so a later one can still be accepted.
    from = last;
  }
}

}  // namespace

bool contains_phrase(std::string_view text, std::string_view phrase) {
  std::string p = unicode::to_lower(phrase);
  if (p.empty()) return false;
  std::string l = unicode::to_lower(text);
  return find_bounded(l, p, [](std::size_t) { return true; });
}

// An occurrence is rejected when one of the two words before it signals contrast. "taller than
// Brindle" does not contain "brindle" in this sense, but "taller than Brindle, so we chose
// Brindle" does through its second occurrence.
bool contains_word(std::string_view text, std::string_view word) {
  std::string w = unicode::to_lower(word);
  if (w.empty()) return false;
  std::string l = unicode::to_lower(text);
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
      // Punctuation is trimmed first, so "not," still counts as "not".
      if (in_contrast_window(trim_non_alnum(lv.substr(pos, word_end - pos)))) return false;
    }
    return true;
  });
}

// Compares as given, without lower-casing. Besides equality it accepts one final "s" on either
// side, as in "server" and "servers", or the same first five characters when both words have at
// least five, as in "deployment" and "deploys".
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

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view t = trim_non_alnum(piece);
    if (t.size() > 1 && t.ends_with("'s")) {
      t.remove_suffix(2);
    } else if (t.size() > 3 && t.ends_with("\u2019s")) {
      // The curly apostrophe takes three bytes in UTF-8, so the suffix is four bytes long with its
      // "s".
      t.remove_suffix(4);
    }
    // A piece made only of punctuation stays as an empty token, so it still takes up a position
    // between its neighbours.
    out.push_back(t);
  }
  return out;
}

// The first token is refused because its capital may only start the sentence. A name needs an
// upper-case first letter, some lower-case letter and no ASCII digit, so "SLA" and "Q3" fail.
bool is_name_word(std::span<const std::string_view> toks, std::size_t i) {
  if (i == 0) return false;
  std::string_view t = toks[i];
  if (t == "I") return false;
  if (unicode::char_count(t) < 2) return false;
  std::size_t pos = 0;
  if (!unicode::is_uppercase(unicode::decode_next(t, pos))) return false;
  bool has_lower = false;
  for (std::size_t p = 0; p < t.size();) {
    char32_t c = unicode::decode_next(t, p);
    if (unicode::is_lowercase(c)) has_lower = true;
    if (c >= U'0' && c <= U'9') return false;
  }
  if (!has_lower) return false;
  return !in(kMonthAndDayNames, unicode::to_lower(t));
}

// Neighbouring name words form one run that is kept or dropped as a whole. In "instead of the
// Brindle" the look back steps over "the" and "of" to "instead", so the run is dropped.
std::vector<std::string_view> name_words(std::string_view text) {
  std::vector<std::string_view> toks = tokens(text);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < toks.size()) {
    if (!is_name_word(toks, i)) {
      ++i;
      continue;
    }
    const std::size_t s = i;
    std::size_t e = s + 1;
    while (e < toks.size() && is_name_word(toks, e)) ++e;
    bool accepted = false;
    bool dropped = false;
    std::size_t k = s - 1;  // s >= 1: the first token is never a name word
    if (std::string lk = unicode::to_lower(toks[k]); lk == "a" || lk == "an" || lk == "the") {
      // When the article or "of" is the first token, nothing is left before it that could signal
      // contrast, and k must not go below zero.
      if (k == 0) accepted = true; else --k;
    }
    if (!accepted && unicode::to_lower(toks[k]) == "of") {
      if (k == 0) accepted = true; else --k;
    }
    if (!accepted && in(kContrastWords, unicode::to_lower(toks[k]))) dropped = true;
    if (!dropped) out.insert(out.end(), toks.begin() + static_cast<std::ptrdiff_t>(s),
                             toks.begin() + static_cast<std::ptrdiff_t>(e));
    i = e;
  }
  return out;
}

// Words that share a stem merge, so the result can be smaller than the input.
std::unordered_set<std::string> stem_word_set(const std::unordered_set<std::string>& words) {
  std::unordered_set<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.insert(name_parts::light_stem(w));
  return out;
}

}  // namespace velmorrith::subject_check
