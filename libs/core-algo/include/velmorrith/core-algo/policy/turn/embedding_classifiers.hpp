#pragma once
// The question and rhetorical classifiers: two logistic models over an utterance's sentence
// embedding, and the rhetorical opener and phrase lists. Pure functions over immutable tables;
// any thread.
//
// The logistic step sums its dot product in 32-bit floats in index order from -0.0, adds the
// bias, and takes 1 / (1 + expf(-z)); the threshold decisions are functions of the probability
// alone.
//
// The weights must be fitted to the embedder in use. A build gets them as a setting (a weights
// file); a build without them has no models in use, and then the question model gives no verdict
// (uncertain: the lexical detector's word stands) and the rhetorical and directed-at-user models
// never suppress. The tables below, with only the few values known for them, are placeholders
// that the forms taking explicit weights accept like any other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::detection {

// The width of the sentence embedding the models read.
inline constexpr std::size_t kEmbeddingWidth = 384;

using Weights = std::span<const float, kEmbeddingWidth>;

// The fitted parameters of the three models.
struct TurnModels {
  std::array<float, kEmbeddingWidth> question{};
  std::array<float, kEmbeddingWidth> rhetorical{};
  std::array<float, kEmbeddingWidth> directed{};
  float question_bias = 0.0f;
  float rhetorical_bias = 0.0f;
  float directed_bias = 0.0f;
};

// The values of a weights file: the question, rhetorical and directed weights, then the three
// biases in the same order.
inline constexpr std::size_t kTurnModelValues = 3 * kEmbeddingWidth + 3;

// The models from a weights file's values as 32-bit float bit patterns. Errors: "expected 1155
// values, found <n>", "value <i> is not a finite number".
[[nodiscard]] std::expected<TurnModels, std::string> turn_models_from_words(std::span<const std::uint32_t> words);
// Reads a weights file of 32-bit little-endian floats; errors "turn-model weights <file>: <cause>".
[[nodiscard]] std::expected<TurnModels, std::string> read_turn_models(const std::filesystem::path& file);

// The models in use: the build's fitted weights, or null when the build has none.
[[nodiscard]] std::shared_ptr<const TurnModels> turn_models();
// Puts `models` in use (null: none) and returns the ones in use before. Any thread.
std::shared_ptr<const TurnModels> use_turn_models(std::shared_ptr<const TurnModels> models);

// Puts models in use for its lifetime and then the ones before back (tests).
class ScopedTurnModels {
 public:
  explicit ScopedTurnModels(std::shared_ptr<const TurnModels> models) : before_(use_turn_models(std::move(models))) {}
  ~ScopedTurnModels() { use_turn_models(std::move(before_)); }
  ScopedTurnModels(const ScopedTurnModels&) = delete;
  ScopedTurnModels& operator=(const ScopedTurnModels&) = delete;

 private:
  std::shared_ptr<const TurnModels> before_;
};

// The placeholder tables and their biases (the values known for them, 0 elsewhere).
Weights question_weights();
float question_bias();
Weights rhetorical_weights();
float rhetorical_bias();
Weights directed_weights();
float directed_bias();

// The logistic probability of `x` (exactly kEmbeddingWidth values) under the weights and bias.
float logistic_probability(std::span<const float, kEmbeddingWidth> x, Weights weights, float bias);

// likely_question from 0.65, likely_not_question up to 0.35, uncertain between (and for NaN).
turn_policy::QuestionTier question_tier_of(float p);
// Rhetorical from 0.5 (never for NaN).
bool rhetorical_from(float p);

// The question model's tier; uncertain for an embedding of another width, and with no models in
// use.
turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding);
turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding, Weights weights, float bias);

// Substring tests after lower-casing and folding U+2019 to "'".
bool has_rhetorical_opener(std::string_view text);
bool is_rhetorical_phrase(std::string_view text);

}  // namespace velmorrith::detection

namespace velmorrith::history {

// A rhetorical phrase, or a rhetorical opener confirmed by the rhetorical model (which needs an
// embedding of kEmbeddingWidth values; with no models in use an opener alone is never enough).
bool is_rhetorical(std::string_view text, std::span<const float> embedding);
bool is_rhetorical(std::string_view text, std::span<const float> embedding, detection::Weights weights, float bias);

}  // namespace velmorrith::history
