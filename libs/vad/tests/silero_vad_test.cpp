/*
 * Feeds a streaming voice detector one 512-sample frame at a time and checks the probability it
 * returns, the errors it reports, and the context and state it carries between calls. The first
 * tests load small generated models whose answers can be predicted exactly, so one number shows
 * which sample reached the model first. The later ones run the published model over synthesized
 * speech, silence and noise, directly and after 48 kHz conditioning, and are skipped when it is
 * not installed. The runtime library must be committed before any model can load, which the base
 * fixture does for each test.
 */
#include "velmorrith/vad/silero_vad.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "velmorrith/audio-dsp/resampler.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/vad_testing/recordings.hpp"

namespace velmorrith::vad {
namespace {

namespace fs = std::filesystem;

fs::path test_model(const char* name) { return fs::path(VELMORRITH_VAD_TEST_MODEL_DIR) / (std::string(name) + ".onnx"); }

class Vad : public ::testing::Test {
 protected:
  // Runs before each test, so a test that resets the engine cannot leave a later fixture test
  // without a runtime.
  void SetUp() override {
    auto ok = ai_engine::commit_library(VELMORRITH_ORT_LIBRARY_PATH);
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }
  // Returns null after recording a failure, so callers assert on the pointer before using it.
  // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void.
  std::unique_ptr<SileroVad> load(const fs::path& path) {
    auto v = SileroVad::load(path);
    if (!v) ADD_FAILURE() << v.error().display();
    return v ? std::move(*v) : nullptr;
  }
};

// Each sample encodes its own position: ramp(1000) holds 1000 at index 0 and 1448 at index 448.
// Whole numbers this small are exact in a float, so the tests can compare with ==.
std::vector<float> ramp(float from) {
  std::vector<float> f(512);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = from + static_cast<float>(i);
  return f;
}

TEST_F(Vad, RefusesFramesOfOtherLengthsAndChangesNothing) {
  auto vad = load(test_model("voice"));
  ASSERT_TRUE(vad);
  // One accepted frame first makes context and state nonzero, so a refusal that cleared them would
  // be noticed as well as one that advanced them.
  ASSERT_TRUE(vad->process_frame(ramp(0.0f)).has_value());
  const auto state = vad->state();
  const auto context = vad->context();
  for (std::size_t n : {511u, 513u}) {
    auto bad = vad->process_frame(std::vector<float>(n, 1.0f));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "expected a 512-sample frame, got " + std::to_string(n));
    EXPECT_EQ(vad->state(), state);
    EXPECT_EQ(vad->context(), context);
  }
}

TEST_F(Vad, CarriesContextAndStateFromFrameToFrame) {
  auto vad = load(test_model("voice"));
  ASSERT_TRUE(vad);
  // The generated graph answers with its first input value and adds 1 to the state.
  auto first = vad->process_frame(ramp(1000.0f));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0.0f);  // the context starts as zeros
  auto second = vad->process_frame(ramp(5000.0f));
  ASSERT_TRUE(second.has_value());
  // 512 - 64 = 448 is the index where the carried tail begins, so ramp(1000) gives 1448. Without
  // the carried context the answer would be 5000.
  EXPECT_EQ(*second, 1000.0f + 448.0f);  // the previous frame's last 64 samples come first
  EXPECT_EQ(vad->context()[0], 5000.0f + 448.0f);
  // Two frames add 1 each to a state that began at zero. A state that was not fed back would still
  // be 1.
  EXPECT_TRUE(std::all_of(vad->state().begin(), vad->state().end(), [](float v) { return v == 2.0f; }));
}

TEST_F(Vad, ReportsEachMissingOrUnusableOutput) {
  struct Case {
    const char* model;
    const char* text;
  };
  // Each model breaks one output only, so the message tells which check caught it. In the last
  // case the tensor exists but has half the values needed.
  for (const Case c : {Case{"voice_no_output", "Silero VAD inference failed: model produced no 'output' tensor"},
                       Case{"voice_no_state", "Silero VAD inference failed: model produced no 'stateN' tensor"},
                       Case{"voice_empty_output", "Silero VAD inference failed: model's 'output' tensor was empty"},
                       Case{"voice_small_state",
                            "Silero VAD inference failed: model's 'stateN' tensor has 128 values, expected 256"}}) {
    SCOPED_TRACE(c.model);
    auto vad = load(test_model(c.model));
    ASSERT_TRUE(vad);
    auto got = vad->process_frame(ramp(3.0f));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.text);
    // The context still moved on; the state did not.
    EXPECT_EQ(vad->context()[0], 3.0f + 448.0f);
    // The failed call was the first one, so zeros mean nothing from the model's answer was stored,
    // not even the 128 values of the short tensor.
    EXPECT_TRUE(std::all_of(vad->state().begin(), vad->state().end(), [](float v) { return v == 0.0f; }));
  }
}

TEST_F(Vad, ModelTheRuntimeRefusesFailsToLoad) {
  const fs::path dir = fs::path(VELMORRITH_TEST_TMP) / "vad_refused";
  fs::create_directories(dir);
  const fs::path bad = dir / "silero_vad.onnx";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load reads it.
  std::ofstream(bad) << "not a model";
  auto v = SileroVad::load(bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, VadError::Kind::Load);
  // Only the prefix is compared, which leaves the rest of the message free to vary.
  EXPECT_TRUE(v.error().display().starts_with("could not load Silero VAD model: ")) << v.error().display();
}

// A plain TEST, because the fixture would commit the library first. The reset undoes a commit made
// by earlier tests in the same process, and the model is one that loads elsewhere, so the engine
// is the only cause left.
TEST(VadGate, LoadingBeforeTheRuntimeIsReadyFails) {
  ai_engine::reset_for_tests();
  auto v = SileroVad::load(test_model("voice"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(),
            "could not load Silero VAD model: on-device AI engine is not ready (local_ai_engine_not_ready)");
}

// ---- the published model

class RealVad : public Vad {
 protected:
  void SetUp() override {
    Vad::SetUp();
    if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the voice model is not installed (run scripts/install-deps.sh)";
  }
  // Each call loads a new model, so no state leaks from one recording into the next. A tail
  // shorter than a frame is dropped: 1300 samples give two results. A failed frame is stored as -1
  // so that result i still belongs to the samples from i * 512.
  std::vector<float> probabilities(std::span<const float> audio) {
    auto vad = load(VELMORRITH_SILERO_MODEL);
    std::vector<float> out;
    if (!vad) return out;
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
      auto p = vad->process_frame(audio.subspan(at, 512));
      EXPECT_TRUE(p.has_value());
      out.push_back(p.value_or(-1.0f));
    }
    return out;
  }
  // Share of the frames louder than -30 dBFS that score as speech.
  static double voiced_share(std::span<const float> audio, const std::vector<float>& p) {
    std::size_t voiced = 0, speech = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      double sq = 0.0;
      for (float x : audio.subspan(i * 512, 512)) sq += static_cast<double>(x) * x;
      if (std::sqrt(sq / 512.0) < 0.03) continue;
      ++voiced;
      if (p[i] >= 0.5f) ++speech;
    }
    return voiced == 0 ? 0.0 : static_cast<double>(speech) / static_cast<double>(voiced);
  }
  fs::path dir_ = fs::path(VELMORRITH_TEST_TMP) / "real_vad";
};

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";

TEST_F(RealVad, ScoresSpeechAboveAndSilenceAndNoiseBelowOneHalf) {
  auto zeros = probabilities(std::vector<float>(512 * 20, 0.0f));
  ASSERT_EQ(zeros.size(), 20u);
  for (float p : zeros) EXPECT_LT(p, 0.5f);
  for (float p : zeros) EXPECT_GE(p, 0.0f);

  auto speech = vad_testing::spoken(dir_, "sentence", kSentence, 16000, 1);
  ASSERT_TRUE(speech);
  auto sp = probabilities(speech->samples);
  EXPECT_GT(voiced_share(speech->samples, sp), 0.6);

  auto noise = vad_testing::white_noise(dir_, "noise", 3.0, 16000);
  ASSERT_TRUE(noise);
  for (float p : probabilities(noise->samples)) EXPECT_LT(p, 0.5f);
}

// 48 kHz stereo through the downmix, the voice processor and the conversion, 20 ms at a time.
std::vector<float> conditioned(const std::vector<float>& stereo48) {
  auto resampler = audio_dsp::Resampler::create(48000, 2);
  EXPECT_TRUE(resampler.has_value());
  std::vector<float> mono;
  if (!resampler) return mono;
  const std::size_t batch = 1920;
  for (std::size_t at = 0; at + batch <= stereo48.size(); at += batch) {
    auto out = resampler->process(std::span<const float>(stereo48).subspan(at, batch));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(out.has_value()) << out.error().display();
    if (out) mono.insert(mono.end(), out->begin(), out->end());
  }
  return mono;
}

TEST_F(RealVad, StillHearsSpeechAfterTheWholeConditioningStage) {
  auto speech = vad_testing::spoken(dir_, "sentence48", kSentence, 48000, 2, 0.5, 0.5);
  ASSERT_TRUE(speech);
  const auto mono = conditioned(speech->samples);
  auto sp = probabilities(mono);
  // Loudness is measured on the conditioned signal, not the 48 kHz source, because the frame
  // indices of sp refer to mono.
  EXPECT_GT(voiced_share(mono, sp), 0.6);
  // The padding before the speech stays below one half.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_LT(sp[i], 0.5f) << i;

  auto noise = vad_testing::white_noise(dir_, "noise48", 3.0, 48000);
  ASSERT_TRUE(noise);
  std::vector<float> stereo;
  // Writes each mono sample to both channels, giving the interleaved stereo that conditioned()
  // expects.
  for (float x : noise->samples) stereo.insert(stereo.end(), {x, x});
  for (float p : probabilities(conditioned(stereo))) EXPECT_LT(p, 0.5f);
}

}  // namespace
}  // namespace velmorrith::vad
