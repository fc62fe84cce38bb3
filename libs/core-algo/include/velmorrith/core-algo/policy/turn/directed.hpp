#pragma once
// Whether a question is aimed at the user personally (their experience, strengths, a time they
// handled a conflict) rather than at their systems and technical work. Pure functions; any
// thread.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"

namespace velmorrith::directed {

// Below this probability a question is not directed; from kDirectedHigh on it is.
inline constexpr float kDirectedLow = 0.35f;
inline constexpr float kDirectedHigh = 0.55f;

// The question addresses "you" or uses a behavioural interview phrase.
bool has_you_cue(std::string_view text);

// The question addresses "you" about work or systems ("how would you design the pipeline");
// false when it is personal or addresses nobody.
bool asks_about_work(std::string_view text);

// The decision for a score (the larger usable model probability) in the uncertain band.
bool directed_from_score(float score, std::string_view text);

// The test: the you-cue on the text (or the context), then the directed model on the question
// embedding and the repeat-request embedding, then asks_about_work in the uncertain band.
bool directed_at_user(std::string_view text, std::string_view context, std::span<const float> embedding,
                      const std::optional<std::vector<float>>& cue_embedding);
bool directed_at_user(std::string_view text, std::string_view context, std::span<const float> embedding,
                      const std::optional<std::vector<float>>& cue_embedding, detection::Weights weights,
                      float bias);

}  // namespace velmorrith::directed

namespace velmorrith {
using directed::asks_about_work;
using directed::directed_at_user;
using directed::has_you_cue;
}  // namespace velmorrith
