/*
 * Finds cue phrases in an utterance by comparing whole words, not substrings. cue_words
 * lower-cases the text and cuts it into words, phrase_words cuts each table phrase, and
 * window_equals compares the two at one position. has_repeat_cue stops at the first hit, while
 * detect_repeat_cue removes the hits and returns what is left.
 */
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"

#include "extract/policy_text.hpp"
#include "policy/turn/repeat_cue_lists.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::repeat_cue {
namespace {

// The apostrophe is not a separator, so "didn't" stays one word and can equal the same word in a
// cue.
bool is_separator(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?': return true;
    default: return unicode::is_white_space(c);
  }
}

// A cue phrase cut at single spaces.
std::vector<std::string_view> phrase_words(std::string_view phrase) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t sp = phrase.find(' ', from);
    if (sp == std::string_view::npos) {
      out.push_back(phrase.substr(from));
      return out;
    }
    out.push_back(phrase.substr(from, sp - from));
    from = sp + 1;
  }
}

// Does no bounds check: the caller must ensure at + cue.size() <= words.size(), as both loops
// below do.
bool window_equals(const std::vector<std::string>& words, std::size_t at, const std::vector<std::string_view>& cue) {
  for (std::size_t k = 0; k < cue.size(); ++k) {
    if (words[at + k] != cue[k]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> cue_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t here = pos;
    char32_t c = unicode::decode_next(text, pos);
    if (is_separator(c)) {
      // Adjacent separators leave an empty stretch, which is skipped, so ", " yields no empty
      // word.
      if (here > start) out.push_back(turn_policy::detail::lower(text.substr(start, here - start)));
      start = pos;
    }
  }
  if (text.size() > start) out.push_back(turn_policy::detail::lower(text.substr(start)));
  return out;
}

bool has_repeat_cue(std::string_view text) {
  const std::vector<std::string> words = cue_words(text);
  for (std::string_view phrase : lists::kRestateCues) {
    const auto cue = phrase_words(phrase);
    if (words.size() < cue.size()) continue;
    for (std::size_t p = 0; p + cue.size() <= words.size(); ++p) {
      if (window_equals(words, p, cue)) return true;
    }
  }
  return false;
}

// "Sorry, what is the port again?" loses "sorry" and "again" and keeps the words what, is, the,
// port, in lower case and without punctuation.
std::optional<std::string> detect_repeat_cue(std::string_view text) {
  std::vector<std::string> words = cue_words(text);
  bool found = false;
  for (std::string_view phrase : lists::kRepeatRequestCues) {
    const auto cue = phrase_words(phrase);
    // One pass per cue: after a removal the scan tests the same position again, which is the
    // next input word, so earlier positions are never looked at twice.
    std::vector<std::string> kept;
    kept.reserve(words.size());
    std::size_t i = 0;
    // The bound is a sum because words.size() - cue.size() would wrap around when the cue is the
    // longer one.
    while (i + cue.size() <= words.size()) {
      if (window_equals(words, i, cue)) {
        i += cue.size();
        found = true;
      } else {
        kept.push_back(std::move(words[i]));
        ++i;
      }
    }
    for (; i < words.size(); ++i) kept.push_back(std::move(words[i]));
    words = std::move(kept);
  }
  // An utterance made only of cues, such as "Pardon?", has nothing left to repeat and gives
  // nullopt, just like one without a cue.
  if (!found || words.empty()) return std::nullopt;
  return turn_policy::detail::join_words(words);
}

}  // namespace velmorrith::repeat_cue
