// Every way of adding the local tier's dither against the plain serial generator, bit for bit.

#include "dither.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace velmorrith::transcription::local;

// The reference: x ^= x << 13; x ^= x >> 17; x ^= x << 5, then (2u - 1) * 0.00003, u = x / 2^32.
std::uint32_t reference(std::uint32_t x, const std::vector<float>& in, std::vector<float>& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float u = static_cast<float>(x) / 4294967296.0f;
    out[i] = in[i] + (2.0f * u - 1.0f) * 0.00003f;
  }
  return x;
}

TEST(Dither, EveryWayGivesTheSerialSequenceBitForBit) {
  std::mt19937 rng(20261217);
  // States that include 0 and all ones.
  std::vector<std::uint32_t> states{0x9E3779B9u, 1u, 0x80000000u, 0xFFFFFFFFu, 0u};
  for (int i = 0; i < 40; ++i) states.push_back(static_cast<std::uint32_t>(rng()));
  const std::vector<float> zeros(dither::kBatch, 0.0f);
  for (std::uint32_t x : states) {
    // A batch is the dither alone: the reference over zeros.
    std::vector<float> values(dither::kBatch);
    const std::uint32_t batch_end = reference(x, zeros, values);
    struct Named {
      const char* name;
      std::uint32_t (*make)(std::uint32_t, std::span<float, dither::kBatch>);
      bool runs;
    } ways[] = {{"sse2", dither::make_batch_sse2, true}, {"avx512", dither::make_batch_avx512, dither::has_avx512()}};
    for (const auto& w : ways) {
      if (!w.runs) continue;
      std::vector<float> made(dither::kBatch + 1, -7.0f);
      // Off the 64-byte alignment of a vector register on purpose.
      const std::span<float, dither::kBatch> out(made.data() + 1, dither::kBatch);
      ASSERT_EQ(w.make(x, out), batch_end) << w.name << " x=" << x;
      ASSERT_EQ(std::memcmp(out.data(), values.data(), dither::kBatch * sizeof(float)), 0) << w.name << " x=" << x;
      ASSERT_EQ(made[0], -7.0f) << w.name;
    }
  }
  if (!dither::has_avx512()) std::printf("this CPU has no AVX-512F: the 16-lane batch is not run\n");
}

// Chunks of every length, around the batch and its multiples, carry the state as one long run.
TEST(Dither, TheGeneratorHandsOutTheSequenceOverChunksOfAnyLength) {
  std::mt19937 rng(7);
  std::vector<float> in(20000);
  for (auto& s : in) s = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  std::vector<float> want(in.size());
  reference(0x9E3779B9u, in, want);
  std::vector<std::size_t> lengths{0, 1, 15, 16, 17, 319, 320, 321, 1279, 1280, 1281, 2561};
  for (std::size_t at = 0, i = 0; at < 12000; ++i) {
    lengths.push_back(rng() % 700);
    at += lengths.back();
  }
  std::vector<float> got(in.size(), -7.0f);
  dither::Generator generator(0x9E3779B9u);
  std::size_t at = 0;
  for (std::size_t n : lengths) {
    n = std::min(n, in.size() - at);
    generator.add(std::span(in).subspan(at, n), std::span(got).subspan(at, n));
    at += n;
  }
  ASSERT_GT(at, 15000u);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), at * sizeof(float)), 0);
  EXPECT_EQ(got[at], -7.0f);
}

}  // namespace
