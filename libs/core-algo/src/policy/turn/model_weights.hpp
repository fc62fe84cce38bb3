#pragma once
// Weights of the three logistic models over the sentence embedding: the question model, the
// rhetorical model and the directed-at-user model.
//
// PLACEHOLDERS: each table holds the few values known for it at their positions and 0
// everywhere else. Run as they are, each model would follow its bias (the question model would
// call most uncertain utterances likely questions), so they are never the models in use: those
// come from the build's weights setting, as the words built_in_turn_model_words() returns, or
// there are none.

#include <array>
#include <cstdint>
#include <span>

#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"

namespace velmorrith::detection {

// The build's fitted weights as 32-bit float bit patterns in the weights file's order, or none
// (generated from the build setting).
std::span<const std::uint32_t> built_in_turn_model_words();

}  // namespace velmorrith::detection

namespace velmorrith::detection::weights {

using Table = std::array<float, kEmbeddingWidth>;

consteval Table make_table(std::initializer_list<float> head, std::initializer_list<float> tail) {
  Table t{};
  std::size_t i = 0;
  for (float v : head) t[i++] = v;
  i = kEmbeddingWidth - tail.size();
  for (float v : tail) t[i++] = v;
  return t;
}

inline constexpr Table kQuestionWeights = make_table({0.06478024f, 0.8451433f, 0.68460196f}, {-0.19082862f});
inline constexpr float kQuestionBias = 0.75280124f;

inline constexpr Table kRhetoricalWeights = make_table({-0.12572472f, -0.10258291f, 1.0118583f}, {-0.59867626f});
inline constexpr float kRhetoricalBias = -1.3197817f;

inline constexpr Table kDirectedWeights = make_table({0.3040573f, 0.7877754f, 0.3646121f, 0.18306449f},
                                                     {0.47531193f, 0.40413392f, -1.8136731f, 0.29000902f});
inline constexpr float kDirectedBias = -1.5746171f;

}  // namespace velmorrith::detection::weights
