// The client-side activity detector: framing across chunks, the held-back frames outside
// speech, activity starts and ends by level, length and silence, and the flush.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "velmorrith/transcription/gemini.hpp"

namespace velmorrith::transcription::cloud_stream {
namespace {

using Kind = ActivityItem::Kind;
constexpr std::size_t kFrame = ActivityDetector::kFrame;

// One frame of a sine whose mean square is `dbfs` (a sine's mean square is a²/2).
std::vector<float> tone(float dbfs, std::size_t frames = 1) {
  const float amplitude = std::sqrt(2.0f * std::pow(10.0f, dbfs / 10.0f));
  std::vector<float> out(frames * kFrame);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 500.0 * static_cast<double>(i) / 16000.0));
  }
  return out;
}
std::vector<float> silence(std::size_t frames = 1) { return std::vector<float>(frames * kFrame, 0.0f); }

// A compact picture of items: "S", "E", or the audio item's sample count.
std::vector<std::string> shape(const std::vector<ActivityItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    switch (item.kind) {
      case Kind::Start: out.emplace_back("S"); break;
      case Kind::End: out.emplace_back("E"); break;
      case Kind::Audio: out.push_back(std::to_string(item.samples.size())); break;
    }
  }
  return out;
}

// Feeds frames one at a time; the items of each, by frame index.
struct Fed {
  std::vector<std::pair<std::size_t, std::vector<ActivityItem>>> steps;
  std::vector<float> audio_out;  // every audio sample that came out, in order
  std::vector<std::size_t> starts, ends;
};
void feed(ActivityDetector& d, const std::vector<float>& frames, Fed& fed, std::size_t base = 0) {
  for (std::size_t f = 0; f * kFrame < frames.size(); ++f) {
    auto items = d.step(std::span<const float>(frames).subspan(f * kFrame, kFrame));
    for (const auto& item : items) {
      if (item.kind == Kind::Start) fed.starts.push_back(base + f);
      if (item.kind == Kind::End) fed.ends.push_back(base + f);
      if (item.kind == Kind::Audio) fed.audio_out.insert(fed.audio_out.end(), item.samples.begin(), item.samples.end());
    }
    if (!items.empty()) fed.steps.emplace_back(base + f, std::move(items));
  }
}

TEST(ActivityDetector, DigitalSilenceNeverStartsAndEachFrameLeavesFifteenFramesLater) {
  ActivityDetector d;
  std::vector<float> input(40 * kFrame);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = i % 2 == 0 ? 0.0f : -0.0f;
  Fed fed;
  feed(d, input, fed);
  EXPECT_TRUE(fed.starts.empty());
  ASSERT_EQ(fed.steps.size(), 25u);
  EXPECT_EQ(fed.steps.front().first, 15u);  // the 16th frame pushes out the first
  for (const auto& [frame, items] : fed.steps) EXPECT_EQ(shape(items), std::vector<std::string>{"320"}) << frame;
  EXPECT_EQ(d.noise_floor(), -65.0f);
  EXPECT_EQ(d.held_frames(), 15u);
  EXPECT_FALSE(d.in_speech());
}

TEST(ActivityDetector, AToneStartsWithTheHeldBackFramesAndEndsWhenTheFloorCatchesUp) {
  // From the initial floor of -60: the threshold is -50, the floor then creeps 0.25 dB a frame,
  // so frames 0..79 of a tone just under -30 dBFS are speech and the 30th quiet frame after is
  // frame 109. (Just under, so no frame sits exactly on the threshold.)
  {
    ActivityDetector d;
    Fed fed;
    feed(d, tone(-30.1f, 200), fed);
    ASSERT_EQ(fed.starts, std::vector<std::size_t>{0});
    ASSERT_EQ(fed.ends, std::vector<std::size_t>{109});
    EXPECT_EQ(shape(fed.steps[0].second), (std::vector<std::string>{"S", "320"}));
  }
  // After silence the floor sits at -65 (threshold -55): 100 speech frames, end 30 later. The
  // first step of the tone sends the start, then the 15 held frames and the onset as one item.
  ActivityDetector d;
  Fed fed;
  const auto quiet = silence(20);
  feed(d, quiet, fed);
  const auto before = fed.audio_out.size();
  EXPECT_EQ(before, 5 * kFrame);
  std::vector<float> tone_and_tail = tone(-30.1f, 200);
  feed(d, tone_and_tail, fed, 20);
  ASSERT_EQ(fed.starts, std::vector<std::size_t>{20});
  ASSERT_EQ(fed.ends, std::vector<std::size_t>{20 + 129});
  const auto& first = *std::find_if(fed.steps.begin(), fed.steps.end(), [](const auto& s) { return s.first == 20; });
  EXPECT_EQ(shape(first.second), (std::vector<std::string>{"S", std::to_string(16 * kFrame)}));
  // Nothing reordered or lost: what came out is the input, in order (the rest still held).
  std::vector<float> all(quiet);
  all.insert(all.end(), tone_and_tail.begin(), tone_and_tail.end());
  auto rest = d.flush();
  for (const auto& item : rest) fed.audio_out.insert(fed.audio_out.end(), item.samples.begin(), item.samples.end());
  EXPECT_EQ(fed.audio_out, all);
}

TEST(ActivityDetector, LongSpeechIsCutAtOneThousandFramesAndGoesOnAtOnce) {
  // Loud and quiet frames in turn keep the floor low and never make 30 quiet frames in a row.
  std::vector<float> speech;
  for (int i = 0; i < 1251; ++i) {  // ends on a loud frame
    const auto f = i % 2 == 0 ? tone(-20.0f) : tone(-64.0f);
    speech.insert(speech.end(), f.begin(), f.end());
  }
  ActivityDetector d;
  Fed fed;
  feed(d, speech, fed);
  feed(d, silence(40), fed, 1251);
  // Onset at frame 0 (counters 0), cut when 1000 frames followed it, restarted on that frame,
  // then ended by the 30th silent frame.
  EXPECT_EQ(fed.starts, (std::vector<std::size_t>{0, 1000}));
  EXPECT_EQ(fed.ends, (std::vector<std::size_t>{1000, 1251 + 29}));
  const auto& cut = *std::find_if(fed.steps.begin(), fed.steps.end(), [](const auto& s) { return s.first == 1000; });
  EXPECT_EQ(shape(cut.second), (std::vector<std::string>{"320", "E", "S"}));
  EXPECT_FALSE(d.in_speech());
}

TEST(ActivityDetector, FramesSpanChunks) {
  ActivityDetector d;
  EXPECT_TRUE(d.step(std::vector<float>(500, 0.0f)).empty());
  EXPECT_EQ(d.pending_samples(), 180u);
  EXPECT_EQ(d.held_frames(), 1u);
  EXPECT_TRUE(d.step(std::vector<float>(140, 0.0f)).empty());
  EXPECT_EQ(d.pending_samples(), 0u);
  EXPECT_EQ(d.held_frames(), 2u);
  // Tiny chunks make frames just the same.
  for (int i = 0; i < 32; ++i) (void)d.step(std::vector<float>(10, 0.0f));
  EXPECT_EQ(d.held_frames(), 3u);
}

TEST(ActivityDetector, FlushSendsWhatIsHeldAndEndsAnActivity) {
  {
    ActivityDetector d;
    const auto onset = tone(-20.0f);
    ASSERT_EQ(shape(d.step(onset)), (std::vector<std::string>{"S", "320"}));
    const auto partial = tone(-20.0f);
    (void)d.step(std::span<const float>(partial).first(100));
    EXPECT_EQ(shape(d.flush()), (std::vector<std::string>{"100", "E"}));
    EXPECT_FALSE(d.in_speech());
    EXPECT_TRUE(d.flush().empty());
  }
  {
    ActivityDetector d;
    (void)d.step(silence(7));
    const auto items = d.flush();
    EXPECT_EQ(shape(items), (std::vector<std::string>{"2240"}));
    EXPECT_EQ(d.held_frames(), 0u);
  }
}

TEST(ActivityDetector, ResetSpeechLeavesHeldAudioAndFloor) {
  ActivityDetector d;
  (void)d.step(silence(3));
  (void)d.step(tone(-20.0f));
  ASSERT_TRUE(d.in_speech());
  (void)d.step(std::vector<float>(50, 0.0f));
  const float floor = d.noise_floor();
  d.reset_speech();
  EXPECT_FALSE(d.in_speech());
  EXPECT_EQ(d.pending_samples(), 50u);
  EXPECT_EQ(d.noise_floor(), floor);
  // No end is owed after a reset: a flush sends only the held samples.
  EXPECT_EQ(shape(d.flush()), (std::vector<std::string>{"50"}));
}

}  // namespace
}  // namespace velmorrith::transcription::cloud_stream
