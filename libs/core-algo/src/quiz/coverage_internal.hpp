#pragma once
// What the coverage checks know of one text, computed once so that grading stays linear in
// the size of its input: every key point is compared with every piece of the answer, and a key
// point may be a long sentence (private to the library).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::coverage::detail {

// Whether Y is X with the first l and the last j tokens of their middles (after the common
// prefix and suffix) traded around an unchanged core of at least one token. REQUIRES: Y is a
// permutation of X and the tokens are distinct.
bool swapped_blocks(std::span<const std::string_view> x, std::span<const std::string_view> y);

// The first `n` characters of a text (the whole text when shorter).
std::string first_chars(std::string_view text, std::size_t n);

// Whether `needle` occurs in `hay`, in time linear in both.
bool contains(std::string_view hay, std::string_view needle);

// The text lower-cased and cut into words of letters, digits and the two apostrophes.
std::vector<std::string> apostrophe_words_lower(std::string_view text);

// polarity_terms, with the text's words (as apostrophe_words_lower gives them) that it cuts
// on the way.
struct PolarityAndWords {
  PolarityTerms polarity;
  std::vector<std::string> words;
};
// `tokens`, when given, are the text's content tokens.
PolarityAndWords polarity_and_words(std::string_view text, const std::vector<std::string>* tokens = nullptr);

// quantity_facts without its first gate: every phase run over the text's lower-cased letter-digit
// words.
TextSet quantity_facts_of_words(const std::vector<std::string>& words);
// quantity_facts of a text from its apostrophe words as apostrophe_words_lower gives them.
TextSet quantity_facts_of_apostrophe_words(const std::vector<std::string>& words);

// Features of one text for the contradiction check. A key point's prefixes are known from the
// start; the rest is filled by `complete` when a piece first reaches the point's later tests.
struct CheckedText {
  std::string_view source;              // the text (borrowed)
  std::vector<std::string> tokens;      // its content tokens
  bool complete = false;
  std::vector<std::string> words;       // apostrophe words, lower-cased
  TextSet word_set;                     // the same as a set
  std::vector<std::string> prefixes;    // 4-character prefix terms, sorted, each once
  PolarityTerms polarity;
  TextSet polarity_all;                 // negated ∪ affirmed
  ActorClass actor = ActorClass::undetermined;
  std::optional<std::string> before_first;
  bool passive = false;
  std::vector<std::string> distinctive;  // content tokens that occur once, in order
  std::unordered_map<std::string, std::size_t> distinctive_place;  // token -> index in `distinctive`
  TextSet quantities;
};

// A key point with its prefixes; `text` must outlive the result.
CheckedText checked_text(std::string_view text, std::vector<std::string> tokens);
inline CheckedText checked_text(std::string_view text) { return checked_text(text, content_tokens(text)); }
void complete(CheckedText& point);

// The contradiction check of a piece (with its content tokens) against prepared key points,
// which it completes as needed.
std::optional<std::size_t> contradiction(std::span<CheckedText> points, std::string_view piece,
                                         const std::vector<std::string>& piece_tokens);

// The two sides of the polarity-pair test: 5-character token prefixes and letter-digit words.
// A text without a word of any opposing row never conflicts, so its prefixes stay empty.
struct PolaritySide {
  TextSet prefixes5;
  // Bit r: the text's words hold a word of group P of opposing row r; bit 8 + r: of group N.
  unsigned groups = 0;
};

// A list of vectors with the norm of each, for many max_cosine calls against the same list.
// Each norm is summed in the same order as max_cosine sums it, so results match bit for bit.
struct NormedVectors {
  std::span<const std::vector<float>> vectors;
  std::vector<float> norms;
};
NormedVectors normed(std::span<const std::vector<float>> vectors);
// coverage::max_cosine(v, list.vectors), with several dot products in flight at once (each one
// still summed in index order, so no rounding changes).
float max_cosine(std::span<const float> v, const NormedVectors& list);

PolaritySide polarity_side(std::string_view text, const std::vector<std::string>& tokens);
PolaritySide polarity_side(std::string_view text);  // tokenizes only when a prefix is needed
bool polarity_conflict(const PolaritySide& a, const PolaritySide& b);

}  // namespace velmorrith::coverage::detail
