#pragma once
// Test-visible entry of the question detector: the same cascade, counting how many times it
// was entered (the outer call included), so tests can check that it recurses at most once.

#include <string_view>

#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::detection::internal {

turn_policy::QuestionTier classify_question_counted(std::string_view text, int& calls);

}  // namespace velmorrith::detection::internal
