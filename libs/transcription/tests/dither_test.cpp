// The local tier's dither against the serial generator written out, bit for bit.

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

TEST(Dither, GivesTheSerialSequenceBitForBitFromAnyState) {
  std::mt19937 rng(20261217);
  // States that include 0 and all ones.
  std::vector<std::uint32_t> states{0x9E3779B9u, 1u, 0x80000000u, 0xFFFFFFFFu, 0u};
  for (int i = 0; i < 40; ++i) states.push_back(static_cast<std::uint32_t>(rng()));
  const std::vector<float> zeros(1024, 0.0f);
  for (std::uint32_t x : states) {
    // Over zeros the output is the dither alone.
    std::vector<float> want(zeros.size());
    reference(x, zeros, want);
    std::vector<float> made(zeros.size() + 1, -7.0f);
    // Off the 64-byte alignment of a vector register on purpose.
    const std::span<float> out(made.data() + 1, zeros.size());
    dither::Generator generator(x);
    generator.add(zeros, out);
    ASSERT_EQ(std::memcmp(out.data(), want.data(), zeros.size() * sizeof(float)), 0) << "x=" << x;
    ASSERT_EQ(made[0], -7.0f);
  }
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
