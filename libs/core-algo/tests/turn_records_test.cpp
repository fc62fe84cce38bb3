/*
 * Fixes the strings and small calculations of the turn records: the wire names of the enums, the
 * key that groups questions into a thread, and ages in seconds. The wire names are compared letter
 * by letter, so renaming one fails here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "velmorrith/core-algo/policy/turn/records.hpp"

namespace velmorrith::turn_policy {
namespace {

using namespace std::chrono_literals;

TEST(TurnRecords, WireValuesCoverEveryEnumerator) {
  EXPECT_EQ(wire_value(AudioSource::Mic), "mic");
  EXPECT_EQ(wire_value(AudioSource::Loopback), "loopback");
  EXPECT_EQ(debug_name(AudioSource::Mic), "Mic");
  EXPECT_EQ(debug_name(AudioSource::Loopback), "Loopback");

  EXPECT_EQ(wire_value(QuestionTier::LikelyQuestion), "likely_question");
  EXPECT_EQ(wire_value(QuestionTier::LikelyNotQuestion), "likely_not_question");
  EXPECT_EQ(wire_value(QuestionTier::Uncertain), "uncertain");

  // Rows must stay in declaration order, because the loop also compares each enumerator's number
  // with its row index. Cooldown is the third row, so its value has to be 2.
  const std::pair<SuppressReason, std::string_view> reasons[] = {
      {SuppressReason::SourceNotEligible, "source_not_eligible"},
      {SuppressReason::Duplicate, "duplicate"},
      {SuppressReason::Cooldown, "cooldown"},
      {SuppressReason::Incomplete, "incomplete"},
      {SuppressReason::Rhetorical, "rhetorical"},
      {SuppressReason::DirectedAtUser, "directed_at_user"},
      {SuppressReason::BudgetExhausted, "budget_exhausted"},
      {SuppressReason::LowConfidence, "low_confidence"},
  };
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(reasons[i].first), i);
    EXPECT_EQ(wire_value(reasons[i].first), reasons[i].second);
  }

  EXPECT_EQ(wire_value(QuestionRelation::New), "new");
  EXPECT_EQ(wire_value(QuestionRelation::Repeat), "repeat");
  EXPECT_EQ(wire_value(QuestionRelation::Clarifies), "clarifies");
  EXPECT_EQ(wire_value(QuestionRelation::FollowsUp), "follows_up");
}

// The key is worked out on each call: the same object gives "q1" until thread_id is set, then
// "q0".
TEST(TurnRecords, ThreadKeyFallsBackToId) {
  AskedQuestion q;
  q.id = "q1";
  EXPECT_EQ(q.thread_key(), "q1");
  EXPECT_FALSE(q.split_group.has_value());
  q.thread_id = "q0";
  EXPECT_EQ(q.thread_key(), "q0");
}

TEST(TurnRecords, AgesSaturateAtZero) {
  const Instant t0{};
  EXPECT_DOUBLE_EQ(saturating_age_secs(t0, t0 + 4s), 4.0);
  // A start later than the end gives 0, not -4.
  EXPECT_DOUBLE_EQ(saturating_age_secs(t0 + 4s, t0), 0.0);
  // Milliseconds survive as a fraction and are not cut to whole seconds.
  EXPECT_DOUBLE_EQ(saturating_age_secs(t0, t0 + 4001ms), 4.001);
}

}  // namespace
}  // namespace velmorrith::turn_policy
