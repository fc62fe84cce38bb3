/*
 * Gives the turn policy's enum values fixed text names and measures the time between two instants.
 * The functions hold no state, and the names are string literals, so the returned views stay
 * valid.
 */
#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::turn_policy {

// Clamps to zero when then is not earlier than now, so callers need not expect a negative age.
double saturating_age_secs(Instant then, Instant now) {
  if (then >= now) return 0.0;
  return std::chrono::duration<double>(now - then).count();
}

std::string_view wire_value(QuestionTier tier) {
  switch (tier) {
    case QuestionTier::LikelyQuestion: return "likely_question";
    case QuestionTier::LikelyNotQuestion: return "likely_not_question";
    case QuestionTier::Uncertain: return "uncertain";
  }
  // Reached only when the value matches no enumerator above; without a default label, compilers
  // can warn about a newly added one.
  return "uncertain";
}

std::string_view wire_value(SuppressReason reason) {
  switch (reason) {
    case SuppressReason::SourceNotEligible: return "source_not_eligible";
    case SuppressReason::Duplicate: return "duplicate";
    case SuppressReason::Cooldown: return "cooldown";
    case SuppressReason::Incomplete: return "incomplete";
    case SuppressReason::Rhetorical: return "rhetorical";
    case SuppressReason::DirectedAtUser: return "directed_at_user";
    case SuppressReason::BudgetExhausted: return "budget_exhausted";
    case SuppressReason::LowConfidence: return "low_confidence";
  }
  return "low_confidence";
}

std::string_view wire_value(QuestionRelation relation) {
  switch (relation) {
    case QuestionRelation::New: return "new";
    case QuestionRelation::Repeat: return "repeat";
    case QuestionRelation::Clarifies: return "clarifies";
    case QuestionRelation::FollowsUp: return "follows_up";
  }
  return "new";
}

}  // namespace velmorrith::turn_policy
