#pragma once
// Script and language gates. The program searches and answers in English only; these tests
// decide where non-English text is stopped or treated apart: the whole-text gate of the
// indexer, the one-sentence gate of the answer pipelines, the Latin/non-Latin script count,
// the kana test of the question cascade, the Japanese stage of the question detector, and the
// confidence band of a retrieval score.
//
// Character classes: a letter has the Unicode Alphabetic property; a Latin letter is a letter
// below U+0250; kana is U+3041..U+309F or U+30A1..U+30FA; a word is a maximal run of letters.
// Pure functions; no failure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::language_gate {

using turn_policy::QuestionTier;

// How far a retrieval score can be trusted.
enum class ConfidenceBand : std::uint8_t {
  High = 0,
  Medium = 1,
  Low = 2,
  LowOwnCode = 3,  // low, on a question about the user's own code base
};

// The whole-text gate: true (not English) when the first 4000 characters are mostly non-Latin,
// or when strictly more than half of their sentences of at least 4 words are non-English.
bool non_english_script(std::string_view text);

// One sentence: mostly non-Latin, or no English stop word and at least two foreign ones.
bool non_english_sentence(std::string_view sentence);

// More non-Latin letters than Latin ones.
bool mostly_non_latin(std::string_view text);

// Some character is hiragana or katakana.
bool text_has_kana(std::string_view text);

// The Japanese stage of the question detector: pleasantries, courtesy phrases and sentence
// endings of spoken Japanese. Absent (no verdict) for text without kana. `text` is already
// trimmed by the caller.
std::optional<QuestionTier> japanese_verdict(std::string_view text);

// The first `n` white-space pieces, each trimmed of non-alphanumeric characters at both ends
// and lower-cased; a piece that trims to nothing stays as an empty text.
std::vector<std::string> first_words(std::string_view text, std::size_t n);

// The question opens with a premise or a why: "now that", "why does ...", "since", "given".
bool opens_with_premise_or_why(std::string_view question);

// The band of `score` against the thresholds `high` and `low`; a low score on a question about
// the user's own code base is `LowOwnCode`, or `Medium` when it is positive and the question
// opens with a premise or a why. A NaN score fails every comparison.
ConfidenceBand confidence_band(std::string_view question, double score, double high, double low);

}  // namespace velmorrith::language_gate
