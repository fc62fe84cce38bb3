// Supersession between passages: which passages replace others, which are replaced, and
// whether the question asks about the earlier state.

#include <string>

#include "policy/turn/ascii_boundary.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// A closing "current)" counts without a boundary before it, so a heading such as "Policy
// (current)" matches, while "current" in running text does not.
const regex::Regex& superseding_pattern() {
  static const regex::Regex p = pattern_text::ascii_boundary_regex(
      R"((?-u:\b)(superseding|supersedes|replaces|replacing)(?-u:\b)|current\))");
  return p;
}

// "outdated" needs its closing parenthesis and "replaced" needs a verb before it and on, by, in or
// from after it. "It was replaced by v2" matches; "replaced parts" does not.
const regex::Regex& superseded_pattern() {
  static const regex::Regex p = pattern_text::ascii_boundary_regex(
      R"((?-u:\b)(superseded(?-u:\b)|outdated\)|(was|has been|is|were|have been) replaced (on|by|in|from)(?-u:\b)|no longer (in effect|valid|applies|in force)))");
  return p;
}

// Deliberately wide compared with the earlier-state pattern: a bare "was" or "changed" is enough,
// and so is a year from 1900 to 2099 after "in".
const regex::Regex& history_question_pattern() {
  static const regex::Regex p = pattern_text::ascii_boundary_regex(
      R"((?-u:\b)(still|anymore|any more|old|older|previous|previously|earlier|before|used to|outdated|superseded|replaced|former|formerly|last year|history|historical|changed|was|were|in (19|20)[0-9]{2})(?-u:\b))");
  return p;
}

const regex::Regex& earlier_state_pattern() {
  static const regex::Regex p = pattern_text::ascii_boundary_regex(
      R"((?-u:\b)(before|prior to|previous|previously|earlier|older|old|used to|former|formerly|originally|outdated|superseded)(?-u:\b))");
  return p;
}

// The first 400 characters, lower-cased after the cut so that a mapping that changes length
// never splits a character.
std::string head_of(std::string_view text) {
  return unicode::to_lower(unicode::truncate_chars(text, SUPERSESSION_HEAD_CHARS));
}

// Several passages may share an id, and one passing text is enough. An id that no passage carries
// yields false.
template <class Test>
bool any_with_id(std::span<const AnswerPassage> passages, std::string_view id, Test&& test) {
  for (const AnswerPassage& p : passages) {
    if (p.id == id && test(p.text)) return true;
  }
  return false;
}

}  // namespace

bool is_superseding(std::string_view text) { return superseding_pattern().is_match(head_of(text)); }

bool is_superseded(std::string_view text) { return superseded_pattern().is_match(head_of(text)); }

bool asks_history(std::string_view question) {
  return history_question_pattern().is_match(unicode::to_lower(question));
}

// The result is an index into ranked_ids, not into passages; nullopt leaves the ranking as it is.
std::optional<std::size_t> prefer_current(std::span<const AnswerPassage> passages, std::string_view question,
                                          std::span<const std::string_view> ranked_ids) {
  const std::string lowered = unicode::to_lower(question);
  auto superseding = [](std::string_view t) { return is_superseding(t); };
  auto superseded = [](std::string_view t) { return is_superseded(t); };
  // This test has to come before the history test, because words such as "previous" are in both
  // patterns and the history branch gives up without a choice.
  if (earlier_state_pattern().is_match(lowered)) {
    if (ranked_ids.empty() || passages.empty()) return std::nullopt;
    // A replaced passage is looked for only when the top-ranked one is itself the replacement.
    if (!any_with_id(passages, ranked_ids.front(), superseding)) return std::nullopt;
    for (std::size_t i = 0; i < ranked_ids.size(); ++i) {
      if (any_with_id(passages, ranked_ids[i], superseded)) return i;
    }
    return std::nullopt;
  }
  // The question is about the past but not plainly about an earlier state, as with "still" or
  // "changed", so neither version is preferred.
  if (history_question_pattern().is_match(lowered)) return std::nullopt;
  bool any_superseding = false;
  for (const AnswerPassage& p : passages) any_superseding = any_superseding || is_superseding(p.text);
  if (!any_superseding) return std::nullopt;
  // The mirror case: the top passage is replaced and some passage, ranked or not, claims to
  // replace another. The best-ranked id without a replaced text then wins.
  if (ranked_ids.empty() || !any_with_id(passages, ranked_ids.front(), superseded)) return std::nullopt;
  for (std::size_t i = 0; i < ranked_ids.size(); ++i) {
    if (!any_with_id(passages, ranked_ids[i], superseded)) return i;
  }
  return std::nullopt;
}

// Returns an index into passages, unlike prefer_current. Only the first three passages are
// searched, and one from the answer's own source never counts.
std::optional<std::size_t> older_version_of(std::span<const AnswerPassage> passages, std::string_view question,
                                            std::size_t chosen) {
  // The range test must precede the indexing of passages below.
  if (chosen >= passages.size() || asks_history(question)) return std::nullopt;
  const AnswerPassage& answer = passages[chosen];
  if (!is_superseding(answer.text)) return std::nullopt;
  for (std::size_t i = 0; i < passages.size() && i < 3; ++i) {
    if (passages[i].source_path != answer.source_path && is_superseded(passages[i].text)) return i;
  }
  return std::nullopt;
}

}  // namespace velmorrith::instant_answer
