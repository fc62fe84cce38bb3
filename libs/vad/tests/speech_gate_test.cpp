/*
 * Pushes audio frames with hand-picked speech probabilities into a gate and checks how it judges
 * each run of speech. A run stays open while frames score as speech, and is judged when a
 * quieter-scoring frame arrives or finish() is called; a rejected run adds all its frames to the
 * rejected count. Verdicts can depend on earlier segments, so each case starts with a new gate.
 * The keyed hash is checked separately against known values.
 */
#include "velmorrith/vad/speech_gate.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "siphash.hpp"
#include "velmorrith/vad_testing/recordings.hpp"

namespace velmorrith::vad {
namespace {

// Byte i holds i modulo 256, so counting(3) is 0, 1, 2.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  // SipHash-2-4 with key 00..0f over the messages 00..(n-1), from the reference implementation.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Lengths 0 to 3 exercise a partial last block alone; 15 is one full 8-byte block plus the
  // longest possible tail of 7.
  const std::vector<std::pair<std::size_t, std::uint64_t>> sip24 = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& [n, want] : sip24) EXPECT_EQ(siphash(2, 4, k0, k1, counting(n)), want) << n;
  // SipHash-1-3 with two zero keys, as an independent implementation computes it.
  EXPECT_EQ(siphash(1, 3, 0, 0, std::vector<std::uint8_t>{1}), 0x44bc103b1f8540edULL);
  EXPECT_EQ(siphash(1, 3, 0, 0, counting(8)), 0xead411e67ebe2eeaULL);
  EXPECT_EQ(siphash(1, 3, 0, 0, counting(15)), 0xf30eb725bb91c9eaULL);
}

class Gate : public ::testing::Test {
 protected:
  // The recordings are made once and shared by the suite. A pointer stays null if its recording
  // failed, and SetUp then skips each test.
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::path(VELMORRITH_TEST_TMP) / "speech_gate";
    auto voiced = vad_testing::spoken(dir, "voiced", "aaaaaaaaaaaaaaaaaaah, hello there, how are you doing today", 16000, 1);
    auto noise = vad_testing::white_noise(dir, "noise", 2.0, 16000);
    if (voiced) voiced_ = new std::vector<float>(std::move(voiced->samples));
    if (noise) noise_ = new std::vector<float>(std::move(noise->samples));
  }
  void SetUp() override {
    if (voiced_ == nullptr || noise_ == nullptr) GTEST_SKIP() << "espeak-ng or sox could not make the recordings";
  }

  // Pushes `frames` frames of `audio` from the first loud one on as speech, then one silent frame.
  static void speak(SpeechGate& gate, const std::vector<float>& audio, std::size_t frames) {
    std::size_t at = 0;
    while (at + 512 < audio.size() && std::abs(audio[at]) < 0.05f) ++at;
    for (std::size_t i = 0; i < frames; ++i) {
      gate.push(std::span<const float>(audio).subspan(at + i * 512, 512), 0.9f);
    }
    gate.push(std::vector<float>(512, 0.0f), 0.1f);
  }

  static inline std::vector<float>* voiced_ = nullptr;
  static inline std::vector<float>* noise_ = nullptr;
};

TEST_F(Gate, JudgesSegmentsByDuration) {
  struct Case {
    std::size_t frames;
    SegmentVerdict verdict;
    std::uint64_t rejected;
  };
  // At 16 kHz these runs last 384, 640 and 704 ms. A rejected run counts together with its closing
  // silent frame, 12 + 1 = 13, while an accepted one leaves only that silent frame.
  for (const Case c : {Case{12, SegmentVerdict::VeryShort, 13}, Case{20, SegmentVerdict::Short, 21},
                       Case{22, SegmentVerdict::Accepted, 1}}) {
    SCOPED_TRACE(c.frames);
    SpeechGate gate{SpeechGateConfig{}};
    speak(gate, *voiced_, c.frames);
    EXPECT_EQ(gate.last_verdict(), c.verdict);
    EXPECT_EQ(gate.frames_seen(), c.frames + 1);
    EXPECT_EQ(gate.frames_rejected(), c.rejected);
  }
}

TEST_F(Gate, RejectsNoiseAsFlatWhateverItsLength) {
  // Four frames would be very short by duration, yet the verdict is Flat, so flatness takes
  // precedence. Thirty frames are long enough for speech to be accepted.
  for (std::size_t frames : {4u, 30u}) {
    SpeechGate gate{SpeechGateConfig{}};
    speak(gate, *noise_, frames);
    EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Flat);
    EXPECT_EQ(gate.frames_rejected(), frames + 1);
  }
}

TEST_F(Gate, RejectsTheSameRecordingTwiceAsARepeat) {
  SpeechGate gate{SpeechGateConfig{}};
  speak(gate, *voiced_, 30);
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Accepted);
  speak(gate, *voiced_, 30);
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Repeat);
  // The accepted run adds only its closing frame; the repeat adds its 30 frames and its own
  // closing frame.
  EXPECT_EQ(gate.frames_rejected(), 1u + 31u);
}

TEST_F(Gate, ForgetsFingerprintsBeyondItsHistory) {
  SpeechGateConfig config;
  config.history = 1;
  SpeechGate gate{config};
  speak(gate, *voiced_, 30);
  // Another accepted segment pushes the first one's fingerprint out.
  std::vector<float> louder(voiced_->begin(), voiced_->end());
  // Half the amplitude is enough for a different fingerprint. It also means speak() starts at the
  // first sample that was at least 0.1 before scaling.
  for (float& x : louder) x *= 0.5f;
  speak(gate, louder, 30);
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Accepted);
  speak(gate, *voiced_, 30);
  // With a longer history this third run would be a Repeat, as in the test above.
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Accepted);
}

TEST_F(Gate, FinishJudgesARunInProgressOnly) {
  SpeechGate idle{SpeechGateConfig{}};
  idle.push(std::vector<float>(512, 0.0f), 0.0f);
  idle.finish();
  EXPECT_EQ(idle.last_verdict(), std::nullopt);
  EXPECT_EQ(idle.frames_rejected(), 1u);

  SpeechGate running{SpeechGateConfig{}};
  // Twelve frames from sample 8000 reach sample 14144, and no silent frame follows, so the run is
  // still open when finish() is called.
  for (std::size_t i = 0; i < 12; ++i) running.push(std::span<const float>(*voiced_).subspan(8000 + i * 512, 512), 0.9f);
  running.finish();
  EXPECT_EQ(running.last_verdict(), SegmentVerdict::VeryShort);
  EXPECT_EQ(running.frames_rejected(), 12u);  // no increment for a closing frame
  // The run is already closed, so a second finish() must not count it again.
  running.finish();
  EXPECT_EQ(running.frames_rejected(), 12u);
}

TEST(GateThreshold, EqualIsSpeechAndNaNIsNot) {
  SpeechGate gate{SpeechGateConfig{}};
  const std::vector<float> frame(512, 0.0f);
  gate.push(frame, 0.5f);
  // Frames of an open run are not counted as rejected until the run is judged.
  EXPECT_EQ(gate.frames_rejected(), 0u);
  gate.push(frame, std::numeric_limits<float>::quiet_NaN());
  // The run of one frame closed and was judged (digital silence is perfectly flat: every bin is
  // at the floor), then the NaN frame itself counted.
  EXPECT_EQ(gate.last_verdict(), SegmentVerdict::Flat);
  EXPECT_EQ(gate.frames_rejected(), 2u);
}

TEST(GateFlatness, ToneIsPeakyAndTinySegmentsPass) {
  SpeechGate gate{SpeechGateConfig{}};
  std::vector<float> tone(2048);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(0.3f * static_cast<float>(i));
  EXPECT_LT(gate.flatness(tone), 0.05f);
  // NaN never equals anything, itself included, so the result has to be tested with isnan.
  EXPECT_TRUE(std::isnan(gate.flatness(std::vector<float>(1, 0.5f))));
}

}  // namespace
}  // namespace velmorrith::vad
