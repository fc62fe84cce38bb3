/*
 * Checks the merging of ranked id lists into one. An id earns 1 / (k + position) from each list
 * that holds it, with positions counted from one, and the shares are added. Hits come back by
 * falling score, then by id bytes, and carry the names of their lists. The result holds either
 * hits or an error, so the tests assert has_value before they read it.
 */
#include "velmorrith/core-algo/rank/rrf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmorrith::rrf {
namespace {

using Names = std::vector<std::string>;

TEST(ReciprocalRankFusion, ExampleOrderAndScores) {
  const std::vector<RankedList> lists = {{"a", {"x", "y"}}, {"b", {"y", "z"}}};
  const auto fused = reciprocal_rank_fusion(lists, 60.0);
  ASSERT_TRUE(fused.has_value());
  ASSERT_EQ(fused->size(), 3u);
  EXPECT_EQ((*fused)[0].id, "y");
  EXPECT_EQ((*fused)[0].lists, (Names{"a", "b"}));
  // y is second in list a and first in list b, so its two shares, about 0.0325 together, beat the
  // 0.0164 that x earns from a first place alone. The comparison allows for rounding, as the sum
  // may be formed in either order.
  EXPECT_DOUBLE_EQ((*fused)[0].score, 1.0 / 62.0 + 1.0 / 61.0);
  EXPECT_EQ((*fused)[1].id, "x");
  EXPECT_EQ((*fused)[1].lists, (Names{"a"}));
  EXPECT_DOUBLE_EQ((*fused)[1].score, 1.0 / 61.0);
  EXPECT_EQ((*fused)[2].id, "z");
  EXPECT_EQ((*fused)[2].lists, (Names{"b"}));
  EXPECT_DOUBLE_EQ((*fused)[2].score, 1.0 / 62.0);
}

TEST(ReciprocalRankFusion, RepeatsInOneListCountOnce) {
  // p stands at positions 1 and 4 of the same list, and only the first counts.
  const std::vector<RankedList> lists = {{"lexical", {"p", "q", "r", "p"}}, {"dense", {"q"}}};
  const auto fused = reciprocal_rank_fusion(lists, 60.0);
  ASSERT_TRUE(fused.has_value());
  ASSERT_EQ(fused->size(), 3u);
  EXPECT_EQ((*fused)[0].id, "q");
  EXPECT_EQ((*fused)[1].id, "p");
  EXPECT_EQ((*fused)[1].lists, (Names{"lexical"}));
  // The score is what exposes a repeat being added: 1/61 + 1/64 would still rank below q, so the
  // order alone would look right.
  EXPECT_EQ((*fused)[1].score, 1.0 / 61.0);
  EXPECT_EQ((*fused)[2].id, "r");
  // The tenth position of a list is worth 1/70.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("id" + std::to_string(i));
  const std::vector<RankedList> one = {{"dense", ten}};
  const auto tenth = reciprocal_rank_fusion(one, 60.0);
  ASSERT_TRUE(tenth.has_value());
  EXPECT_EQ(tenth->back().id, "id9");
  EXPECT_EQ(tenth->back().score, 1.0 / 70.0);
}

TEST(ReciprocalRankFusion, EqualScoresOrderByIdBytes) {
  // Each id is first in its own list, so all five score 1/61 and only the tie rule orders them.
  // Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), "a" before the longer "ab", and
  // the two-byte letter starting with 0xC3 comes last.
  const std::vector<RankedList> lists = {{"l1", {"b"}}, {"l2", {"ab"}}, {"l3", {"a"}}, {"l4", {"\xC3\xA9"}}, {"l5", {"B"}}};
  const auto fused = reciprocal_rank_fusion(lists, 60.0);
  ASSERT_TRUE(fused.has_value());
  std::vector<std::string> order;
  for (const FusedHit& h : *fused) order.push_back(h.id);
  EXPECT_EQ(order, (Names{"B", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(ReciprocalRankFusion, EmptyInputs) {
  // No lists at all is valid input and gives an empty result, not an error.
  const auto none = reciprocal_rank_fusion({}, 60.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const std::vector<RankedList> empty_lists = {{"lexical", {}}, {"dense", {}}};
  const auto empty = reciprocal_rank_fusion(empty_lists, 60.0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty id is an id like any other.
  const std::vector<RankedList> with_empty_id = {{"lexical", {"", "x"}}};
  const auto e = reciprocal_rank_fusion(with_empty_id, 60.0);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 2u);
  // The empty id leads because it stands first in its list, with 1/61 against 1/62 for "x".
  EXPECT_EQ((*e)[0].id, "");
}

TEST(ReciprocalRankFusion, RejectsNonPositiveK) {
  const std::vector<RankedList> lists = {{"a", {"x"}}};
  // NaN is in the list because it compares false with everything, so a check written as k <= 0
  // would let it pass. Negative zero equals zero and is refused too.
  for (const double k : {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(k);
    const auto fused = reciprocal_rank_fusion(lists, k);
    ASSERT_FALSE(fused.has_value());
    EXPECT_EQ(fused.error(), NonPositiveK{});
  }
  // The limit is zero itself: a tiny positive k is accepted.
  EXPECT_TRUE(reciprocal_rank_fusion(lists, 1e-9).has_value());
}

}  // namespace
}  // namespace velmorrith::rrf
