/*
 * Turns an embedding into a yes, no or undecided reading with a logistic model, and combines such
 * a model with phrase lists to recognise rhetorical questions. The short overloads supply the
 * built-in weights and bias and forward to the ones that take them as arguments. An embedding of
 * the wrong width is never scored; each caller falls back to its own neutral answer.
 */
#include "velmorrith/core-algo/policy/embedding_classifiers.hpp"

#include <cmath>

#include "policy/model_weights.hpp"
#include "policy/policy_text.hpp"
#include "policy/rhetorical_lists.hpp"
#include "velmorrith/core-algo/policy/clarify.hpp"

namespace velmorrith::detection {
namespace {

// Both bounds are inclusive: 0.65 is already a likely question and 0.35 already a likely
// non-question. Only values strictly between them stay uncertain.
inline constexpr float kQuestionThreshold = 0.65f;
inline constexpr float kNotQuestionThreshold = 0.35f;
inline constexpr float kRhetoricalThreshold = 0.5f;

// Lower-cases and straightens curly apostrophes, so list entries have to be lower-case with a
// plain apostrophe to match.
std::string folded(std::string_view text) { return replace_curly_apostrophes(turn_policy::detail::lower(text)); }

bool contains_any(std::string_view text, std::span<const std::string_view> list) {
  for (std::string_view entry : list) {
    if (text.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Weights question_weights() { return weights::kQuestionWeights; }
float question_bias() { return weights::kQuestionBias; }
Weights rhetorical_weights() { return weights::kRhetoricalWeights; }
float rhetorical_bias() { return weights::kRhetoricalBias; }
Weights directed_weights() { return weights::kDirectedWeights; }
float directed_bias() { return weights::kDirectedBias; }

float logistic_probability(std::span<const float, kEmbeddingWidth> x, Weights w, float bias) {
  // Negative zero is the exact neutral element of float addition: starting from +0.0 would turn a
  // sum of negative zeros positive.
  float z = -0.0f;
  for (std::size_t i = 0; i < kEmbeddingWidth; ++i) {
    const float product = x[i] * w[i];
    z = z + product;
  }
  z = z + bias;
  // A sum of 0 gives 1 / (1 + 1) = 0.5, which rhetorical_from already accepts.
  return 1.0f / (1.0f + std::exp(-z));
}

// A NaN fails both comparisons and ends as Uncertain.
turn_policy::QuestionTier question_tier_of(float p) {
  if (p >= kQuestionThreshold) return turn_policy::QuestionTier::LikelyQuestion;
  if (p <= kNotQuestionThreshold) return turn_policy::QuestionTier::LikelyNotQuestion;
  return turn_policy::QuestionTier::Uncertain;
}

bool rhetorical_from(float p) { return p >= kRhetoricalThreshold; }

turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding) {
  return classify_question_embedding(embedding, question_weights(), question_bias());
}

// The width test must come first, since first<kEmbeddingWidth>() requires at least that many
// elements.
turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding, Weights weights, float bias) {
  if (embedding.size() != kEmbeddingWidth) return turn_policy::QuestionTier::Uncertain;
  return question_tier_of(logistic_probability(embedding.first<kEmbeddingWidth>(), weights, bias));
}

bool has_rhetorical_opener(std::string_view text) { return contains_any(folded(text), lists::kRhetoricalOpeners); }

bool is_rhetorical_phrase(std::string_view text) { return contains_any(folded(text), lists::kRhetoricalPhrases); }

}  // namespace velmorrith::detection

namespace velmorrith::history {

bool is_rhetorical(std::string_view text, std::span<const float> embedding) {
  return is_rhetorical(text, embedding, detection::rhetorical_weights(), detection::rhetorical_bias());
}

// A listed phrase settles the matter without the embedding. Otherwise a listed opener is required
// before the model is asked, so a high score alone never makes a text rhetorical.
bool is_rhetorical(std::string_view text, std::span<const float> embedding, detection::Weights weights, float bias) {
  if (detection::is_rhetorical_phrase(text)) return true;
  if (!detection::has_rhetorical_opener(text)) return false;
  if (embedding.size() != detection::kEmbeddingWidth) return false;
  return detection::rhetorical_from(
      detection::logistic_probability(embedding.first<detection::kEmbeddingWidth>(), weights, bias));
}

}  // namespace velmorrith::history
