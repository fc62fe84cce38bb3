/*
 * Carries one source's audio from the capture ring to the transcription session, one pass at a
 * time. A pass drains the ring, measures levels, converts, scores voice and then sends, in that
 * order, because the send step asks the endpointer about speech that the scoring step has just
 * reported to it. The raw batch, the unscored remainder and the pre-roll belong to the runner,
 * while the statistics, the endpointer and the session are shared. Failures of the converter, the
 * voice model or a push are printed and the thread goes on; a poisoned lock throws out of the
 * pass.
 */
#include "live/dsp_chain.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::live {

using namespace std::chrono_literals;

namespace {

class ResamplerConditioner final : public Conditioner {
 public:
  explicit ResamplerConditioner(audio_dsp::Resampler r) : resampler_(std::move(r)) {}
  std::expected<std::vector<float>, audio_dsp::DspError> process(std::span<const float> in) override {
    return resampler_.process(in);
  }

 private:
  audio_dsp::Resampler resampler_;
};

// The gate set up here only counts: its frame totals reach the statistics in finish(), and no
// audio is held back on its word.
vad::SpeechGateConfig chain_gate_config() {
  vad::SpeechGateConfig c;
  c.history = 32;
  c.threshold = 0.5f;
  c.min_ms = 400;
  c.short_ms = 700;
  c.max_flatness = 0.3f;
  return c;
}

// The guard is returned still locked, so the lock lasts as long as the caller's variable. Throwing
// instead of returning an error takes a poisoned lock straight out of the pass.
template <class T>
typename support::PoisonableMutex<T>::Guard lock_or_throw(support::PoisonableMutex<T>& m) {
  auto guard = m.lock();
  if (!guard) throw std::runtime_error(guard.error());
  return std::move(*guard);
}

// The voice model's judgement of one frame; an exception out of the model is that frame's error.
std::expected<float, vad::VadError> judge_frame(vad::VoiceModel& voice, std::span<const float> frame) {
  try {
    return voice.process_frame(frame);
  } catch (...) {
    return std::unexpected(vad::VadError::inference(support::current_exception_text()));
  }
}

// One chunk into the session; an exception out of its library is that push's error, so the
// session lock held around it stays sound.
transcription::Status push_chunk(transcription::TranscriptionSession& session, AudioSource source,
                                 const PreRollChunk& chunk) {
  try {
    return session.push_audio(source, chunk.samples, chunk.t_us);
  } catch (...) {
    return std::unexpected(transcription::TranscriptionError::protocol(support::current_exception_text()));
  }
}

}  // namespace

ConditionerFactory resampler_factory() {
  return [](std::uint32_t rate, std::uint16_t channels)
             -> std::expected<std::unique_ptr<Conditioner>, audio_dsp::DspError> {
    VEL_ASSIGN_OR_RETURN(auto r, audio_dsp::Resampler::create(rate, channels));
    return std::make_unique<ResamplerConditioner>(std::move(r));
  };
}

std::vector<PreRollChunk> pre_roll_gate(bool speech_in_progress, PreRoll& pre_roll, std::vector<float> chunk,
                                        std::int64_t t_us) {
  if (!speech_in_progress) {
    pre_roll.push(chunk, t_us);
    return {};
  }
  auto out = pre_roll.drain();
  out.push_back(PreRollChunk{std::move(chunk), t_us});
  return out;
}

DspChainRunner::DspChainRunner(DspChain chain) : chain_(std::move(chain)), gate_(chain_gate_config()) {
  pending_.reserve(1024);
  // The ring may already have counted drops, so finish() reports only the difference from here.
  dropped_at_start_ = chain_.capture.ring->dropped();
  chain_.statistics->level(chain_.source).mark_started(now_us());
}

std::int64_t DspChainRunner::now_us() const { return session_clock_us(chain_.base, chain_.clock->monotonic_now()); }

void DspChainRunner::measure_levels(std::int64_t now) {
  LevelBlock& level = chain_.statistics->level(chain_.source);
  std::uint64_t clipped = 0;
  double sum = 0.0;
  float peak = 0.0f;
  for (float x : drained_) {
    // A NaN or infinite sample counts as silence; one of them in the sum would spoil the level of
    // the whole batch.
    const float a = std::isfinite(x) ? std::fabs(x) : 0.0f;
    if (a >= 0.99f) ++clipped;
    sum += static_cast<double>(a) * a;
    peak = std::max(peak, a);
  }
  const double mean = sum / static_cast<double>(drained_.size());
  // Root mean square in decibels relative to 1.0, floored at -100: a steady 0.1 gives a mean of
  // 0.01 and so -20 dB. Pure silence skips the logarithm of zero.
  const float db = mean > 0.0 ? static_cast<float>(std::max(20.0 * std::log10(std::sqrt(mean)), -100.0)) : -100.0f;
  level.level_db.store(db, std::memory_order_relaxed);
  level.peak.store(peak, std::memory_order_relaxed);
  if (clipped > 0) level.clipped_samples.fetch_add(clipped, std::memory_order_relaxed);
  if (peak >= 0.0001f) level.last_signal_us.store(now, std::memory_order_relaxed);
}

bool DspChainRunner::ensure_conditioner() {
  const std::uint32_t rate = chain_.capture.sample_rate->load(std::memory_order_acquire);
  const std::uint16_t channels = chain_.capture.channels->load(std::memory_order_acquire);
  if (conditioner_ && rate == built_rate_ && channels == built_channels_) return true;
  // A reopening changed the format: what the old converter held back is dropped with it.
  conditioner_.reset();
  // The format is recorded only after a successful build, so a failure leaves no converter and the
  // next pass with audio tries again.
  auto built = chain_.conditioner(rate, channels);
  if (!built) {
    support::diag("TB-05", "{} {}", transcription::debug_name(chain_.source), built.error().display());
    return false;
  }
  conditioner_ = std::move(*built);
  built_rate_ = rate;
  built_channels_ = channels;
  return true;
}

void DspChainRunner::look_for_voice() {
  if (chain_.voice || !chain_.voice_when_ready) return;
  const MonoTime now = chain_.clock->monotonic_now();
  if (next_voice_look_ && now < *next_voice_look_) return;
  // Set before asking, so an answer of null also waits the full second before the next try.
  next_voice_look_ = now + kVoiceLookEvery;
  chain_.voice = chain_.voice_when_ready();
}

void DspChainRunner::score_frames(std::int64_t t) {
  BridgeStatistics& stats = *chain_.statistics;
  LevelBlock& level = stats.level(chain_.source);
  look_for_voice();
  std::size_t at = 0;
  // Only whole frames are scored: with 1100 samples pending, two frames go and the last 76 wait
  // for the next batch.
  for (; pending_.size() - at >= kFrame; at += kFrame) {
    const std::span<const float> frame(pending_.data() + at, kFrame);
    // Without a detector yet every frame counts as speech; the speech gate measures only what a
    // detector judged.
    float probability = 1.0f;
    if (chain_.voice) {
      auto p = judge_frame(*chain_.voice, frame);
      if (!p) {
        support::diag("TB-06", "{} {}", transcription::debug_name(chain_.source), p.error().display());
        // The frame is still stepped over, but it enters neither the frame count nor the speech
        // gate, and the endpointer is not told of it.
        continue;
      }
      probability = *p;
      gate_.push(frame, probability);
    }
    stats.frames_processed.fetch_add(1, std::memory_order_relaxed);
    const bool speech = probability >= kSpeech;
    if (speech) {
      stats.speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
      if (chain_.source == AudioSource::Mic) stats.mic_speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
      level.speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
      chain_.last_voice->raise(t);
      chain_.spans->note_speech(chain_.source, t);
    }
    auto endpointer = lock_or_throw(*chain_.endpointer);
    if (speech) endpointer->note_voice(t);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void DspChainRunner::send(std::vector<float> batch, std::int64_t t) {
  bool in_speech = false;
  {
    // The inner block ends the endpointer lock before the session is locked below; widening it
    // would hold both at once.
    auto endpointer = lock_or_throw(*chain_.endpointer);
    in_speech = endpointer->speech_in_progress();
  }
  auto chunks = pre_roll_gate(in_speech, pre_roll_, std::move(batch), t);
  if (chunks.empty()) return;
  // One lock covers the whole run of chunks, so the other source's chain cannot push between this
  // source's pre-roll and its newest batch.
  auto session = lock_or_throw(*chain_.session);
  for (const auto& chunk : chunks) {
    auto pushed = push_chunk(**session, chain_.source, chunk);
    if (!pushed) {
      std::string error = pushed.error().display();
      if (error != last_push_error_) {
        support::diag("TB-07", "{} {}", transcription::debug_name(chain_.source), error);
        last_push_error_ = std::move(error);
      }
      // A refused chunk is not kept for another try; the loop goes on with the next one.
      continue;
    }
    last_push_error_.reset();
    // Only audio a tier took counts as sent: once every tier is gone nothing is billed. A cloud
    // source's audio is billed when its vendor sends it, not here.
    if (!chain_.statistics->goes_to_cloud(chain_.source)) {
      // Samples become microseconds at 16 kHz, multiplying first so the integer division loses
      // less: 480 samples give 30,000.
      chain_.statistics->audio_sent_us.fetch_add(chunk.samples.size() * 1'000'000 / 16'000, std::memory_order_relaxed);
    }
  }
}

void DspChainRunner::pass() {
  // Before the device has published its format the audio stays in the ring for a later pass.
  if (chain_.capture.sample_rate->load(std::memory_order_acquire) == 0 ||
      chain_.capture.channels->load(std::memory_order_acquire) == 0) {
    return;
  }
  drained_.clear();
  chain_.capture.ring->drain(drained_);
  if (drained_.empty()) return;

  BridgeStatistics& stats = *chain_.statistics;
  if (chain_.source == AudioSource::Loopback && !stats.loopback_signal_seen.load(std::memory_order_relaxed)) {
    for (float x : drained_) {
      if (std::fabs(x) > 0.000001f) {
        stats.loopback_signal_seen.store(true, std::memory_order_relaxed);
        break;
      }
    }
  }
  const std::int64_t now = now_us();
  stats.level(chain_.source).mark_started(now);
  measure_levels(now);
  // Paused audio has already been drained and measured, so the ring does not fill up and the
  // levels stay current; the batch is dropped before conversion.
  if (chain_.paused->load(std::memory_order_relaxed)) return;

  if (!ensure_conditioner()) return;
  auto converted = conditioner_->process(drained_);
  if (!converted) {
    support::diag("TB-05", "{} {}", transcription::debug_name(chain_.source), converted.error().display());
    return;
  }
  if (converted->empty()) return;

  const std::int64_t t = now_us();
  // Copied rather than moved, because send() takes over the converted batch itself.
  pending_.insert(pending_.end(), converted->begin(), converted->end());
  score_frames(t);
  send(std::move(*converted), t);
}

void DspChainRunner::finish() {
  BridgeStatistics& stats = *chain_.statistics;
  const std::uint64_t dropped_now = chain_.capture.ring->dropped();
  const std::uint64_t lost = dropped_now > dropped_at_start_ ? dropped_now - dropped_at_start_ : 0;
  // At least 1, so a device that never published its format causes no division by zero. With two
  // channels, 960 lost samples count as 480 frames.
  const std::uint64_t channels = std::max<std::uint64_t>(chain_.capture.channels->load(std::memory_order_acquire), 1);
  stats.dropped_audio_frames.fetch_add(lost / channels, std::memory_order_relaxed);

  const std::uint64_t deviation = chain_.capture.jitter->max_deviation_us();
  std::uint64_t seen = stats.jitter_max_us.load(std::memory_order_relaxed);
  // Raises the shared maximum without a lock: a failed exchange reloads `seen`, and the loop ends
  // once the stored value is at least this source's.
  while (seen < deviation && !stats.jitter_max_us.compare_exchange_weak(seen, deviation, std::memory_order_relaxed)) {
  }
  stats.jitter_count.fetch_add(chain_.capture.jitter->count(), std::memory_order_relaxed);

  gate_.finish();
  stats.gate_frames.fetch_add(gate_.frames_seen(), std::memory_order_relaxed);
  stats.gate_rejected.fetch_add(gate_.frames_rejected(), std::memory_order_relaxed);
  // Unsent audio in pending and the pre-roll is discarded with the runner.
}

void dsp_chain_thread(DspChain chain) {
  // Copied first, because the chain is moved into the runner next.
  auto stop = chain.stop;
  auto clock = chain.clock;
  DspChainRunner runner(std::move(chain));
  // A stop set during the sleep still gets one last pass before finish().
  while (!stop->load()) {
    clock->sleep_for(20ms);
    runner.pass();
  }
  runner.finish();
}

support::Result<std::jthread> spawn_dsp_chain(DspChain chain) {
  // An exception (a poisoned shared lock) ends only this thread, reported as such on stderr.
  const std::string name = chain.source == AudioSource::Mic ? "dsp-mic" : "dsp-loopback";
  return support::spawn_named(name, [chain = std::move(chain)]() mutable { dsp_chain_thread(std::move(chain)); });
}

}  // namespace velmorrith::desktop::live
