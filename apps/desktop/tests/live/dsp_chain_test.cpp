/*
 * Drives the conditioning chain one pass at a time on a hand-moved clock, with a scripted voice
 * model, a pass-through converter and a session that records its pushes. A harness fills in the
 * chain and keeps shared handles to its parts; each test moves the chain into a runner, feeds
 * batches through the ring and then reads the counters, spans and pushes through those handles.
 * The harness has to outlive the runner, because the converter factory points back into it. One
 * test runs the real thread instead and steps it through the clock, and the last checks the
 * pre-roll gate by itself.
 */
#include "live/dsp_chain.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/diag.hpp"

namespace velmorrith::desktop::live {
namespace {

using namespace std::chrono_literals;
using transcription::endpoint::Endpointer;

// Records every push; can be told to refuse them.
class RecordingSession final : public transcription::TranscriptionSession {
 public:
  struct Push {
    AudioSource source;
    std::vector<float> samples;
    std::int64_t t_us;
  };
  transcription::Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    // A refused chunk is not recorded, so `pushes` holds exactly what the session accepted.
    if (refuse) return std::unexpected(transcription::TranscriptionError::closed());
    pushes.push_back(Push{source, {samples.begin(), samples.end()}, t_us});
    return {};
  }
  transcription::Status configure(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::SharedEvents events() override { return nullptr; }
  transcription::Result<transcription::SessionTotals> close() override { return transcription::SessionTotals{}; }
  double audio_seconds() override { return 0.0; }

  std::vector<Push> pushes;
  bool refuse = false;
};

// Probabilities scripted by the test, one per frame (0.0 once the script runs out).
struct Script {
  // Shared with the harness, so a test can load probabilities after the model has been moved into
  // the runner.
  std::deque<float> probabilities;
  std::size_t frames = 0;
  bool fail = false;
  bool throws = false;  // the model's library throws out of its frame step, as a runtime may
};
class ScriptedVoice final : public vad::VoiceModel {
 public:
  explicit ScriptedVoice(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  std::expected<float, vad::VadError> process_frame(std::span<const float> frame) override {
    // The model accepts only whole frames of 512 samples. A chain that passed on a partial frame
    // would get an error here, not a score.
    if (frame.size() != 512) return std::unexpected(vad::VadError::frame_size(512, frame.size()));
    // Counted before the failure switches, so a frame that fails or throws still counts as offered
    // to the model.
    ++script_->frames;
    if (script_->fail) return std::unexpected(vad::VadError::inference("scripted failure"));
    if (script_->throws) throw std::runtime_error("voice graph broken");
    // An exhausted script scores as silence, so tests that set no probabilities never start speech
    // through the model.
    if (script_->probabilities.empty()) return 0.0f;
    const float p = script_->probabilities.front();
    script_->probabilities.pop_front();
    return p;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Hands the drained samples on unchanged (the tests feed 16 kHz mono), or fails.
struct PassThrough final : Conditioner {
  explicit PassThrough(bool f) : fail(f) {}
  std::expected<std::vector<float>, audio_dsp::DspError> process(std::span<const float> in) override {
    if (fail) return std::unexpected(audio_dsp::DspError::resample("scripted failure"));
    return std::vector<float>(in.begin(), in.end());
  }
  bool fail;
};

// Members with initialisers exist before the constructor body runs, so the body can wire them into
// the chain; the ring and jitter meter depend on its arguments and are made there. The converter
// factory captures `this`, so a harness must stay where it was built.
struct Harness {
  Harness(AudioSource source = AudioSource::Mic, std::uint32_t rate = 16000, std::uint16_t channels = 1,
          std::uint64_t ring_capacity = 96'000) {
    ring = std::make_shared<audio_capture::RingBuffer>(ring_capacity);
    // The meter expects a callback every 10,000 µs and measures the deviation from that: a 13 ms
    // gap gives 3,000 µs.
    jitter = std::make_shared<audio_capture::Jitter>(clock, 10'000);
    rate_slot->store(rate);
    channel_slot->store(channels);
    chain.source = source;
    chain.voice = std::make_unique<ScriptedVoice>(script);
    chain.clock = clock;
    chain.base = clock->monotonic_now();
    chain.capture = CaptureFeed{ring, jitter, rate_slot, channel_slot};
    chain.statistics = stats;
    chain.stop = stop;
    chain.paused = paused;
    chain.last_voice = std::make_shared<LastVoiceClock>(chain.base);
    chain.spans = spans;
    chain.endpointer = endpointer;
    auto owned = std::make_unique<RecordingSession>();
    // Taken before ownership passes to the shared session. It is usable only while the chain, or
    // the runner it was moved into, is alive.
    recording = owned.get();
    chain.session = std::make_shared<SharedSession>("session lock", std::move(owned));
    // The failure flag is read when a converter is built, not when the harness is, so a test can
    // set it at any time before the first pass. Each request is logged in `built` to show when a
    // rebuild happens.
    chain.conditioner = [this](std::uint32_t r, std::uint16_t c)
        -> std::expected<std::unique_ptr<Conditioner>, audio_dsp::DspError> {
      built.emplace_back(r, c);
      return std::make_unique<PassThrough>(fail_conditioner);
    };
  }
  // Writes `samples`, moves the clock on 20 ms and runs one pass.
  void batch(DspChainRunner& runner, const std::vector<float>& samples) {
    // The clock moves after the write and before the pass, so a batch is stamped with the time it
    // is drained: the first one in a test gets 20,000 µs.
    ring->write(samples);
    clock->advance(20ms);
    runner.pass();
  }
  // Tests call this after the chain has been moved away, so it relies on `base` keeping its value
  // through the move.
  std::int64_t now_us() const { return session_clock_us(chain.base, clock->monotonic_now()); }
  // The lock lives only for this expression. Holding it across a pass would block the chain, which
  // needs the same endpointer.
  bool in_speech() { return (*endpointer->lock())->speech_in_progress(); }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<audio_capture::RingBuffer> ring;
  std::shared_ptr<audio_capture::Jitter> jitter;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_slot = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint16_t>> channel_slot = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<BridgeStatistics> stats = std::make_shared<BridgeStatistics>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SpeechSpans> spans = std::make_shared<SpeechSpans>();
  std::shared_ptr<SharedEndpointer> endpointer =
      std::make_shared<SharedEndpointer>("endpointer lock", Endpointer(400'000, 700'000, 45'000'000));
  RecordingSession* recording = nullptr;
  bool fail_conditioner = false;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> built;
  DspChain chain;
};

// The default level is quiet but well above the signal threshold of 0.0001, so these samples count
// as a live microphone without being speech.
std::vector<float> filled(std::size_t n, float v = 0.01f) { return std::vector<float>(n, v); }

TEST(DspChain, CarriesTheRemainderOfAFrameToTheNextBatch) {
  Harness h;
  DspChainRunner runner(std::move(h.chain));
  h.batch(runner, filled(700));
  EXPECT_EQ(h.script->frames, 1u);
  // 700 samples make one frame of 512 and leave 188. The next 400 bring that to 588, which is a
  // second frame with 76 left over.
  EXPECT_EQ(runner.pending(), 188u);
  h.batch(runner, filled(400));
  EXPECT_EQ(h.script->frames, 2u);
  EXPECT_EQ(runner.pending(), 76u);
  EXPECT_EQ(h.stats->frames_processed.load(), 2u);
}

TEST(DspChain, HoldsAudioInThePreRollUntilSpeechThenSendsItOldestFirst) {
  Harness h;
  DspChainRunner runner(std::move(h.chain));
  std::vector<std::int64_t> batch_times;
  // Each batch gets its own sample value and is exactly two frames, so a chunk can be traced to
  // its batch and no remainder blurs the counts.
  for (int i = 0; i < 20; ++i) {
    std::vector<float> b(1024, static_cast<float>(i + 1) / 100.0f);
    h.batch(runner, b);
    batch_times.push_back(h.now_us());
  }
  EXPECT_TRUE(h.recording->pushes.empty());
  // 20 batches are 20,480 samples, but the pre-roll keeps only the newest 8,000, half a second at
  // 16 kHz.
  EXPECT_EQ(runner.pre_roll().total_samples(), 8000u);

  // Two frames of this batch; the second is speech.
  h.script->probabilities = {0.1f, 0.9f};
  h.batch(runner, std::vector<float>(1024, 0.5f));
  const std::int64_t t = h.now_us();
  const auto& pushes = h.recording->pushes;
  ASSERT_GE(pushes.size(), 2u);
  std::size_t total = 0;
  for (const auto& p : pushes) total += p.samples.size();
  // The whole batch goes out although only its second frame is speech: the gate decides per batch,
  // after its frames have been scored.
  EXPECT_EQ(total, 8000u + 1024u);
  // Oldest first, each whole chunk stamped with its own batch's time; the newest is this batch.
  for (std::size_t i = 1; i + 1 < pushes.size(); ++i) {
    // 8,000 samples are seven whole batches and 832 samples of an eighth, so with the current
    // batch there are nine pushes. Push 1 then maps to index 20 - 8 + 1 = 13, the fourteenth
    // batch. Push 0 is left out because it is a trimmed chunk.
    EXPECT_EQ(pushes[i].t_us, batch_times[batch_times.size() - (pushes.size() - 1) + i]);
    EXPECT_LT(pushes[i - 1].t_us, pushes[i].t_us);
  }
  EXPECT_EQ(pushes.back().t_us, t);
  EXPECT_EQ(pushes.back().samples.front(), 0.5f);
  EXPECT_EQ(pushes.front().samples.front(), 0.13f);  // what is left of the oldest batch kept
  // 9,024 samples at 16 kHz are 564,000 µs, so pre-roll is billed like any other audio that was
  // sent.
  EXPECT_EQ(h.stats->audio_sent_us.load(), 0u + (8000 + 1024) * 1'000'000ull / 16'000);

  // Speech marks everything a speech frame should.
  EXPECT_TRUE(h.in_speech());
  // One speech frame is 512 samples, or 32,000 µs; the silent frame in the same batch adds
  // nothing.
  EXPECT_EQ(h.stats->speech_us.load(), 32'000u);
  EXPECT_EQ(h.stats->mic_speech_us.load(), 32'000u);
  EXPECT_EQ(h.stats->level(AudioSource::Mic).speech_us.load(), 32'000u);
  EXPECT_EQ(runner.chain().last_voice->last_voice_us.load(), t);
  // Frames take the time of their batch, so a single speech frame gives a span that starts and
  // ends at the same moment.
  EXPECT_EQ(h.spans->take(AudioSource::Mic), (std::pair<std::int64_t, std::int64_t>(t, t)));

  // While speech is in progress every batch goes straight out.
  h.batch(runner, filled(300));
  // 300 samples are less than a frame and still go out at once: sending follows batches, and only
  // scoring waits for whole frames.
  EXPECT_EQ(h.recording->pushes.back().samples.size(), 300u);
  EXPECT_EQ(runner.pre_roll().total_samples(), 0u);
}

TEST(DspChain, AFrameOfExactlyHalfIsSpeech) {
  struct Case {
    float p;
    bool speech;
  };
  // The second value is the largest float below 0.5, which pins the threshold as inclusive with no
  // gap for a rounding error to hide in.
  for (const Case c : {Case{0.5f, true}, Case{std::nextafter(0.5f, 0.0f), false}}) {
    Harness h;
    DspChainRunner runner(std::move(h.chain));
    h.script->probabilities = {c.p};
    h.batch(runner, filled(512));
    EXPECT_EQ(h.stats->speech_us.load(), c.speech ? 32'000u : 0u) << c.p;
    EXPECT_EQ(h.in_speech(), c.speech) << c.p;
    EXPECT_EQ(h.recording->pushes.size(), c.speech ? 1u : 0u) << c.p;
  }
}

TEST(DspChain, BillsOnlyAudioTheSessionTook) {
  Harness h;
  DspChainRunner runner(std::move(h.chain));
  h.script->probabilities = {0.9f};
  h.batch(runner, filled(512));
  ASSERT_EQ(h.recording->pushes.size(), 1u);
  EXPECT_EQ(h.stats->audio_sent_us.load(), 32'000u);
  // Every tier gone: the session refuses each chunk and nothing more is billed; the refusal is
  // reported once for the run of refused chunks, not once per chunk.
  support::set_diagnostics_override(true);
  // Starts refusing and returns what ten batches print. The result is compared as a whole, so a
  // repeated or unrelated line fails the test too.
  auto refused_run = [&] {
    h.recording->refuse = true;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) h.batch(runner, filled(512));
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(refused_run(), "[TB-07] Mic session already closed\n");
  // Speech must still be in progress, or the chunks would have been held in the pre-roll and the
  // session never asked.
  EXPECT_TRUE(h.in_speech());
  EXPECT_EQ(h.stats->audio_sent_us.load(), 32'000u);
  h.recording->refuse = false;
  h.batch(runner, filled(512));
  // 32,000 µs before the refusals and 32,000 µs after them; the ten refused chunks are neither
  // billed nor sent again later.
  EXPECT_EQ(h.stats->audio_sent_us.load(), 64'000u);
  // A push that succeeded in between makes a later refusal news again.
  EXPECT_EQ(refused_run(), "[TB-07] Mic session already closed\n");
  // The override outlives the test, so it is cleared for the ones that follow.
  support::set_diagnostics_override(std::nullopt);
}

TEST(DspChain, PausedKeepsLevelsMovingButSendsAndScoresNothing) {
  Harness h;
  {
    // Marks speech as under way, so an empty push list while paused is due to the pause and not to
    // the pre-roll gate. The inner scope frees the lock before the runner needs it.
    auto ep = h.endpointer->lock();
    (*ep)->note_voice(0);
  }
  DspChainRunner runner(std::move(h.chain));
  h.paused->store(true);
  h.batch(runner, filled(1024, 0.25f));
  const auto& level = h.stats->level(AudioSource::Mic);
  EXPECT_FLOAT_EQ(level.peak.load(), 0.25f);
  EXPECT_EQ(level.last_signal_us.load(), h.now_us());
  EXPECT_EQ(h.stats->frames_processed.load(), 0u);
  EXPECT_EQ(h.stats->audio_sent_us.load(), 0u);
  EXPECT_TRUE(h.recording->pushes.empty());

  h.paused->store(false);
  h.batch(runner, filled(1024, 0.25f));
  // Only the second batch's two frames were scored. Had the paused samples been kept for later,
  // there would be four.
  EXPECT_EQ(h.stats->frames_processed.load(), 2u);
  // The single push shows that paused audio is dropped and not delivered on resume.
  EXPECT_EQ(h.recording->pushes.size(), 1u);
}

TEST(DspChain, MeasuresLevelsOverEverySample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> samples;
    float level_db;
    float peak;
    std::uint64_t clipped;
    bool signal;
  };
  // The level is the root mean square over all samples in decibels, with -100 for pure silence.
  // Non-finite samples count as 0 but stay in the divisor: one 0.5 among four gives sqrt(0.25 / 4)
  // = 0.25, about -12 dB. Clipping starts at a magnitude of 0.99 and a signal at a peak of 0.0001,
  // both inclusive.
  const std::vector<Case> cases = {
      {"all zeros", filled(480, 0.0f), -100.0f, 0.0f, 0, false},
      {"NaN and infinity count as 0", {nan, inf, -inf, 0.5f}, static_cast<float>(20.0 * std::log10(std::sqrt(0.25 / 4.0))),
       0.5f, 0, true},
      {"0.99 is clipped", {0.99f, -0.99f, 0.9899f, 0.0f}, static_cast<float>(20.0 * std::log10(std::sqrt((0.99 * 0.99 * 2 + 0.9899 * 0.9899) / 4.0))),
       0.99f, 2, true},
      {"peak of 0.0001 is a signal", {0.0001f, 0.0f}, static_cast<float>(20.0 * std::log10(std::sqrt(0.0001 * 0.0001 / 2.0))),
       0.0001f, 0, true},
      {"just below 0.0001 is not", {0.0000999f, 0.0f}, static_cast<float>(20.0 * std::log10(std::sqrt(0.0000999 * 0.0000999 / 2.0))),
       0.0000999f, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    DspChainRunner runner(std::move(h.chain));
    h.batch(runner, c.samples);
    const auto& level = h.stats->level(AudioSource::Mic);
    EXPECT_NEAR(level.level_db.load(), c.level_db, 0.01f);
    EXPECT_FLOAT_EQ(level.peak.load(), c.peak);
    EXPECT_EQ(level.clipped_samples.load(), c.clipped);
    // -1 means no signal has been heard yet. A quiet batch must not touch the time, while a batch
    // with signal sets it to its own stamp.
    EXPECT_EQ(level.last_signal_us.load(), c.signal ? h.now_us() : -1);
    // The runner is built before the clock moves, so listening counts from 0 and not from the
    // first pass at 20,000 µs.
    EXPECT_EQ(level.listening_since_us.load(), 0);
    EXPECT_TRUE(level.started.load());
  }
}

TEST(DspChain, LoopbackSignalNeedsMoreThanDigitalSilence) {
  // The limit is exclusive and applies to the magnitude: 0.000001 of either sign still counts as
  // silence, 0.000002 does not.
  for (const auto& [value, seen] : {std::pair(0.000001f, false), std::pair(-0.000001f, false), std::pair(0.000002f, true)}) {
    Harness h(AudioSource::Loopback);
    DspChainRunner runner(std::move(h.chain));
    std::vector<float> b(512, 0.0f);
    // A single sample is enough; the peak decides, not the average over the batch.
    b[100] = value;
    h.batch(runner, b);
    EXPECT_EQ(h.stats->loopback_signal_seen.load(), seen) << value;
    EXPECT_EQ(h.stats->mic_speech_us.load(), 0u);
  }
  // A loud microphone must not set the loopback flag, which speaks for the other source only.
  Harness mic(AudioSource::Mic);
  DspChainRunner runner(std::move(mic.chain));
  mic.batch(runner, filled(512, 0.5f));
  EXPECT_FALSE(mic.stats->loopback_signal_seen.load());
}

TEST(DspChain, EndCountersCountLostAudioPerFrameOfChannels) {
  Harness h(AudioSource::Mic, 48000, 2, 1000);
  h.ring->write(filled(10));  // lost before the chain: not counted
  h.ring->write(filled(2000));
  // The runner remembers the ring's drop count when it is built, so the test takes its own reading
  // at the same point.
  const std::uint64_t dropped_before = h.ring->dropped();
  DspChainRunner runner(std::move(h.chain));
  // Nothing has drained the full ring, so all 9,600 samples count as lost. With two channels that
  // is 4,800 frames, the unit the statistic uses.
  h.ring->write(filled(9600));
  ASSERT_EQ(h.ring->dropped() - dropped_before, 9600u);
  // The first callback has nothing to be compared with, so two callbacks give one measurement.
  h.jitter->record_callback();
  h.clock->advance(13ms);
  h.jitter->record_callback();
  // No pass has run: the drop and jitter totals come from the finishing step alone.
  runner.finish();
  EXPECT_EQ(h.stats->dropped_audio_frames.load(), 4800u);
  EXPECT_EQ(h.stats->jitter_max_us.load(), 3000u);
  EXPECT_EQ(h.stats->jitter_count.load(), 1u);
}

TEST(DspChain, FirstDrainTakesWhatTheRingHeldStampedWithItsBatchTime) {
  Harness h;
  h.ring->write(filled(3000, 0.2f));  // captured before the chain started
  {
    // With speech already under way the drained audio goes straight to the session, where its size
    // and stamp can be checked.
    auto ep = h.endpointer->lock();
    (*ep)->note_voice(0);
  }
  DspChainRunner runner(std::move(h.chain));
  h.clock->advance(20ms);
  runner.pass();
  ASSERT_EQ(h.recording->pushes.size(), 1u);
  // The chunk is not cut into frames: 3,000 samples are five frames and 440 over, yet they arrive
  // as one push.
  EXPECT_EQ(h.recording->pushes[0].samples.size(), 3000u);
  EXPECT_EQ(h.recording->pushes[0].t_us, 20'000);
}

TEST(DspChain, WaitsForTheFormatAndRebuildsTheConverterWhenItChanges) {
  Harness h(AudioSource::Mic, 0, 0);
  DspChainRunner runner(std::move(h.chain));
  // A rate and channel count of 0 mean the format is not known yet. The samples have to stay in
  // the ring, since there is no converter to give them to.
  h.batch(runner, filled(600));
  EXPECT_EQ(h.stats->level(AudioSource::Mic).peak.load(), 0.0f);  // not even drained
  EXPECT_TRUE(h.built.empty());

  h.rate_slot->store(16000);
  h.channel_slot->store(1);
  h.batch(runner, filled(100));
  EXPECT_EQ(h.script->frames, 1u);  // the 600 waiting samples and the new 100
  EXPECT_EQ(h.built.size(), 1u);
  h.batch(runner, filled(100));
  // An unchanged format keeps the converter; building a new one for each batch would throw away
  // whatever state it carries between batches.
  EXPECT_EQ(h.built.size(), 1u);

  h.rate_slot->store(48000);
  h.channel_slot->store(2);
  h.batch(runner, filled(100));
  ASSERT_EQ(h.built.size(), 2u);
  // The pass-through ignores the format, so the logged arguments are the evidence that the new
  // converter was asked for with the new values.
  EXPECT_EQ(h.built.back(), (std::pair<std::uint32_t, std::uint16_t>(48000, 2)));
}

TEST(DspChain, ReportsFailuresOnlyWithDiagnosticsOn) {
  struct Case {
    const char* tag;
    // Runs before the chain is moved into the runner, but also works through shared state that the
    // runner reads later.
    std::function<void(Harness&)> arrange;
  };
  const std::vector<Case> cases = {
      {"[TB-05] Mic resample error: scripted failure", [](Harness& h) { h.fail_conditioner = true; }},
      {"[TB-06] Mic Silero VAD inference failed: scripted failure", [](Harness& h) { h.script->fail = true; }},
      // A throw out of the frame step is that frame's error: the chain goes on.
      {"[TB-06] Mic Silero VAD inference failed: voice graph broken", [](Harness& h) { h.script->throws = true; }},
      {"[TB-07] Mic session already closed",
       [](Harness& h) {
         h.recording->refuse = true;
         // Without speech in progress the batch would wait in the pre-roll and the refusing
         // session would never be called.
         auto ep = h.endpointer->lock();
         (*ep)->note_voice(0);
       }},
  };
  for (const auto& c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.tag) + (on ? " on" : " off"));
      support::set_diagnostics_override(on);
      Harness h;
      c.arrange(h);
      DspChainRunner runner(std::move(h.chain));
      ::testing::internal::CaptureStderr();
      // 600 samples hold one whole frame, so the model is called once and each arranged failure
      // gets its chance to occur.
      h.batch(runner, filled(600));
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (on) {
        EXPECT_NE(err.find(c.tag), std::string::npos) << err;
      } else {
        // With diagnostics off nothing at all may be printed, not merely the expected tag.
        EXPECT_EQ(err, "");
      }
    }
  }
  support::set_diagnostics_override(std::nullopt);
}

TEST(DspChain, ThreadEndsOnStopAndAddsItsEndCountersOnce) {
  Harness h;
  // Counted before the thread exists, so the same number after the join shows that none was left
  // behind.
  const std::size_t threads_before = egress_testing::thread_count();
  auto spawned = spawn_dsp_chain(std::move(h.chain));
  ASSERT_TRUE(spawned) << spawned.error().message;
  auto thread = std::move(*spawned);
  // Waits until the thread sleeps on the manual clock. Advancing earlier could move the time
  // before it had begun to wait, and its first pass would then be out of step.
  ASSERT_TRUE(h.clock->wait_for_blocked(1));
  h.ring->write(filled(1100));
  h.clock->advance(20ms);
  // The pass runs on the other thread in real time, so this polls for up to five seconds rather
  // than assuming that it is done.
  for (int i = 0; i < 500 && h.stats->frames_processed.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.stats->frames_processed.load(), 2u);
  ASSERT_TRUE(h.clock->wait_for_blocked(1));
  // The flag is set while the thread sleeps, and the clock then wakes it to notice. In the other
  // order it could go back to sleep on a clock that nobody moves.
  h.stop->store(true);
  h.clock->advance(20ms);
  thread.join();
  // A joined thread may still be listed by the kernel for a moment; one never joined stays.
  for (int i = 0; i < 300 && egress_testing::thread_count() != threads_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(egress_testing::thread_count(), threads_before);
  // The end counters cover the two frames of the 1,100 samples. Both scored 0.0 and so were
  // rejected; adding them twice would show 4.
  EXPECT_EQ(h.stats->gate_frames.load(), 2u);
  EXPECT_EQ(h.stats->gate_rejected.load(), 2u);
}

TEST(PreRollGate, KeepsBeforeSpeechAndReleasesInOrderAfter) {
  PreRoll pre;
  EXPECT_TRUE(pre_roll_gate(false, pre, {1.0f, 2.0f}, 10).empty());
  EXPECT_TRUE(pre_roll_gate(false, pre, {3.0f}, 20).empty());
  // Opening the gate returns the held chunks first, with their own times, and then the current
  // one, so the session sees rising stamps 10, 20, 30. The pre-roll is left empty, and nothing can
  // be sent twice.
  auto out = pre_roll_gate(true, pre, {4.0f}, 30);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (PreRollChunk{{1.0f, 2.0f}, 10}));
  EXPECT_EQ(out[1], (PreRollChunk{{3.0f}, 20}));
  EXPECT_EQ(out[2], (PreRollChunk{{4.0f}, 30}));
  EXPECT_EQ(pre.total_samples(), 0u);
}

}  // namespace
}  // namespace velmorrith::desktop::live
