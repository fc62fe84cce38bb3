/*
 * Splits utterances into words and answers small grammatical questions about them for the question
 * detector. Text goes through word_list or lowercase_words first, and drop_stutters can then clean
 * the result. The clause tests read such a word sequence by position and compare with lower-case
 * lists, so they need lower-case words in their spoken order. Nothing here keeps state between
 * calls.
 */
#include "velmorrith/core-algo/policy/turn/detection_words.hpp"

#include <algorithm>

#include "policy/turn/detection_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::one_of;

}  // namespace

bool is_auxiliary_verb(std::string_view word) { return in_list(lists::kAuxiliaryVerbs, word); }
bool is_wh_word(std::string_view word) { return in_list(lists::kWhWords, word); }
bool is_request_verb(std::string_view word) { return in_list(lists::kRequestVerbs, word); }
bool is_common_filler(std::string_view word) { return in_list(lists::kCommonFillers, word); }
bool is_opening_filler(std::string_view word) { return in_list(lists::kOpeningFillers, word); }

// Keeps the case of the text, unlike lowercase_words. The words are copies, so they may outlive
// the text, and none is empty.
std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view w = text::trim_alnum_apostrophe(piece);
    if (!w.empty()) words.emplace_back(w);
  }
  return words;
}

std::vector<std::string> lowercase_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view w = turn_policy::detail::trim_non_alnum(piece);
    if (!w.empty()) words.push_back(turn_policy::detail::lower(w));
  }
  return words;
}

// A question mark is not stripped, so "Right?" becomes "right?" and stays distinct from "right",
// while "Okay!" becomes "okay".
std::string normalize_utterance(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty() && (t.back() == '!' || t.back() == ',' || t.back() == '.')) t.remove_suffix(1);
  return turn_policy::detail::lower(t);
}

// Drops a word that equals the next one or is a shorter beginning of it, so "w wh what" becomes
// "what". "a" and "i" are exempt from the prefix rule, since "i imagine" is no false start, but "i
// i" still shrinks to one. The last word is kept, so input with words never comes back empty.
std::vector<std::string> drop_stutters(Words words) {
  std::vector<std::string> kept;
  kept.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + 1 < words.size()) {
      const std::string& w = words[i];
      const std::string& next = words[i + 1];
      const bool false_start = w.size() < next.size() && next.starts_with(w) && w != "a" && w != "i";
      if (false_start || next == w) continue;
    }
    kept.push_back(words[i]);
  }
  return kept;
}

// Looks at up to four words before position k, where the question would start: in "she asked me
// how" with k = 3, "asked" makes it reported. The word at k itself is not examined.
bool is_reported_question(Words words, std::size_t k) {
  // A k beyond the end would make the loops index past the words.
  k = std::min(k, words.size());
  const std::size_t from = k >= 4 ? k - 4 : 0;
  for (std::size_t i = from; i < k; ++i) {
    if (in_list(lists::kReportingVerbs, words[i])) return true;
  }
  // The three-word phrase must lie wholly before k, so a full window of four words offers two
  // places for it.
  if (k - from >= 3) {
    for (std::size_t i = from; i + 2 < k; ++i) {
      if (words[i] == "wanted" && words[i + 1] == "to" && one_of(words[i + 2], {"know", "find", "understand"})) {
        return true;
      }
    }
  }
  return false;
}

// Matches openings such as "after the team shipped it we", with the verb at index 3, or at index 4
// when the noun has two words. The length limits demand two more words after the verb and also
// keep the indexing in range.
bool is_past_time_clause(Words words) {
  const std::size_t n = words.size();
  if (n < 4) return false;
  if (!one_of(words[0], {"when", "once", "after", "before"})) return false;
  if (!one_of(words[1], {"my", "the", "our", "that", "this", "their"})) return false;
  return (n >= 6 && is_past_tense(words[3])) || (n >= 7 && is_past_tense(words[4]));
}

// Recognises statements shaped like "what i learned was patience": after the wh-word and an
// optional subject comes a past-tense verb, then "is" or "was" with a complement.
bool is_wh_cleft(Words words) {
  if (words.size() < 2 || !is_wh_word(words[0])) return false;
  Words t = words.subspan(1);
  if (in_list(lists::kCleftSubjects, words[1])) {
    if (words.size() < 3) return false;
    t = words.subspan(2);
  }
  if (t.size() < 2 || !is_past_tense(t[0])) return false;
  auto not_pronoun = [](std::string_view w) { return !one_of(w, {"it", "this", "that", "there"}); };
  // A pronoun after "is" or "was" does not count as the complement, so "what happened was it"
  // fails here.
  if ((t[1] == "is" || t[1] == "was") && t.size() > 2 && not_pronoun(t[2])) return true;
  // Finds the verb further on: in "what broke the build was caching", m = 1 sees "build was
  // caching". "who was" is refused because there the verb belongs to a relative clause.
  for (std::size_t m = 0; m + 3 < t.size(); ++m) {
    if ((t[m + 2] == "is" || t[m + 2] == "was") && !one_of(t[m + 1], {"who", "that", "which"}) &&
        not_pronoun(t[m + 3])) {
      return true;
    }
  }
  return false;
}

bool is_past_tense(std::string_view word) {
  return (word.size() > 3 && word.ends_with("ed")) || in_list(lists::kIrregularPast, word);
}

bool is_second_person(std::string_view word) { return in_list(lists::kSecondPerson, word); }

}  // namespace velmorrith::detection
