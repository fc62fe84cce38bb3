/*
 * Exercises two-stage scoring of candidate sentences. A rerank scores every text, the four best at
 * most go to an answer check in rank order, and a checked text ends with the mean of its two
 * scores while an unchecked one keeps half its rerank score. Scripted roles supply fixed replies
 * and log the texts they receive, which shows both what was checked and in what order. Failures
 * travel as the error side of the returned list, and a manual clock makes the timing exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/answer_check.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::instant_answer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Answers each role from a script and records the texts it was asked about.
struct ScriptedRoles {
  ScriptedRoles(ScoreList rerank, ScoreList check) : rerank_reply(std::move(rerank)), check_reply(std::move(check)) {}

  // Returned whatever texts arrive, so a test can script a list of the wrong length or an error.
  ScoreList rerank_reply;
  ScoreList check_reply;
  // One entry per call, copied into strings so that the log does not depend on the caller's views.
  std::vector<std::vector<std::string>> rerank_calls;
  std::vector<std::vector<std::string>> check_calls;

  // The roles capture this object by pointer, so it has to stay in place and outlive the scorer.
  RoleScorer scorer() {
    return RoleScorer(
        [this](std::string_view, std::span<const std::string_view> t) {
          rerank_calls.emplace_back(t.begin(), t.end());
          return rerank_reply;
        },
        [this](std::string_view, std::span<const std::string_view> t) {
          check_calls.emplace_back(t.begin(), t.end());
          return check_reply;
        });
  }
};

TEST(AnswerCheck, TopCandidatesByTotalOrderWithLowerIndexFirst) {
  EXPECT_THAT(answer_check::top_candidates(std::vector<double>{0.9, 0.4, 0.7}), ElementsAre(0, 2, 1));
  // Indexes 1 and 3 tie at 0.5 and the lower one comes first.
  EXPECT_THAT(answer_check::top_candidates(std::vector<double>{0.1, 0.5, 0.2, 0.5}), ElementsAre(1, 3, 2, 0));
  // Six scores give four indexes, the cap on how many texts are checked.
  EXPECT_THAT(answer_check::top_candidates(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}),
              ElementsAre(5, 4, 3, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the total order a positive NaN stands above 1.0 and 0.0 above -0.0. std::abs clears the
  // sign bit, since a negative NaN would sort at the opposite end.
  EXPECT_THAT(answer_check::top_candidates(std::vector<double>{-0.0, 0.0, std::abs(nan), 1.0}),
              ElementsAre(2, 3, 1, 0));
  EXPECT_TRUE(answer_check::top_candidates({}).empty());
}

TEST(AnswerCheck, BlendErrors) {
  const std::vector<double> rerank{0.2, 0.4, 0.6};
  const std::vector<std::size_t> top{2, 1, 0};
  auto short_checks = answer_check::blend_scores(rerank, top, std::vector<double>{0.1, 0.2});
  ASSERT_FALSE(short_checks);
  EXPECT_EQ(short_checks.error(), "answer check returned 2 scores for 3 sentences");
  // Two indexes and two checks agree in number, so the range test is what fails: three rerank
  // scores allow indexes 0 to 2.
  auto outside = answer_check::blend_scores(rerank, std::vector<std::size_t>{1, 3}, std::vector<double>{0.1, 0.2});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "answer check candidate 3 out of range");
}

TEST(ScoreCandidates, ChecksTheBestInRankOrderAndBlends) {
  // The rank order is a, c, b, so the check replies 0.2, 0.8 and 0.5 belong to them in that order.
  // Text c gets (0.7 + 0.8) / 2 = 0.75 and overtakes a with 0.55; pairing replies by input
  // position would give other values.
  ScriptedRoles roles{std::vector<double>{0.9, 0.4, 0.7}, std::vector<double>{0.2, 0.8, 0.5}};
  RoleScorer scorer = roles.scorer();
  const std::vector<std::string_view> texts{"a", "b", "c"};
  auto blended = score_candidates("q", texts, scorer);
  ASSERT_TRUE(blended);
  ASSERT_EQ(roles.check_calls.size(), 1u);
  EXPECT_THAT(roles.check_calls[0], ElementsAre("a", "c", "b"));
  ASSERT_EQ(blended->size(), 3u);
  EXPECT_DOUBLE_EQ((*blended)[0], 0.55);
  EXPECT_DOUBLE_EQ((*blended)[1], 0.45);
  EXPECT_DOUBLE_EQ((*blended)[2], 0.75);
}

TEST(ScoreCandidates, SixTextsGetFourChecksAndTwoHalves) {
  ScriptedRoles roles{std::vector<double>{0.1, 0.6, 0.2, 0.5, 0.4, 0.3}, std::vector<double>{1.0, 1.0, 1.0, 1.0}};
  RoleScorer scorer = roles.scorer();
  const std::vector<std::string_view> texts{"t0", "t1", "t2", "t3", "t4", "t5"};
  auto blended = score_candidates("q", texts, scorer);
  ASSERT_TRUE(blended);
  EXPECT_THAT(roles.check_calls.at(0), ElementsAre("t1", "t3", "t4", "t5"));
  // t0 was not checked, so 0.1 is halved to 0.05, while the checked t1 gets (0.6 + 1.0) / 2 = 0.8.
  // Halving keeps an unchecked text on the same scale as the checked ones.
  EXPECT_DOUBLE_EQ((*blended)[0], 0.05);
  EXPECT_DOUBLE_EQ((*blended)[2], 0.1);
  EXPECT_DOUBLE_EQ((*blended)[1], 0.8);
}

TEST(ScoreCandidates, CountsErrorsAndEmptyLists) {
  {  // a wrong rerank count comes back unchanged and nothing is checked
    ScriptedRoles roles{std::vector<double>{1, 2, 3, 4, 5}, std::vector<double>{}};
    RoleScorer scorer = roles.scorer();
    const std::vector<std::string_view> texts{"a", "b", "c", "d", "e", "f"};
    // Success does not promise one score per text: five come back for six, so a caller has to
    // compare the sizes itself.
    auto out = score_candidates("q", texts, scorer);
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_TRUE(roles.check_calls.empty());
  }
  {  // a short answer check is the blending error
    ScriptedRoles roles{std::vector<double>{0.3, 0.2, 0.1}, std::vector<double>{0.5, 0.5}};
    RoleScorer scorer = roles.scorer();
    const std::vector<std::string_view> texts{"a", "b", "c"};
    auto out = score_candidates("q", texts, scorer);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "answer check returned 2 scores for 3 sentences");
  }
  {  // role errors pass through
    ScriptedRoles roles{std::unexpected(std::string("the reranker is shed while this computer is low on memory")),
                        std::vector<double>{}};
    RoleScorer scorer = roles.scorer();
    const std::vector<std::string_view> texts{"a"};
    auto out = score_candidates("q", texts, scorer);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the reranker is shed while this computer is low on memory");
  }
  {  // no texts: an answer check of nothing and an empty result
    ScriptedRoles roles{std::vector<double>{}, std::vector<double>{}};
    RoleScorer scorer = roles.scorer();
    auto out = score_candidates("q", {}, scorer);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    ASSERT_EQ(roles.check_calls.size(), 1u);
    EXPECT_TRUE(roles.check_calls[0].empty());
  }
}

// Gives every text 0.8 in either role, so the mean stays 0.8 and the call count tells whether both
// roles reached the model.
struct CountingModel : MultilingualModel {
  int calls = 0;
  ScoreList score(std::string_view, std::span<const std::string_view> texts) override {
    ++calls;
    return std::vector<double>(texts.size(), 0.8);
  }
};

TEST(ScoreCandidates, MultilingualModelServesBothRoles) {
  auto model = std::make_shared<CountingModel>();
  MultilingualScorer scorer(model);
  EXPECT_TRUE(scorer.multilingual());
  const std::vector<std::string_view> texts{"a", "b"};
  auto out = score_candidates("q", texts, scorer);
  ASSERT_TRUE(out);
  EXPECT_EQ(model->calls, 2);
  EXPECT_THAT(*out, ElementsAre(0.8, 0.8));
}

// A role that lets the manual clock move while it runs, then fails or answers.
TEST(TimedScorer, AddsEachRoleTimeFailuresIncluded) {
  support::ManualClock clock;
  ScoringTime totals;
  RoleScorer inner(
      [&](std::string_view, std::span<const std::string_view>) -> ScoreList {
        // The extra 999 microseconds must be cut off, not rounded up to 1501.
        clock.advance(std::chrono::milliseconds(1500) + std::chrono::microseconds(999));
        return std::unexpected(std::string("load failed"));
      },
      [&](std::string_view, std::span<const std::string_view> t) -> ScoreList {
        clock.advance(std::chrono::milliseconds(7));
        return std::vector<double>(t.size(), 0.5);
      });
  TimedScorer timed(inner, clock, totals);
  const std::vector<std::string_view> texts{"a"};
  // The failed rerank ends the scoring before the check runs, which leaves the check's total at 0.
  EXPECT_FALSE(score_candidates("q", texts, timed));
  EXPECT_EQ(totals.rerank_ms, 1500u);
  EXPECT_EQ(totals.answer_check_ms, 0u);
  EXPECT_TRUE(timed.answer_check("q", texts));
  EXPECT_TRUE(timed.answer_check("q", texts));
  // Totals add up over calls: 7 + 7 milliseconds.
  EXPECT_EQ(totals.answer_check_ms, 14u);
  EXPECT_FALSE(timed.multilingual());
  EXPECT_EQ(whole_milliseconds(std::chrono::seconds(3) + std::chrono::nanoseconds(2'999'999)), 3002u);
  // A negative duration is held at 0; converted to unsigned it would become a huge total.
  EXPECT_EQ(whole_milliseconds(std::chrono::nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace velmorrith::instant_answer
