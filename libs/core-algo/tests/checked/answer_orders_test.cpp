// The six orderings of scored lists. This program is built with the checked standard library
// (_GLIBCXX_DEBUG), whose sorts verify that each comparator is irreflexive and consistent, so
// lists full of NaN, signed zeros and infinities show any comparator that is not a strict weak
// ordering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "velmorrith/core-algo/extract/answer_candidates.hpp"
#include "velmorrith/core-algo/keyterm/keyterm.hpp"
#include "velmorrith/core-algo/policy/answer/answer_check.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/core-algo/rank/rrf.hpp"

namespace velmorrith {
namespace {

using ::testing::ElementsAre;

// Sorts small hand-written lists, then random ones, with the library's comparators and checks the
// resulting order. The sorts are stable, so elements that a comparator calls equal keep their
// input order, which lets a test tell a real tie-break from a tie. The candidate ordering ranks
// indices into a score list through candidate_ranking, while the others sort records or plain
// doubles directly. The fixed cases pin exact results; the random rounds ask only that no element
// belongs before its left neighbour.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ranks positions, not values: idx starts as 0, 1, 2 and so on, and the comparator looks each
// position up in scores. The result lists input positions from best to worst, and an empty list
// gives an empty ranking.
std::vector<std::size_t> candidate_ranking(const std::vector<double>& scores) {
  std::vector<std::size_t> idx(scores.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), answer_check::CandidateOrder{scores});
  return idx;
}

TEST(CandidateOrder, TotalOrderThenIndex) {
  EXPECT_THAT(candidate_ranking({0.7, 0.9, 0.7}), ElementsAre(1, 0, 2));
  // A plain comparison would call the two zeros equal and leave 0, 1. The expected 1, 0 shows that
  // this ordering puts +0 ahead of -0.
  EXPECT_THAT(candidate_ranking({-0.0, 0.0}), ElementsAre(1, 0));
  // The sign of a NaN counts here, so fabs clears it and the minus sets it. The positive NaN ranks
  // above +infinity and the negative one below -infinity.
  EXPECT_THAT(candidate_ranking({kInf, std::fabs(kNaN), -std::fabs(kNaN), -kInf}), ElementsAre(1, 0, 3, 2));
  EXPECT_THAT(candidate_ranking({}), ElementsAre());
  EXPECT_THAT(candidate_ranking({kNaN}), ElementsAre(0));
}

TEST(CandidateOrderDeathTest, IndexOutsideTheScoresStops) {
  const std::vector<double> scores = {1.0};
  // With one score, index 0 is valid and index 1 is just past the end. The call must end the
  // process with this message on stderr.
  EXPECT_DEATH((void)answer_check::candidate_order(scores, 0, 1), "outside the score list");
}

TEST(ScoreOrders, PlainComparisonNaNLast) {
  // "a" and "d" tie at 1.0 and keep their input order. Even -infinity goes ahead of NaN.
  std::vector<keyterm::KeyTerm> terms = {{"a", 1.0}, {"b", kNaN}, {"c", 3.0}, {"d", 1.0}, {"e", -kInf}};
  std::stable_sort(terms.begin(), terms.end(), keyterm::score_order);
  std::vector<std::string> order;
  for (const auto& t : terms) order.push_back(t.term);
  EXPECT_THAT(order, ElementsAre("c", "a", "d", "e", "b"));

  std::vector<double> scores = {0.5, kNaN, 0.9, 0.5, -0.0, 0.0};
  std::stable_sort(scores.begin(), scores.end(), sentence::score_order);
  EXPECT_EQ(scores[0], 0.9);
  EXPECT_EQ(scores[1], 0.5);
  EXPECT_EQ(scores[2], 0.5);
  // -0 and +0 compare equal under the plain comparison: input order kept.
  EXPECT_TRUE(std::signbit(scores[3]));
  // The sign bit is read because == cannot tell the two zeros apart.
  EXPECT_FALSE(std::signbit(scores[4]));
  EXPECT_TRUE(std::isnan(scores[5]));
}

std::vector<std::string> fused_ids(std::vector<rrf::FusedHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), rrf::fused_order);
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

TEST(FusedOrder, ScoreThenKeyInByteOrder) {
  EXPECT_THAT(fused_ids({{"b", {}, 0.5}, {"ab", {}, 0.5}, {"a", {}, 0.5}}), ElementsAre("a", "ab", "b"));
  // Both NaN hits come last, and "w" precedes "y" although it was given later, so the key also
  // decides between two NaN scores.
  EXPECT_THAT(fused_ids({{"z", {}, 0.1}, {"y", {}, kNaN}, {"x", {}, 0.2}, {"w", {}, kNaN}}),
              ElementsAre("x", "z", "w", "y"));
  EXPECT_THAT(fused_ids({}), ElementsAre());
}

TEST(SimilarityOrder, HighestFirstInputOrderAmongEquals) {
  using C = turn_policy::QuestionHistory::Candidate;
  // The third field records the input position, which is how the checks see that the two 0.5
  // entries were not swapped.
  std::vector<C> c = {{0.5, nullptr, 0}, {0.9, nullptr, 1}, {0.5, nullptr, 2}};
  std::stable_sort(c.begin(), c.end(), turn_policy::QuestionHistory::similarity_before);
  EXPECT_EQ(c[0].index, 1u);
  EXPECT_EQ(c[1].index, 0u);
  EXPECT_EQ(c[2].index, 2u);
  std::vector<C> one = {{kNaN, nullptr, 7}};
  std::stable_sort(one.begin(), one.end(), turn_policy::QuestionHistory::similarity_before);
  EXPECT_EQ(one[0].index, 7u);
}

TEST(HeardMatchOrder, DistanceThenCountThenTerm) {
  // "dog" wins on distance 0. Among the rest at distance 1, count 5 beats count 3, and "ant"
  // precedes "bat" by term.
  std::vector<heard_match::Candidate> c = {{1, 3, "cat"}, {0, 1, "dog"}, {1, 5, "bat"}, {1, 5, "ant"}};
  std::stable_sort(c.begin(), c.end(), heard_match::candidate_order);
  std::vector<std::string> terms;
  for (const auto& x : c) terms.push_back(x.term);
  EXPECT_THAT(terms, ElementsAre("dog", "ant", "bat", "cat"));
  std::vector<heard_match::Candidate> none;
  std::stable_sort(none.begin(), none.end(), heard_match::candidate_order);
  EXPECT_TRUE(none.empty());
}

// Lists drawn from the awkward values: every ordering sorts them cleanly (the checked library
// aborts on a comparator that is not irreflexive) into a result that is ordered by its key.
TEST(Orderings, AwkwardValuesSortCleanly) {
  const double pool[] = {kNaN, -kNaN, 0.0, -0.0, kInf, -kInf, 1.0, -1.0, 0.5, kNaN};
  // A fixed seed repeats the same lists on each run with the same standard library.
  std::mt19937 rng(26);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  for (int round = 0; round < 200; ++round) {
    // Lengths cycle from 1 to 40, so the 200 rounds cover each length five times.
    std::vector<double> scores(1 + round % 40);
    for (double& s : scores) s = pool[pick(rng)];

    const std::vector<std::size_t> idx = candidate_ranking(scores);
    for (std::size_t i = 1; i < idx.size(); ++i) {
      // The later element is passed first: true would mean that it belongs before its left
      // neighbour.
      ASSERT_FALSE(answer_check::candidate_order(scores, idx[i], idx[i - 1]));
    }

    std::vector<double> plain = scores;
    std::stable_sort(plain.begin(), plain.end(), sentence::score_order);
    for (std::size_t i = 1; i < plain.size(); ++i) ASSERT_FALSE(sentence::score_order(plain[i], plain[i - 1]));

    std::vector<keyterm::KeyTerm> terms;
    std::vector<rrf::FusedHit> hits;
    std::vector<turn_policy::QuestionHistory::Candidate> sims;
    std::vector<heard_match::Candidate> heard;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      terms.push_back({std::to_string(i), scores[i]});
      // Identifiers repeat from the eighth hit on (0 and 7 both give "0"), so score and key can
      // both tie.
      hits.push_back({std::to_string(i % 7), {}, scores[i]});
      sims.push_back({scores[i], nullptr, i});
      heard.push_back({i % 3, (i * 7) % 4, std::string(1, static_cast<char>('a' + i % 5))});
    }
    std::stable_sort(heard.begin(), heard.end(), heard_match::candidate_order);
    std::stable_sort(terms.begin(), terms.end(), keyterm::score_order);
    std::stable_sort(hits.begin(), hits.end(), rrf::fused_order);
    std::stable_sort(sims.begin(), sims.end(), turn_policy::QuestionHistory::similarity_before);
    for (std::size_t i = 1; i < scores.size(); ++i) {
      ASSERT_FALSE(keyterm::score_order(terms[i], terms[i - 1]));
      ASSERT_FALSE(rrf::fused_order(hits[i], hits[i - 1]));
      ASSERT_FALSE(heard_match::candidate_order(heard[i], heard[i - 1]));
      ASSERT_FALSE(turn_policy::QuestionHistory::similarity_before(sims[i], sims[i - 1]));
      // Equal similarities keep their input order.
      if (!turn_policy::QuestionHistory::similarity_before(sims[i - 1], sims[i])) {
        // Neither neighbour goes before the other here, so only the stable sort keeps the indices
        // rising. This covers neighbouring NaNs as well.
        ASSERT_LT(sims[i - 1].index, sims[i].index);
      }
    }
  }
}

}  // namespace
}  // namespace velmorrith
