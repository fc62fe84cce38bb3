#pragma once
// The contrast test: two questions whose embeddings are nearly the same but that differ in one
// decisive word (read or write, 3 or 5, last week or this week, a reversed preference, a
// negation). A contrasted pair is neither a duplicate nor a repeat. Pure functions over fixed
// English tables; any thread; linear in the texts apart from short per-token scans.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::repeat_contrast {

using Tokens = std::vector<std::string>;

// Intents a question may have.
enum class QuestionIntent : std::uint8_t {
  HowItWorks = 0,
  Purpose = 1,
  DrawbacksAlternatives = 2,
  TradeOffs = 3,
  Testing = 4,
  Failure = 5,
};

// Two options around a choice connective ("over", "rather than", "instead of", "from ... to").
struct ChoicePair {
  Tokens left;
  Tokens right;
};

// True when the two questions contrast. Callers pass the earlier question's text first.
bool resolve_reference(std::string_view earlier, std::string_view newer);

// What the test reads of one text, for callers that compare one text with many.
struct Analysis {
  Tokens tokens;                        // contrast_tokens
  Tokens words;                         // repeat_cue::cue_words
  std::vector<std::string_view> sorted_tokens;  // views of `tokens`, sorted
  std::vector<std::string_view> sorted_words;   // views of `words`, sorted
  std::vector<ChoicePair> choices;
  std::vector<ChoicePair> choice_sides;  // each choice without the words both sides share
  std::set<QuestionIntent> intents;
  bool negated = false;
  std::uint64_t antonym_sides = 0;  // bit 2r: a word of row r's left group; bit 2r+1: of its right

  Analysis() = default;
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
};
void analyse(std::string_view text, Analysis& out);
bool resolve_reference(const Analysis& earlier, const Analysis& newer);

// Normalised tokens: edges trimmed, "'s" removed, digit runs cut apart, ordinal suffixes
// dropped, number words as digits, rates ("per day") and relative times ("last week") merged.
Tokens contrast_tokens(std::string_view text);
std::vector<ChoicePair> choice_pairs(std::string_view text);
std::set<QuestionIntent> question_intents(std::string_view text);
bool is_negated(const Tokens& tokens);
bool negation_explained(const Tokens& a, const Tokens& b);
bool is_specific_difference(std::string_view token, const Tokens& other);

}  // namespace velmorrith::repeat_contrast
