#pragma once
// Local sufficiency: two small calibrated logistic models over retrieved local material. The
// answer model rates whether an instant answer's passages suffice for the question; the passage
// model rates each retrieved passage as evidence. Weights, intercepts and calibration curves are
// constants of the program. Pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/extract/answer_records.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::local_sufficiency {

// The question words of at least two characters that are not sufficiency stop words, each
// once, at its first position.
std::vector<std::string> question_words(std::vector<std::string> words);

// Adds the text's identifier words to `out`: the pieces between characters that are neither
// alphanumeric nor "_", lower-cased ("MaxRetries" -> "maxretries", "max_retries" stays whole).
void identifier_words(std::string_view text, std::unordered_set<std::string>& out);

// ---- The answer model.

struct SufficiencyInput {
  std::string_view question;
  std::string_view answer;                 // the answer text as the instant answer presents it
  std::span<const std::string> sources;    // source path of each passage candidates came from
  std::string_view answer_source;          // source path of the answer's passage
  double top_score = 0.0;                  // best candidate score, a probability
  double second_score = 0.0;
  bool no_conflict = true;                 // the passages state no conflicting facts
};

inline constexpr std::size_t kSufficiencyFeatureCount = 11;

// In weight order.
struct SufficiencyFeatures {
  double score_logit = 0.0;     // log-odds of the top score / 10, in [-1, 1]
  double margin = 0.0;          // (top - second) / top in [0, 1]; 0 when top <= 0
  double source_share = 0.0;    // share of sources equal to the answer's
  double coverage = 0.0;        // term_coverage(question, answer)
  double shape_met = 0.0;       // the answer has the shape the question asks for
  double negated = 0.0;
  double own_codebase = 0.0;
  double lookup_class = 0.0;    // question class below 4
  double no_conflict = 0.0;
  double sentence_like = 0.0;   // ends_like_sentence(answer, false)
  double partial_answer = 0.0;  // the answer brings new phrases while coverage < 1

  std::array<double, kSufficiencyFeatureCount> values() const {
    return {score_logit, margin,       source_share, coverage,      shape_met,     negated,
            own_codebase, lookup_class, no_conflict,  sentence_like, partial_answer};
  }
  bool operator==(const SufficiencyFeatures&) const = default;
};

enum class AnswerShape : std::uint8_t { Quantity = 0, CodeSymbol = 1, Location = 2, Steps = 3, Other = 4 };

enum class SufficiencyReason : std::uint8_t {
  StrongTopScore = 0,
  WeakTopScore = 1,
  HighCoverage = 2,
  LowCoverage = 3,
  ShapeMissing = 4,
  DominantSource = 5,
  FactConflict = 6,
  OwnCodebase = 7,
};

struct SufficiencyVerdict {
  std::vector<SufficiencyReason> reasons;  // in the order found; at most five
  double probability = 0.0;                // calibrated
};

struct SufficiencyModel {
  std::array<double, kSufficiencyFeatureCount> weights;
  std::span<const double> calibration_x;
  std::span<const double> calibration_y;
  double intercept = 0.0;
};

// The answer model's constants.
const SufficiencyModel& answer_model();

SufficiencyFeatures features(const SufficiencyInput& input);
SufficiencyVerdict verdict(const SufficiencyFeatures& features);
SufficiencyVerdict verdict(const SufficiencyFeatures& features, const SufficiencyModel& model);

// The shape the question asks for (lower-cased substring tests) and whether the answer has it.
AnswerShape question_shape(std::string_view question);
bool answer_has_shape(AnswerShape shape, std::string_view question, std::string_view answer);

// Piecewise-linear interpolation over the curve (x rising); below the first x the first y,
// from the last x on the last y; an empty curve returns x. A NaN gives the first y, so it never
// reads as sufficient.
double calibrate(double x, std::span<const double> xs, std::span<const double> ys);

// The share of the question's terms (alnum words of 2 or more characters, not stop words, each
// once) whose four-character prefix some word of `other` shares; 1 without terms.
double term_coverage(std::string_view question, std::string_view other);

// The first four characters of the word (the whole word when shorter).
std::string_view term_prefix(std::string_view word);

// ---- The passage model.

struct PassageRelevanceFeatures {
  double reciprocal_rank = 0.0;
  double score_ratio = 0.0;
  double candidate_score = 0.0;
  double has_candidate = 0.0;
  double is_answer_passage = 0.0;
  double answer_sufficiency = 0.0;
  double term_overlap = 0.0;

  std::array<double, words::kPassageFeatureCount> values() const {
    return {reciprocal_rank, score_ratio, candidate_score, has_candidate, is_answer_passage, answer_sufficiency,
            term_overlap};
  }
  bool operator==(const PassageRelevanceFeatures&) const = default;
};

// What the passage model reads of an answer outcome: its best blended score per passage (by
// chunk id), the answer's and its companion's passage indices and its sufficiency probability.
// Absent for an outcome without an answer.
struct AnswerOutcomeView {
  std::vector<words::ListedChunk> passage_scores;
  std::size_t answer_passage = 0;
  std::optional<std::size_t> companion_passage;
  double sufficiency = 0.0;
};

// One feature record per passage, in passage order. `scores` are the retrieval scores in the
// same order (a passage past their end scores 0).
std::vector<PassageRelevanceFeatures> passage_features(std::string_view question,
                                                       std::span<const instant_answer::AnswerPassage> passages,
                                                       std::span<const double> scores,
                                                       const std::optional<AnswerOutcomeView>& outcome);

double passage_probability(const PassageRelevanceFeatures& features);

}  // namespace velmorrith::local_sufficiency
