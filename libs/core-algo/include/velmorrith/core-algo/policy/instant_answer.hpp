#pragma once
// Word tests of the instant answer: the fuzzy word match, content-word overlaps between a text
// and the question, the question terms a candidate covers, the off-topic heading test, the
// table-row mention test and the answer's full text.
//
// Alphanumeric is Unicode Alphabetic or Numeric; lower-casing is the full Unicode mapping;
// character counts are Unicode scalar values. Pure functions, safe on any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/policy/answer_records.hpp"

namespace velmorrith::instant_answer {

using WordSet = std::unordered_set<std::string>;

// The companion's text, a line feed and the answer's text; or the answer's text alone.
std::string answer_full_text(const AnswerText& answer);

// Whether the word matches an entry: the same first five characters (a shorter text takes part
// whole, so short words match only when equal), or both at least five characters, lengths
// within one and edit distance at most 1 ("colour" and "color"; not "plan" and "plans").
// Case-sensitive.
bool term_matches_any(std::span<const std::string> list, std::string_view word);
inline bool has_similar_word(std::span<const std::string> list, std::string_view word) {
  return term_matches_any(list, word);
}

// Adds the text's content words to `out`: lower-cased runs of alphanumerics of at least 2 bytes
// that are not stop words ("the", "us", ...), a word of 4 or more bytes losing one final "s"
// ("uses" -> "use", "classes" -> "classe").
void content_words(std::string_view text, WordSet& out);
WordSet content_words(std::string_view text);

// How many distinct content words of the text are in the set.
std::size_t shared_word_count(const WordSet& set, std::string_view text);
inline std::size_t overlap_count(const WordSet& set, std::string_view text) { return shared_word_count(set, text); }

// The white-space words whose first character is not an upper-case initial (ASCII "A" to "Z",
// or an upper-case character from U+00C0 on).
std::vector<std::string_view> lowercase_initial_words(std::string_view text);

// The words of the set that the text's lower-case-initial words use as content words: a
// capitalised word of the text never counts.
WordSet shared_words(const WordSet& set, std::string_view text);

// The terms, in order and repeats kept, that term_matches_any finds among the words.
std::vector<std::string_view> covered_words(std::span<const std::string> terms, std::span<const std::string> words);
inline std::vector<std::string_view> terms_matching(std::span<const std::string> terms,
                                                    std::span<const std::string> words) {
  return covered_words(terms, words);
}

// The coverage terms that candidate `index` covers: covered_words of the terms against the
// match terms of the candidate's text (words::significant_words: lower-cased runs of
// alphanumerics and ".", trimmed of ".", kept with 4 or more characters or an ASCII digit).
// REQUIRES: index < candidates.size().
std::vector<std::string_view> matched_terms(std::span<const AnswerCandidate> candidates, std::size_t index,
                                            std::span<const std::string> coverage_terms);

// Whether the candidate stands under a section heading that the question does not ask about
// while it names another section of the same passage. The heading is `heading` when given,
// else that of the segment that starts where the candidate does; no passage, no segment or no
// heading gives false.
bool is_off_topic_heading(std::span<const AnswerPassage> passages, std::span<const PassageSegment> segments,
                          std::string_view question, std::string_view candidate_source_id,
                          std::size_t candidate_start, std::optional<std::string_view> heading);
template <class Candidate>
bool is_off_topic_heading(std::span<const AnswerPassage> passages, std::span<const PassageSegment> segments,
                          std::string_view question, const Candidate& candidate,
                          std::optional<std::string_view> heading) {
  return is_off_topic_heading(passages, segments, question, candidate.source_id, candidate.start, heading);
}

// Whether a table row (a labelled segment) of the passage holds one of the terms as a whole
// word of its lower-cased text.
bool row_mentions_term(std::span<const PassageSegment> segments, std::span<const std::string> terms,
                       std::string_view passage_id);

}  // namespace velmorrith::instant_answer
