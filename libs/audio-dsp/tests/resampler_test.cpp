/*
 * Feeds synthetic signals to the streaming conversion to 16 kHz mono and to the voice conditioning
 * step, checking sample counts, held-back input, error texts and gain. Interleaved input collects
 * first into 10 ms frames, whose unfinished part pending() reports, and then into 480-frame
 * chunks, whose unfinished part resample_pending() reports; output appears only when a chunk
 * fills. At 48 kHz a frame and a chunk are the same size, while at 16 kHz a chunk takes three
 * frames. The conditioning tests hand one processor a run of 10 ms frames, so its state carries
 * over from call to call.
 */
#include "velmorrith/audio-dsp/resampler.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "audio_processor.hpp"
#include "tone.hpp"

namespace velmorrith::audio_dsp {
namespace {

Resampler make(std::uint32_t rate, std::uint16_t channels) {
  auto r = Resampler::create(rate, channels);
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

TEST(Resampler, RefusesInputThatSplitsAFrameOfChannels) {
  auto r = make(48000, 2);
  // These 50 stereo frames are too few for a 10 ms frame, so the refused call below meets a
  // resampler that already holds input, and losing that input would show.
  ASSERT_TRUE(r.process(std::vector<float>(100, 0.1f)).has_value());
  const auto before = std::pair(r.pending(), r.resample_pending());
  auto bad = r.process(std::vector<float>(7, 0.1f));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, DspError::Kind::ChannelMismatch);
  EXPECT_EQ(bad.error().display(),
            "expected 2-channel interleaved input, got a buffer of length 7 which is not a multiple of 2");
  EXPECT_EQ(std::pair(r.pending(), r.resample_pending()), before);
}

TEST(Resampler, StereoAt48kHzNeedsTenMillisecondsPerFrame) {
  {
    auto r = make(48000, 2);
    // 959 is odd, so the channel check refuses it; a short buffer of even length would be accepted
    // and wait.
    EXPECT_FALSE(r.process(std::vector<float>(959, 0.1f)).has_value());
  }
  auto r = make(48000, 2);
  auto out = r.process(testing::sine(440.0, 48000.0, 960));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // 960 interleaved samples are 480 frames, and 480 * 16000 / 48000 = 160.
  EXPECT_NEAR(static_cast<double>(out->size()), 160.0, 1.0);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.resample_pending(), 0u);
}

TEST(Resampler, MonoAt48kHzWaitsForAWholeFrameAndChunk) {
  auto r = make(48000, 1);
  auto none = r.process(std::vector<float>(479, 0.1f));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(r.pending(), 479u);
  auto one = r.process(std::vector<float>(1, 0.1f));
  ASSERT_TRUE(one.has_value());
  EXPECT_NEAR(static_cast<double>(one->size()), 160.0, 1.0);
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Resampler, SixteenKilohertzPassesThroughInChunksOf480) {
  auto r = make(16000, 1);
  EXPECT_EQ(r.frame_len(), 160u);
  auto a = r.process(std::vector<float>(320, 0.1f));  // two frames, no chunk yet
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(r.resample_pending(), 320u);
  auto b = r.process(std::vector<float>(160, 0.1f));  // the chunk is complete
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 480u);
  EXPECT_EQ(r.resample_pending(), 0u);
}

TEST(Resampler, ZeroChannelsIsMono) {
  auto r = make(48000, 0);
  EXPECT_EQ(r.channels(), 1);
  // One sample past a 480-sample frame: the frame is consumed and the extra sample stays pending.
  auto out = r.process(std::vector<float>(481, 0.1f));  // odd length: no channel mismatch
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(r.pending(), 1u);
}

TEST(Resampler, OutputStaysWithinOneSampleOfTheRatio) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate, 2);
    const std::size_t per_call = rate / 50 * 2;  // 20 ms of stereo
    auto tone = testing::sine(300.0, rate, per_call);
    std::size_t total = 0, processed = 0;
    for (int call = 0; call < 500; ++call) {
      auto out = r.process(tone);
      ASSERT_TRUE(out.has_value());
      total += out->size();
      // Frames supplied so far less those still waiting. At 44.1 kHz a call brings 882 frames, so
      // after the first one 480 are processed, 402 wait and about 174.1 outputs are due. The
      // tolerance stays at one sample over all 500 calls, so a rounding error repeated per chunk
      // would add up and fail.
      processed = (call + 1) * (per_call / 2) - r.pending() - r.resample_pending();
      const double chunks = static_cast<double>(processed) / 480.0;
      ASSERT_LE(std::abs(static_cast<double>(total) - chunks * 480.0 * 16000.0 / rate), 1.0) << "call " << call;
    }
  }
}

TEST(AudioProcessor, TakesTenMillisecondFramesAtCommonRates) {
  for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto p = AudioProcessor::create(rate);
    ASSERT_TRUE(p.has_value()) << p.error();
    auto frame = testing::sine(440.0, rate, rate / 100);
    for (int i = 0; i < 50; ++i) {
      auto ok = (*p)->process(frame);
      ASSERT_TRUE(ok.has_value()) << ok.error();
    }
  }
}

// Nothing beside gain control may retune it: over half a minute of a voice-like tone that swells
// and fades under a little noise, the compression gain stays at its configured 15 dB.
TEST(AudioProcessor, KeepsItsConfiguredCompressionGain) {
  constexpr std::uint32_t rate = 48000;
  auto p = AudioProcessor::create(rate);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ((*p)->compression_gain_db(), 15);
  std::vector<float> frame(rate / 100);
  // The fixed seed and wrapping unsigned arithmetic give the same noise on every run.
  std::uint32_t seed = 1;
  // Counts samples across frames, so the tone and its swell continue without a phase jump at each
  // 10 ms boundary.
  std::size_t at = 0;
  for (int i = 0; i < 3000; ++i) {
    for (float& x : frame) {
      seed = seed * 1103515245u + 12345u;
      const double t = static_cast<double>(at++) / rate;
      const double swell = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
      // seed >> 16 lies in 0 to 65535, which puts the noise between -0.01 and just under 0.01; the
      // swell moves between 0 and 1 once every two seconds.
      x = static_cast<float>(0.1 * swell * std::sin(2.0 * std::numbers::pi * 300.0 * t) +
                             0.01 * (static_cast<double>(seed >> 16) / 32768.0 - 1.0));
    }
    ASSERT_TRUE((*p)->process(frame).has_value());
  }
  EXPECT_EQ((*p)->compression_gain_db(), 15);
}

TEST(AudioProcessor, NamesItsErrorCodes) {
  EXPECT_EQ(apm_error_text(-7), "kBadSampleRateError (-7)");
  EXPECT_EQ(apm_error_text(-8), "kBadDataLengthError (-8)");
  auto bad = Resampler::create(12345678, 1);
  ASSERT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace velmorrith::audio_dsp
