#pragma once
// Coverage scoring of practice answers: word-level services. Pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::coverage {

// The light stemmer of the content terms (words::stem), so that grading and the answer's
// term overlap stem alike.
using words::stem;

// Unit abbreviations and the unit names they stand for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUnitNames = {{
    {"min", "minute"}, {"mins", "minute"}, {"sec", "second"}, {"secs", "second"}, {"hr", "hour"},
    {"hrs", "hour"}, {"ms", "millisecond"}, {"mb", "megabyte"}, {"gb", "gigabyte"}, {"kb", "kilobyte"}}};

// Each token equal (case-sensitive) to a unit abbreviation becomes its unit name.
std::vector<std::string> unit_words(std::vector<std::string> tokens);

// The lines that are no Markdown heading, no title line, and hold more than two words.
std::vector<std::string> body_lines(std::vector<std::string> lines);

// The item texts (the second string of each item) that hold an alphanumeric character and are
// not list numbers ("12.", "4)"): only ASCII digits once trailing "." and ")" are removed.
std::vector<std::string> item_texts(std::vector<std::pair<std::string, std::string>> items);

// The first character of each run of alphanumeric characters, in order.
std::vector<char32_t> word_initials(std::string_view text);

}  // namespace velmorrith::coverage

namespace velmorrith::quiz {

// One grading request. Everything is borrowed from the caller; item i of a text list pairs
// with vector i of its vector list (a list of vectors may be shorter than its texts: items
// beyond its end are not classified).
struct CoverageInput {
  std::string_view question;
  std::span<const std::string> key_points;
  std::span<const std::vector<float>> key_point_vectors;
  std::span<const std::string> answer_sentences;
  std::span<const std::vector<float>> answer_sentence_vectors;
  std::span<const std::string> note_sentences;
  std::span<const std::vector<float>> note_sentence_vectors;
  std::span<const std::string> reference_texts;
};

struct CoverageResult {
  std::vector<std::size_t> covered;        // key-point indices, ascending
  std::vector<std::size_t> not_mentioned;  // key-point indices, ascending
  std::vector<std::size_t> not_in_notes;   // answer-sentence indices, ascending
  double coverage = 0.0;                   // covered / key points; 0.0 without key points

  bool operator==(const CoverageResult&) const = default;
};

// Grades an answer: a key point is covered when no answer piece contradicts it and an answer
// sentence is close enough (cosine >= 0.7) or the answer holds at least 60% of its content
// tokens; an answer sentence is "not in the notes" when the notes do not back it.
CoverageResult coverage_score(const CoverageInput& input);

}  // namespace velmorrith::quiz

namespace velmorrith::coverage {

using TextSet = std::unordered_set<std::string>;

// ---- Content tokens and unsupported terms.

// The words every overlap rule counts: lower-cased letter-and-digit runs, number words as
// digits, unit abbreviations spelled out, stop words and short non-numeric runs dropped,
// lightly stemmed; text order, repeats kept.
std::vector<std::string> content_tokens(std::string_view text);

// The facts of the sources, built once per grading: numbers, words and all text lower-cased.
struct SourceIndex {
  TextSet known_numbers;
  TextSet known_words;
  std::string all_text;
  // The word initials of all_text, one byte each (a non-ASCII initial is stored as 0x01, which
  // no acronym letter matches).
  std::string initials;
};

// The index of the reference texts, then the question.
SourceIndex source_index(std::span<const std::string> reference_texts, std::string_view question);

// The words of the sentence (stripped, as written) whose fact (a number, a month, a name, an
// acronym, a code identifier) none of the sources states; first-appearance order, no repeats.
std::vector<std::string> unsupported_terms(std::string_view sentence, std::span<const std::string> reference_texts,
                                           std::string_view question, bool check_number_words);
std::vector<std::string> unsupported_terms(std::string_view sentence, const SourceIndex& index,
                                           bool check_number_words);

// The normalised decimal numbers written in one word ("1,000" -> "1000", "2024-01-15" -> 2024, 1, 15).
std::vector<std::string> numbers_in(std::string_view word);
// Leading zeros of the integer part and trailing zeros of the fraction dropped ("03.50" -> "3.5").
std::string normalize_number(std::string_view digits);
// "zero" to "hundred" (not "thousand"), compared lower-cased.
std::optional<std::uint64_t> number_word_value(std::string_view word);
// Month names and their three- and four-letter beginnings, for a word that starts upper-case.
std::optional<unsigned> month_number(std::string_view word);
// "snake_case", "camelCase", "config.yaml", "gpt-4".
bool looks_like_code(std::string_view word);
// At least two German function words and no English one.
bool looks_german(std::string_view text);

// ---- Quantity facts.

// The numbers, durations ("7200s"), dates (month and day as numbers) and ranks ("2nd") a
// text states, normalised so that different spellings of one quantity compare equal.
TextSet quantity_facts(std::string_view text);

struct DayAt {
  unsigned day = 0;        // 1 to 39
  std::size_t start = 0;   // token where the day starts

  bool operator==(const DayAt&) const = default;
};

// The day written at token `index`: an ordinal word or a number from 1 to 31, with a "twenty"
// or "thirty" before an ordinal word taken in.
std::optional<DayAt> day_at(std::span<const std::string> tokens, std::size_t index);

// ---- Contradiction check of answer pieces against key points.

struct PolarityTerms {
  TextSet negated;
  TextSet affirmed;
};

enum class ActorClass { speaker, other, undetermined };

// For each piece in order, the key point it contradicts, when any.
std::vector<std::size_t> contradicted_points(std::span<const std::string> key_points,
                                             std::span<const std::string> pieces);
std::optional<std::size_t> contradiction_for_piece(std::span<const std::string> key_points, std::string_view piece);
// The key point sharing most 4-character token prefixes with the piece (Jaccard; ties keep
// the earlier point).
std::optional<std::size_t> best_point(std::string_view piece, std::span<const std::string> key_points);
TextSet prefix_terms(std::string_view text);
PolarityTerms polarity_terms(std::string_view text);
ActorClass actor_class(std::string_view text);
std::optional<std::string> word_before_first(std::string_view text);
bool is_passive(std::string_view text);

// ---- Entry points of grading.

// At most 10 key sentences of the reference text, from the one holding the anchor's first
// sentence (from the first when none does).
std::vector<std::string> key_points(std::string_view reference_text, std::string_view anchor_text);
std::vector<std::string> answer_sentences(std::string_view answer);
std::vector<std::string> note_sentences(std::string_view text);
// No heading, no title line, more than two content tokens.
bool is_key_sentence(std::string_view sentence);
// The points of a text: paragraphs, list items, headings and table rows.
std::vector<std::string> split_points(std::string_view text);
// The sentence cut at ", but ", ", while ", ", whereas " and "; ", in that order.
std::vector<std::string> split_pieces(std::string_view sentence);
// The highest cosine similarity of `v` with any of `vectors`; the lowest finite float when
// there is none.
float max_cosine(std::span<const float> v, std::span<const std::vector<float>> vectors);
// Whether the sentence (or piece) says the opposite of the key point with a word of an
// opposing pair ("slower" against "faster"). Not symmetric.
bool polarity_conflict(std::string_view sentence, std::string_view key_point);

// The thresholds coverage_score fixes at 0.7 (cosine) and 0.6 (token share).
quiz::CoverageResult score(const quiz::CoverageInput& input, float similarity_threshold, double overlap_threshold);

// Whether answer sentence `sentence` is reported as not backed by the notes: the test of one
// answer sentence inside coverage_score, with its contradicted points and the note tokens.
bool not_in_notes(std::string_view sentence, std::span<const float> sentence_vector,
                  std::span<const std::size_t> sentence_conflicts, const quiz::CoverageInput& input,
                  const TextSet& note_tokens, float similarity_threshold = 0.7f, double overlap_threshold = 0.6);

}  // namespace velmorrith::coverage
