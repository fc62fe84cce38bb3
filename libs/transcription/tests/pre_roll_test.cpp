#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "velmorrith/transcription/pre_roll.hpp"

namespace velmorrith::transcription::pre_roll {
namespace {

// Samples numbered from `first`, so a cut shows which ones were kept.
std::vector<float> numbered(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(PreRoll, WholeOldestChunkGoesOnceFull) {
  PreRoll p;
  for (int i = 0; i < 25; ++i) p.push(numbered(320, 320.0f * i), 20'000 * i);
  EXPECT_EQ(p.total_samples(), 8000u);
  EXPECT_EQ(p.chunk_count(), 25u);
  EXPECT_EQ(p.chunks().front().t_us, 0);
  p.push(numbered(320, 320.0f * 25), 20'000 * 25);
  EXPECT_EQ(p.total_samples(), 8000u);
  ASSERT_EQ(p.chunk_count(), 25u);
  EXPECT_EQ(p.chunks().front().t_us, 20'000);  // the first chunk left whole
  EXPECT_EQ(p.chunks().front().samples.size(), 320u);
}

TEST(PreRoll, OldestChunkIsCutAtItsFront) {
  PreRoll p;
  for (int i = 0; i < 27; ++i) p.push(numbered(300, 300.0f * i), 1'000'000 + 18'750 * i);
  EXPECT_EQ(p.total_samples(), 8000u);
  ASSERT_EQ(p.chunk_count(), 27u);
  const auto& oldest = p.chunks().front();
  ASSERT_EQ(oldest.samples.size(), 200u);
  EXPECT_EQ(oldest.samples.front(), 100.0f);  // samples 0..99 dropped, order kept
  EXPECT_EQ(oldest.samples.back(), 299.0f);
  EXPECT_EQ(oldest.t_us, 1'000'000 + 6'250);
}

TEST(PreRoll, CutAdvancesTimeTruncated) {
  const struct {
    std::size_t excess;
    std::int64_t advance_us;
  } cases[] = {{1, 62}, {3, 187}, {16, 1000}};
  for (const auto& c : cases) {
    PreRoll p;
    p.push(numbered(4000), 500);
    p.push(numbered(4000 + c.excess), 900'000);
    EXPECT_EQ(p.total_samples(), 8000u);
    ASSERT_EQ(p.chunk_count(), 2u);
    EXPECT_EQ(p.chunks().front().samples.size(), 4000 - c.excess);
    EXPECT_EQ(p.chunks().front().t_us, 500 + c.advance_us) << "excess " << c.excess;
    EXPECT_EQ(p.chunks().back().t_us, 900'000);
  }
}

TEST(PreRoll, OneLargePushKeepsItsLastSamples) {
  PreRoll p;
  p.push(numbered(10'000), 7);
  ASSERT_EQ(p.chunk_count(), 1u);
  EXPECT_EQ(p.total_samples(), 8000u);
  EXPECT_EQ(p.chunks().front().samples.front(), 2000.0f);
  EXPECT_EQ(p.chunks().front().t_us, 7 + 125'000);
}

TEST(PreRoll, EmptyPushesStayUntilTrimmingReachesThem) {
  PreRoll p;
  p.push({}, 1);
  EXPECT_EQ(p.chunk_count(), 1u);
  EXPECT_EQ(p.total_samples(), 0u);
  p.push(numbered(8000), 2);
  EXPECT_EQ(p.chunk_count(), 2u);  // exactly full: nothing trimmed
  p.push(numbered(1), 3);
  // The empty chunk went whole, then one sample was cut from the next.
  ASSERT_EQ(p.chunk_count(), 2u);
  EXPECT_EQ(p.chunks().front().t_us, 2 + 62);
  EXPECT_EQ(p.chunks().front().samples.size(), 7999u);
}

TEST(PreRoll, DrainEmptiesAndStartsAfresh) {
  PreRoll p;
  EXPECT_TRUE(p.drain().empty());
  p.push(numbered(5000), 10);
  p.push(numbered(5000, 5000.0f), 20);
  auto chunks = p.drain();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].t_us, 10 + 125'000);
  EXPECT_EQ(chunks[1].t_us, 20);
  EXPECT_EQ(p.total_samples(), 0u);
  EXPECT_EQ(p.chunk_count(), 0u);
  p.push(numbered(8000), 30);  // a full push after a drain keeps everything
  auto again = p.drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].samples.size(), 8000u);
  EXPECT_EQ(again[0].t_us, 30);
}

}  // namespace
}  // namespace velmorrith::transcription::pre_roll
