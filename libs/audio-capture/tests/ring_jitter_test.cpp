// The sample ring between a device callback and a DSP thread, and the callback-interval
// counters.
#include <chrono>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/audio-capture/jitter.hpp"
#include "velmorrith/audio-capture/ring_buffer.hpp"

namespace {

using namespace velmorrith::audio_capture;
using namespace std::chrono_literals;
using velmorrith::support::ManualClock;

// Consecutive values make a lost, repeated or reordered sample show up as a plain mismatch in the
// comparisons below.
std::vector<float> seq(float from, int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(RingBuffer, FullRingRefusesTheNewestAndKeepsWhatItHolds) {
  RingBuffer ring(8);
  ring.write(seq(1, 3));
  // Three of the eight slots are taken, so 100 to 104 fit and the other five are dropped: a write
  // that is too long is accepted in part, not refused whole.
  ring.write(seq(100, 10));
  EXPECT_EQ(ring.dropped(), 5u);
  // Counts the samples accepted, not the 13 offered.
  EXPECT_EQ(ring.write_count(), 8u);
  std::vector<float> out;
  ring.drain(out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 100, 101, 102, 103, 104}));
}

TEST(RingBuffer, OrderHoldsAcrossTheEndOfTheArray) {
  RingBuffer ring(5);
  std::vector<float> out;
  ring.write(seq(0, 4));
  ring.drain(out);
  ring.write(seq(4, 5));  // slots 4, 0, 1, 2, 3
  ring.drain(out);
  // Nine samples have gone in, so this write starts at slot 4 again (9 mod 5) and wraps a second
  // time.
  ring.write(seq(9, 3));
  ring.drain(out);
  EXPECT_EQ(out, seq(0, 12));
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(RingBuffer, EmptyDrainChangesNothing) {
  RingBuffer ring(4);
  std::vector<float> out{7.0f};
  ring.drain(out);
  EXPECT_EQ(out, std::vector<float>{7.0f});
  ring.write(seq(1, 4));
  ring.drain(out);
  ring.drain(out);
  EXPECT_EQ(out, (std::vector<float>{7, 1, 2, 3, 4}));
  // The cursor stayed where it was: the ring has room for exactly its capacity again.
  ring.write(seq(10, 5));
  // Five samples were offered to four free slots.
  EXPECT_EQ(ring.dropped(), 1u);
}

TEST(RingBuffer, ConcurrentWriterAndReaderLoseNoSampleUnseen) {
  RingBuffer ring(1024);
  // Below 2^24, so every count converts to a distinct float and the strict comparison at the end
  // is valid.
  constexpr int kTotal = 2'000'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> chunk;
    int next = 0;
    unsigned size = 1;
    while (next < kTotal) {
      // A fixed pseudo-random sequence of sizes from 1 to 700 (the first is 691), so runs repeat
      // and no chunk exceeds the ring's capacity.
      size = (size * 1103515245u + 12345u) % 700u + 1u;
      chunk.clear();
      for (unsigned i = 0; i < size && next < kTotal; ++i) chunk.push_back(static_cast<float>(next++));
      ring.write(chunk);
    }
    done = true;
  });
  std::vector<float> got;
  while (!done.load()) ring.drain(got);
  writer.join();
  // Takes what was written after the loop's last drain; with the writer joined, both totals are
  // final.
  ring.drain(got);
  EXPECT_EQ(got.size() + ring.dropped(), static_cast<std::size_t>(kTotal));
  // Drops may leave gaps, but a repeated or reordered sample breaks the strict rise.
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << i;
}

TEST(Jitter, IntervalsAgainstTheExpectedTenMilliseconds) {
  auto clock = std::make_shared<ManualClock>();
  Jitter j(clock, 10'000);
  j.record_callback();
  // The first callback has no predecessor to measure from, so it yields no interval.
  EXPECT_EQ(j.count(), 0u);
  EXPECT_EQ(j.max_deviation_us(), 0u);
  clock->advance(10ms);
  j.record_callback();
  clock->advance(10ms);
  j.record_callback();
  EXPECT_EQ(j.count(), 2u);
  EXPECT_EQ(j.max_deviation_us(), 0u);
  clock->advance(25ms);
  j.record_callback();
  // 25 ms against the expected 10 ms.
  EXPECT_EQ(j.max_deviation_us(), 15'000u);
  clock->advance(5ms);  // early: deviation 5,000 keeps the maximum
  j.record_callback();
  EXPECT_EQ(j.max_deviation_us(), 15'000u);
  EXPECT_EQ(j.count(), 4u);
  // A reopening that took 2 s: the next interval spans the whole gap.
  clock->advance(2s);
  j.record_callback();
  EXPECT_EQ(j.max_deviation_us(), 1'990'000u);
  EXPECT_EQ(j.count(), 5u);
}

}  // namespace
