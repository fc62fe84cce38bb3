#pragma once
// The conditioning thread of one captured source in a live session. Every 20 ms it drains the
// source's ring, measures levels, converts the audio to 16 kHz mono, scores each 512-sample frame
// for voice, records speech for the statistics, the speech spans, the last-voice clock and the
// shared endpointer, and hands the audio to the session through the pre-roll gate: before speech
// the audio waits in a half-second pre-roll; once the endpointer marks speech in progress, the
// pre-roll and every new batch go to the session.
//
// Format: the converter is built from the capture's rate and channel slots. While either slot is
// still 0 (the device has not opened yet) the chain leaves the audio in the ring for a later
// pass. When a reopening publishes another format, the converter is rebuilt for it and the audio
// it held back (under 10 ms plus one 480-sample chunk) is dropped.
//
// Detector: a chain may start without its voice model (its download still going on). Until the
// model comes, every frame counts as speech, so all the audio reaches the session; the chain
// asks `voice_when_ready` about once a second, and once it answers a model that model judges
// the frames from then on.
//
// Locks: the endpointer and the session are shared with the other source's chain and are never
// held together; the spans lock is taken for a few assignments. A poisoned lock ends the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "live/speech_spans.hpp"
#include "live/transcript_bridge.hpp"
#include "velmorrith/audio-capture/jitter.hpp"
#include "velmorrith/audio-capture/ring_buffer.hpp"
#include "velmorrith/audio-dsp/resampler.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/transcription/pre_roll.hpp"
#include "velmorrith/vad/silero_vad.hpp"
#include "velmorrith/vad/speech_gate.hpp"

namespace velmorrith::desktop::live {

using transcription::pre_roll::PreRoll;
using transcription::pre_roll::PreRollChunk;

// What the chain reads of its source's capture; every handle stays valid across reopenings.
struct CaptureFeed {
  std::shared_ptr<audio_capture::RingBuffer> ring;
  std::shared_ptr<audio_capture::Jitter> jitter;
  std::shared_ptr<const std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<const std::atomic<std::uint16_t>> channels;
};

// The conversion stage: interleaved device audio in, 16 kHz mono out.
class Conditioner {
 public:
  virtual ~Conditioner() = default;
  [[nodiscard]] virtual std::expected<std::vector<float>, audio_dsp::DspError> process(std::span<const float> in) = 0;
};
using ConditionerFactory = std::function<std::expected<std::unique_ptr<Conditioner>, audio_dsp::DspError>(
    std::uint32_t rate, std::uint16_t channels)>;
// Builds the real Resampler.
[[nodiscard]] ConditionerFactory resampler_factory();

// Everything a chain is handed; all but the voice model shared with the bridge.
struct DspChain {
  AudioSource source = AudioSource::Mic;
  std::unique_ptr<vad::VoiceModel> voice;  // null: none yet
  // While `voice` is null: the source's own model once it can be had, else null. May be empty.
  std::function<std::unique_ptr<vad::VoiceModel>()> voice_when_ready;
  std::shared_ptr<support::Clock> clock;
  MonoTime base;  // the session clock's zero
  CaptureFeed capture;
  std::shared_ptr<BridgeStatistics> statistics;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<LastVoiceClock> last_voice;
  std::shared_ptr<SpeechSpans> spans;
  std::shared_ptr<SharedEndpointer> endpointer;
  std::shared_ptr<SharedSession> session;
  ConditionerFactory conditioner = resampler_factory();
};

// Before speech: keeps a copy of the chunk in the pre-roll and returns nothing. In speech: the
// pre-roll's chunks, oldest first, then this one.
[[nodiscard]] std::vector<PreRollChunk> pre_roll_gate(bool speech_in_progress, PreRoll& pre_roll,
                                                      std::vector<float> chunk, std::int64_t t_us);

// The thread's own state and its steps; dsp_chain_thread runs them, tests drive them one by one.
class DspChainRunner {
 public:
  static constexpr float kSpeech = 0.5f;
  static constexpr std::size_t kFrame = 512;
  static constexpr std::uint64_t kFrameUs = 32'000;
  static constexpr std::chrono::seconds kVoiceLookEvery{1};

  // The start steps: marks the source started and notes the ring's dropped count.
  explicit DspChainRunner(DspChain chain);
  // One pass after its sleep. Throws std::runtime_error when a shared lock is poisoned.
  void pass();
  // The end steps: adds the end counters to the statistics. Call once.
  void finish();

  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  [[nodiscard]] const PreRoll& pre_roll() const { return pre_roll_; }
  [[nodiscard]] const DspChain& chain() const { return chain_; }

 private:
  [[nodiscard]] std::int64_t now_us() const;
  void measure_levels(std::int64_t now);
  bool ensure_conditioner();
  void look_for_voice();
  void score_frames(std::int64_t t);
  void send(std::vector<float> batch, std::int64_t t);

  DspChain chain_;
  std::vector<float> drained_;
  std::unique_ptr<Conditioner> conditioner_;
  std::uint32_t built_rate_ = 0;
  std::uint16_t built_channels_ = 0;
  std::vector<float> pending_;
  PreRoll pre_roll_;
  vad::SpeechGate gate_;
  // The text of the last push failure printed, until a push succeeds: a session that refuses
  // every chunk (its tiers are gone) is reported once, not 50 times a second.
  std::optional<std::string> last_push_error_;
  std::uint64_t dropped_at_start_ = 0;
  std::optional<MonoTime> next_voice_look_;
};

// The thread body: passes every 20 ms until the stop flag is set, then the end steps.
void dsp_chain_thread(DspChain chain);
// Starts dsp_chain_thread on its own thread ("dsp-mic" or "dsp-loopback"); fails with
// spawn_named's words when the system refuses the thread.
[[nodiscard]] support::Result<std::jthread> spawn_dsp_chain(DspChain chain);

}  // namespace velmorrith::desktop::live
