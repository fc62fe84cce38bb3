#pragma once
// The question and rhetorical classifiers: two logistic models over an utterance's sentence
// embedding, and the rhetorical opener and phrase lists. Pure functions over immutable tables;
// any thread.
//
// The logistic step sums its dot product in 32-bit floats in index order from -0.0, adds the
// bias, and takes 1 / (1 + expf(-z)); the threshold decisions are functions of the probability
// alone.

#include <cstddef>
#include <span>
#include <string_view>

#include "velmorrith/core-algo/policy/records.hpp"

namespace velmorrith::detection {

// The width of the sentence embedding the models read.
inline constexpr std::size_t kEmbeddingWidth = 384;

using Weights = std::span<const float, kEmbeddingWidth>;

// The model weights and biases in use.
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

// The question model's tier; uncertain for an embedding of another width.
turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding);
turn_policy::QuestionTier classify_question_embedding(std::span<const float> embedding, Weights weights, float bias);

// Substring tests after lower-casing and folding U+2019 to "'".
bool has_rhetorical_opener(std::string_view text);
bool is_rhetorical_phrase(std::string_view text);

}  // namespace velmorrith::detection

namespace velmorrith::history {

// A rhetorical phrase, or a rhetorical opener confirmed by the rhetorical model (which needs an
// embedding of kEmbeddingWidth values).
bool is_rhetorical(std::string_view text, std::span<const float> embedding);
bool is_rhetorical(std::string_view text, std::span<const float> embedding, detection::Weights weights, float bias);

}  // namespace velmorrith::history
