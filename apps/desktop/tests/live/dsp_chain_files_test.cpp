// The conditioning thread end to end: a spoken WAV file played by the files backend through a
// real capture, the real converter and voice model, into a recording session.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "live/dsp_chain.hpp"
#include "velmorrith/audio-capture/capture_stream.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/audio.hpp"
#include "velmorrith/vad_testing/recordings.hpp"

namespace velmorrith::desktop::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transcription::endpoint::Endpointer;

// Keeps only the stamp and length of each push, which is enough to tell pre-roll from speech
// without holding the audio.
class RecordingSession final : public transcription::TranscriptionSession {
 public:
  transcription::Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    pushes.emplace_back(t_us, samples.size());
    return {};
  }
  transcription::Status configure(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::SharedEvents events() override { return nullptr; }
  transcription::Result<transcription::SessionTotals> close() override { return transcription::SessionTotals{}; }
  double audio_seconds() override { return 0.0; }
  std::vector<std::pair<std::int64_t, std::size_t>> pushes;  // (t_us, samples)
};

TEST(DspChainFiles, SpeechReachesTheSessionWithItsPreRollAndTheSilenceBeforeItDoesNot) {
  // A machine without the model skips rather than fails, so a green run does not by itself prove
  // that this path was exercised.
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the voice model is not installed (run scripts/install-deps.sh)";
  ASSERT_TRUE(ai_engine::commit_library(VELMORRITH_ORT_LIBRARY_PATH).has_value());
  const fs::path dir = fs::path(VELMORRITH_TEST_TMP) / "dsp_chain_files";
  constexpr double kLead = 1.5;  // seconds of silence before the speech
  auto wav = vad_testing::spoken(dir, "speech48", "Hello, this is a test of the conditioning chain.", 48000, 2, kLead, 0.8);
  ASSERT_TRUE(wav);
  // The sample count covers both interleaved channels, so it is halved before dividing by the
  // rate: 480,000 samples are 240,000 frames, or 5 seconds.
  const double seconds = static_cast<double>(wav->samples.size()) / 2.0 / 48000.0;

  auto voice = vad::SileroVad::load(VELMORRITH_SILERO_MODEL);
  ASSERT_TRUE(voice.has_value()) << voice.error().display();

  audio_capture::CaptureContext ctx{platform::audio::file_host({wav->path, std::nullopt}),
                                    support::system_clock()};
  audio_capture::RawClaims claims;
  claims.capture = {true, false};
  claims.exp = 1;

  DspChain chain;
  chain.source = AudioSource::Mic;
  chain.voice = std::move(*voice);
  chain.clock = support::system_clock();
  // The base is taken before the capture starts, so the times checked below include the silent
  // lead-in.
  chain.base = chain.clock->monotonic_now();
  auto stream = audio_capture::start_capture(ctx, AudioSource::Mic, 480'000, claims);
  ASSERT_TRUE(stream.has_value());
  chain.capture = CaptureFeed{stream->ring(), stream->jitter(), stream->sample_rate_slot(), stream->channels_slot()};
  // The chain is moved into its thread further down, so the handles the test needs afterwards
  // (statistics, stop flag, spans, session) are copied out while it is being filled in.
  auto stats = chain.statistics = std::make_shared<BridgeStatistics>();
  auto stop = chain.stop = std::make_shared<std::atomic<bool>>(false);
  chain.paused = std::make_shared<std::atomic<bool>>(false);
  chain.last_voice = std::make_shared<LastVoiceClock>(chain.base);
  auto spans = chain.spans = std::make_shared<SpeechSpans>();
  chain.endpointer = std::make_shared<SharedEndpointer>("endpointer lock", Endpointer(400'000, 700'000, 45'000'000));
  auto owned = std::make_unique<RecordingSession>();
  // The session object belongs to the shared session. This raw pointer stays valid only because
  // the local `session` handle outlives the chain.
  auto* recording = owned.get();
  auto session = chain.session = std::make_shared<SharedSession>("session lock", std::move(owned));

  auto spawned = spawn_dsp_chain(std::move(chain));
  ASSERT_TRUE(spawned) << spawned.error().message;
  auto thread = std::move(*spawned);
  // Playback runs in real time, so the wait allows the file's own length plus ten seconds; a
  // stalled playback then ends in the assertion below instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10.0);
  const std::uint64_t total = wav->samples.size();
  while (stream->ring()->write_count() < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // A full write count says only that the samples reached the ring. The chain still needs a few
  // passes to drain them before it is told to stop.
  std::this_thread::sleep_for(200ms);  // the last batch
  stop->store(true);
  // Joining comes before any look at the recorded pushes, which the chain's thread appends to
  // without a lock of their own in the recorder.
  thread.join();
  stream->stop();
  ASSERT_GE(stream->ring()->write_count(), total) << "the file did not play through";

  auto span = spans->take(AudioSource::Mic);
  ASSERT_TRUE(span) << "no speech frame was heard";
  auto guard = session->lock();
  ASSERT_TRUE(guard.has_value());
  const auto& pushes = recording->pushes;
  ASSERT_FALSE(pushes.empty());
  // The speech starts after the lead-in and lasts about as long as the sentence.
  EXPECT_GE(span->first, 1'200'000);
  // With 1.5 seconds of lead-in, the accepted window of 1.2 to 2.2 seconds leaves room for the
  // start of playback and for the model to recognise the first word.
  EXPECT_LE(span->first, 2'200'000);
  EXPECT_GE(span->second - span->first, 1'000'000);
  // The session got the pre-roll before the first speech frame, but not the silence before it.
  EXPECT_LT(pushes.front().first, span->first);
  // Half a second of pre-roll plus 200 ms of slack for batch timing. A push older than that would
  // mean the lead-in silence was sent too.
  EXPECT_GE(pushes.front().first, span->first - 700'000);
  // What went out before the first speech frame's batch is the pre-roll: at most half a second.
  std::size_t before_speech = 0;
  // The comparison is strict because the batch holding the first speech frame carries the same
  // stamp as the start of the span, and that batch is not pre-roll.
  for (const auto& p : pushes) {
    if (p.first < span->first) before_speech += p.second;
  }
  EXPECT_GT(before_speech, 0u);
  EXPECT_LE(before_speech, transcription::pre_roll::PreRoll::CAPACITY_SAMPLES);
  // A frame is 512 samples at 16 kHz, or 32 ms, so more than 100 frames means over 3.2 seconds
  // were scored, silence included.
  EXPECT_GT(stats->frames_processed.load(), 100u);
  EXPECT_GT(stats->speech_us.load(), 500'000u);
  // The gate counters are added when the chain ends, so this holds only after the join and fails
  // if they are added twice or not at all.
  EXPECT_EQ(stats->gate_frames.load(), stats->frames_processed.load());
}

}  // namespace
}  // namespace velmorrith::desktop::live
