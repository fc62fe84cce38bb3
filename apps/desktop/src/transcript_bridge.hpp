#pragma once
// The records a live transcription shares between its threads: the per-source level figures and
// the bridge-wide statistics the status commands report, the last-voice clock the inactivity
// watch reads, the running session's handles, and the cloud plan a start makes of its "cloud"
// argument. The managed bridge object itself comes with the live session.
//
// Times named *_us are microseconds on the session clock: elapsed since the instant the bridge
// opened the session (session_clock_us). Every counter is an atomic with a single writer or an
// atomic update, so readers never take a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/endpoint.hpp"
#include "velmorrith/transcription/transcription.hpp"
#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::desktop {

using transcription::AudioSource;
using MonoTime = support::Clock::MonoTime;

// Whole microseconds from `base` to `now`: seconds x 1,000,000 + nanoseconds / 1,000.
[[nodiscard]] inline std::int64_t session_clock_us(MonoTime base, MonoTime now) {
  const auto d = now - base;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return secs.count() * 1'000'000 + nanos.count() / 1'000;
}

// Raises `target` to at least `value`; it never moves back.
inline void raise_to(std::atomic<std::int64_t>& target, std::int64_t value) {
  std::int64_t seen = target.load(std::memory_order_relaxed);
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The level figures of one source, written only by that source's conditioning thread.
struct LevelBlock {
  std::atomic<std::uint64_t> clipped_samples{0};
  std::atomic<std::int64_t> listening_since_us{-1};
  std::atomic<std::int64_t> last_signal_us{-1};
  std::atomic<std::uint64_t> speech_us{0};
  std::atomic<float> level_db{-100.0f};  // dBFS of the last batch
  std::atomic<float> peak{0.0f};         // largest |sample| of the last batch
  std::atomic<bool> started{false};

  // Sets `started`; the first time also records `now_us` as the start of listening.
  void mark_started(std::int64_t now_us) {
    if (!started.exchange(true)) listening_since_us.store(now_us);
  }
};

// Statistics of one session (or the empty record a new bridge holds). Shared by reference.
struct BridgeStatistics {
  std::array<LevelBlock, 2> levels;  // indexed by AudioSource

  std::atomic<std::uint64_t> audio_sent_us{0};
  std::atomic<std::uint64_t> speech_us{0};
  std::atomic<std::uint64_t> frames_processed{0};
  std::atomic<std::uint64_t> gate_frames{0};
  std::atomic<std::uint64_t> gate_rejected{0};
  std::atomic<std::uint64_t> dropped_audio_frames{0};
  std::atomic<std::uint64_t> jitter_max_us{0};
  std::atomic<std::uint64_t> jitter_count{0};
  std::atomic<std::uint64_t> mic_speech_us{0};
  std::atomic<bool> loopback_expected{false};
  std::atomic<bool> loopback_signal_seen{false};

  [[nodiscard]] LevelBlock& level(AudioSource s) { return levels.at(static_cast<std::size_t>(s)); }
  [[nodiscard]] const LevelBlock& level(AudioSource s) const { return levels.at(static_cast<std::size_t>(s)); }

  // Set once by the start; later calls keep the first instant.
  void set_started_at(MonoTime t) {
    std::lock_guard lock(started_mutex_);
    if (!started_at_) started_at_ = t;
  }
  [[nodiscard]] std::optional<MonoTime> started_at() const {
    std::lock_guard lock(started_mutex_);
    return started_at_;
  }

 private:
  mutable std::mutex started_mutex_;
  std::optional<MonoTime> started_at_;  // guarded by started_mutex_
};

// When a voice was last heard in the running session. One per session, shared by reference.
struct LastVoiceClock {
  explicit LastVoiceClock(MonoTime session_base) : base(session_base) {}

  std::atomic<std::int64_t> last_voice_us{0};
  const MonoTime base;

  void raise(std::int64_t t_us) { raise_to(last_voice_us, t_us); }
  // Session clock now minus the last voice, not below 0.
  [[nodiscard]] std::int64_t idle_us(MonoTime now) const {
    const std::int64_t idle = session_clock_us(base, now) - last_voice_us.load(std::memory_order_relaxed);
    return idle < 0 ? 0 : idle;
  }
};

// The running speech-to-text session, shared by the conditioning threads and the pump.
using SharedSession = support::PoisonableMutex<transcription::SessionPtr>;
// The one endpointer of a session, shared likewise.
using SharedEndpointer = support::PoisonableMutex<transcription::endpoint::Endpointer>;

// A running live session: its worker threads in start order (microphone chain, loopback chain,
// pump, inactivity watch, usage meter; absent ones skipped), its flags and its session.
struct ActiveSession {
  std::vector<std::jthread> threads;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedSession> session;
};

// Defined with the cloud vendors: the per-vendor credential hand-over slot and the usage report.
class CloudCredentialSlot;
struct CloudUsageReport;

// A vendor's running total of billed audio, in seconds; only grows.
using CloudUsageTotal = support::PoisonableMutex<double>;

// One cloud vendor line of a session's plan, in failover order.
struct CloudVendor {
  std::string name;  // "gemini" or "openai"
  std::shared_ptr<CloudCredentialSlot> slot;
  std::shared_ptr<CloudUsageTotal> usage;

  // A line for exactly "gemini" or "openai" with a new usage total; nothing for another name.
  [[nodiscard]] static std::optional<CloudVendor> parse(std::string name, std::shared_ptr<CloudCredentialSlot> slot);
  // The line's metered provider.
  [[nodiscard]] transcription::ProviderPtr provider() const;
};

// What a start makes of its "cloud" argument.
struct CloudPlan {
  std::vector<AudioSource> cloud_sources;  // exactly one
  std::vector<std::string> key_terms;      // cleaned
  std::vector<CloudVendor> cloud_lines;    // at least one
  std::vector<std::string> languages;      // 0 to 3
  // Emits "transcript-cloud-usage-event"; the usage meter calls it.
  std::function<void(const CloudUsageReport&)> usage_emitter;
};

// Where a session start fetches the voice model from: the deployment's download host and
// storage mirror, then the publisher's copy.
[[nodiscard]] vad::SileroModelSource voice_model_source();

}  // namespace velmorrith::desktop
