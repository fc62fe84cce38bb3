#pragma once
// Shared word cuts and small word tests of the text tools, the answer policy and practice.
// Each splitter cuts a text at every character that is not a word character and drops empty
// pieces. Alphanumeric is Unicode Alphabetic or Numeric; white space is White_Space;
// lower-casing is the full Unicode mapping. Splitters that return string_views return pieces of
// the caller's text. Pure; any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/extract/contrast.hpp"

namespace velmorrith::words {

// The maximal runs of alphanumeric characters, lower-cased, in text order.
std::vector<std::string> alnum_words_lower(std::string_view text);

// As alnum_words_lower, with "-" a word character too ("co-op" stays whole).
std::vector<std::string> hyphen_words_lower(std::string_view text);

// The content words of a text, in text order, repeats kept: alphanumeric runs, lower-cased;
// number words become digits ("three" -> "3") and unit abbreviations their unit ("ms" ->
// "millisecond"); stop words and pieces under 3 bytes (unless all ASCII digits) are dropped;
// what is left is lightly stemmed (stem).
std::vector<std::string> content_terms(std::string_view text);

// A light stemmer, by byte length: a word of 7 or more bytes loses a final "ing"; otherwise
// one of 6 or more loses a final "ed"; otherwise one of 5 or more loses a final "s" that does
// not end "ss". Only the first rule that applies is used; shorter words stay unchanged.
// Practice grades with the same stems (coverage::stem).
std::string stem(std::string_view word);

// Words of alphanumerics and "-" that start with an ASCII capital and hold an ASCII digit
// ("GPT-4", "S3"), lower-cased.
std::vector<std::string> coded_identifiers(std::string_view text);

// Words of alphanumerics and ".", trimmed of "." at both ends and lower-cased, kept when they
// have at least 4 characters or hold an ASCII digit ("node.js", "rel2.1").
std::vector<std::string> significant_words(std::string_view text);

// Words of alphanumerics, "'" and U+2019, case kept.
std::vector<std::string> apostrophe_words(std::string_view text);

// The maximal runs of alphanumeric characters, case kept.
std::vector<std::string> alnum_words(std::string_view text);

// "last sprint", "previous quarter": a relative word followed by a period word (exact,
// case-sensitive comparison of the two words given).
bool is_relative_period(std::string_view first, std::string_view second);

// The lower-cased alphanumeric characters of all texts, concatenated; everything else dropped.
std::string compact_key(std::span<const std::string> texts);

// The text cut at every `a` and every `b`, each piece cut again at every " and ", each result
// trimmed of white space, empty ones dropped. Pieces of the caller's text.
std::vector<std::string_view> clause_pieces(std::string_view text, char a, char b);

// The candidates, in order, that mention none of the question's contrast targets
// (contrast::contrast_targets, contrast::matches_any_phrase).
std::vector<std::string_view> contrast_filter(std::string_view question, std::span<const std::string_view> candidates);

// The lines of a text: a comment line (extract::is_list_or_quote_marker) through
// extract::code::strip_html_tags, any other line trimmed of white space; lines that come out
// empty are dropped.
std::vector<std::string> marker_line_cleaner(std::string_view text);

// Inserts into `set` every word of every text, text by text and in order, as `split` cuts them
// (split(text) returns an iterable of words convertible to the set's value type).
template <class Set, class Texts, class Splitter>
void words_of_texts(const Texts& texts, Set& set, Splitter&& split) {
  for (const auto& text : texts) {
    for (auto&& word : split(text)) set.insert(typename Set::value_type(std::move(word)));
  }
}

// ---- Relevance features of retrieved passages, as the answer policy feeds them to its
// sufficiency model.

// One retrieved passage: its chunk id and text.
struct PassageRef {
  std::string_view chunk_id;
  std::string_view text;
};

// A chunk the instant answer listed, with the value it gave it.
struct ListedChunk {
  std::string chunk_id;
  double value = 0.0;
};

// What the answer policy's outcome says about the passages: the chunks it listed and its
// probability. Absent when there was no answer.
struct AnswerSignals {
  std::vector<ListedChunk> listed;
  double probability = 0.0;
};

inline constexpr std::size_t kPassageFeatureCount = 7;
using PassageFeatures = std::array<double, kPassageFeatureCount>;

// Seven features per passage, in passage order:
//   0 reciprocal rank 1 / (rank + 1), the first passage at `first_rank`;
//   1 score / top_score clamped to [0, 1] (0 when top_score <= 0; a passage past the end of
//     `scores` scores 0);
//   2 the listed value of its chunk clamped to [0, 1], else 0;  3 1 when its chunk is listed;
//   4 1 when its chunk is in `answer_chunks`;  5 the outcome's probability when 4 is 1;
//   6 the share of `question_terms` (sorted, distinct content terms) among its content terms.
std::vector<PassageFeatures> passage_features(std::span<const std::string> question_terms,
                                              std::span<const PassageRef> passages,
                                              std::span<const double> scores, std::size_t first_rank,
                                              double top_score, const std::optional<AnswerSignals>& outcome,
                                              std::span<const std::string> answer_chunks);

}  // namespace velmorrith::words
