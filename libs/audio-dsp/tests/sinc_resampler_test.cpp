/*
 * Measures the windowed-sinc resampler from outside: tone frequency and level, rejection above the
 * output band, output count, and refusal of bad arguments. Signals pass through in fixed chunks,
 * with filter history and fractional position carried between calls, so one instance must see a
 * signal's chunks in order. Output is appended to the caller's vector, which lets the tests judge
 * a whole run at once.
 */
#include "velmorrith/audio-dsp/sinc_resampler.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tone.hpp"

namespace velmorrith::audio_dsp {
namespace {

using testing::rms;
using testing::sine;
using testing::tone_frequency;

// Feeds whole chunks only; a tail shorter than a chunk is dropped, since process refuses any other
// size.
std::vector<float> run(SincResampler& r, std::span<const float> in) {
  std::vector<float> out;
  for (std::size_t at = 0; at + r.chunk_frames() <= in.size(); at += r.chunk_frames()) {
    auto ok = r.process(in.subspan(at, r.chunk_frames()), out);
    EXPECT_TRUE(ok.has_value());
  }
  return out;
}

TEST(SincResampler, KeepsToneFrequencyAndLevel) {
  // 44,099 Hz has too many output offsets to keep filters for: the per-output interpolation path.
  for (double rate : {44100.0, 48000.0, 44099.0}) {
    SCOPED_TRACE(rate);
    auto r = SincResampler::create(static_cast<std::uint32_t>(rate), 16000, 480);
    ASSERT_TRUE(r.has_value());
    auto in = sine(1000.0, rate, static_cast<std::size_t>(rate * 2));
    auto out = run(**r, in);
    // Past the filter's start-up (its first half length is zeros of history).
    std::span<const float> steady(out.data() + 1000, out.size() - 1000);
    EXPECT_NEAR(tone_frequency(steady, 16000.0), 1000.0, 1.0);
    // Within 0.5 dB means an amplitude within about 6 percent.
    EXPECT_NEAR(20.0 * std::log10(rms(steady) / rms(in)), 0.0, 0.5);
  }
}

TEST(SincResampler, StopsTonesAboveTheOutputBand) {
  auto r = SincResampler::create(48000, 16000, 480);
  ASSERT_TRUE(r.has_value());
  // 12 kHz lies above the 8 kHz Nyquist frequency of the output, so whatever leaks through folds
  // down to 4 kHz and still counts in the RMS.
  auto in = sine(12000.0, 48000.0, 96000);
  auto out = run(**r, in);
  std::span<const float> steady(out.data() + 1000, out.size() - 1000);
  EXPECT_LE(20.0 * std::log10(rms(steady) / rms(in)), -60.0);
}

TEST(SincResampler, OutputCountFollowsTheRatioExactly) {
  for (std::uint32_t rate : {44100u, 48000u, 16000u, 22050u}) {
    SCOPED_TRACE(rate);
    auto r = SincResampler::create(rate, 16000, 480);
    ASSERT_TRUE(r.has_value());
    std::vector<float> chunk(480, 0.1f), out;
    for (int k = 1; k <= 2000; ++k) {
      ASSERT_TRUE((*r)->process(chunk, out).has_value());
      // At 44.1 kHz the first chunk is worth 174.15 outputs and yields 175, because every position
      // before the chunk's end is emitted. The integer remainder carried between chunks keeps this
      // difference below one sample even after 2000 chunks.
      const double expected = k * 480.0 * 16000.0 / rate;
      ASSERT_LE(std::abs(static_cast<double>(out.size()) - expected), 1.0) << "after chunk " << k;
    }
  }
}

TEST(SincResampler, RefusesBadConfigurationsAndChunks) {
  EXPECT_FALSE(SincResampler::create(0, 16000, 480).has_value());
  EXPECT_FALSE(SincResampler::create(48000, 16000, 0).has_value());
  // A ratio of 1/300 falls below the lower limit of 1/256.
  EXPECT_FALSE(SincResampler::create(16000 * 300, 16000, 480).has_value());
  auto r = SincResampler::create(48000, 16000, 480);
  ASSERT_TRUE(r.has_value());
  std::vector<float> short_chunk(479), out;
  auto bad = (*r)->process(short_chunk, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "expected a chunk of 480 frames, got 479");
  // The size check comes before any output is written, so a refused chunk leaves the vector
  // untouched.
  EXPECT_TRUE(out.empty());
}

TEST(SincResampler, CutoffFollowsTheRatio) {
  EXPECT_DOUBLE_EQ(SincResampler::cutoff_for_ratio(1.0), 0.9375);
  // Upsampling does not raise the cutoff, because the ratio is capped at 1.
  EXPECT_DOUBLE_EQ(SincResampler::cutoff_for_ratio(2.0), 0.9375);
  EXPECT_DOUBLE_EQ(SincResampler::cutoff_for_ratio(1.0 / 3.0), 0.3125);
}

}  // namespace
}  // namespace velmorrith::audio_dsp
