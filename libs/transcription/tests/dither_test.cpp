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

using Way = std::uint32_t (*)(std::uint32_t, std::span<const float>, std::span<float>);

TEST(Dither, EveryWayGivesTheSerialSequenceBitForBit) {
  struct Named {
    const char* name;
    Way way;
    bool runs;
  } ways[] = {{"serial", dither::add_serial, true},
              {"sse2", dither::add_sse2, true},
              {"avx512", dither::add_avx512, dither::has_avx512()},
              {"chosen", dither::add, true}};
  std::mt19937 rng(20261217);
  // Around the blocks of 320 and their multiples, with states that include 0 and all ones.
  const std::size_t lengths[] = {0, 1, 3, 4, 19, 20, 21, 319, 320, 321, 639, 640, 700, 960, 1283, 4099};
  std::vector<std::uint32_t> states{0x9E3779B9u, 1u, 0x80000000u, 0xFFFFFFFFu, 0u};
  for (int i = 0; i < 20; ++i) states.push_back(static_cast<std::uint32_t>(rng()));
  for (const auto& w : ways) {
    if (!w.runs) {
      std::printf("this CPU has no AVX-512F: the %s way is not run\n", w.name);
      continue;
    }
    for (std::size_t n : lengths) {
      for (std::uint32_t x : states) {
        std::vector<float> in(n);
        // Samples of every size, so the addition's rounding is exercised as well.
        for (auto& s : in) s = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng) * (rng() % 2 ? 1.0f : 1e-5f);
        std::vector<float> want(n), got(n, -7.0f);
        const std::uint32_t want_x = reference(x, in, want);
        const std::uint32_t got_x = w.way(x, in, got);
        ASSERT_EQ(got_x, want_x) << w.name << " n=" << n << " x=" << x;
        ASSERT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(float)), 0) << w.name << " n=" << n << " x=" << x;
      }
    }
  }
}

TEST(Dither, ChunksCarryTheStateAsOneLongRunDoes) {
  std::mt19937 rng(7);
  std::vector<float> in(5000);
  for (auto& s : in) s = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  std::vector<float> want(in.size());
  const std::uint32_t end = reference(0x9E3779B9u, in, want);
  std::vector<float> got(in.size());
  std::uint32_t x = 0x9E3779B9u;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t n = std::min<std::size_t>(in.size() - at, rng() % 900);
    x = dither::add(x, std::span(in).subspan(at, n), std::span(got).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(x, end);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), in.size() * sizeof(float)), 0);
}

}  // namespace
