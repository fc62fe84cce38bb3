#pragma once
// The records a live transcription shares between its threads: the per-source level figures and
// the bridge-wide statistics the status commands report, the last-voice clock the inactivity
// watch reads, the running session's handles, and the cloud plan a start makes of its "cloud"
// argument; and the managed bridge object that holds them between the commands of a live session.
//
// Times named *_us are microseconds on the session clock: elapsed since the instant the bridge
// opened the session (session_clock_us). Every counter is an atomic with a single writer or an
// atomic update, so readers never take a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/lock.hpp"
#include "base/states.hpp"
#include "velmorrith/core-algo/policy/turn/records.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/endpoint.hpp"
#include "velmorrith/transcription/transcription.hpp"
#include "velmorrith/vad/silero_vad.hpp"
#include "models/model_prefetch.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::platform::shell {
class App;
}
namespace velmorrith::embedding {
class Embedder;
}
namespace velmorrith::turn_policy {
class QuestionHistory;
}

namespace velmorrith::desktop::retrieval {
struct RetrievalState;
}  // namespace velmorrith::desktop::retrieval

namespace velmorrith::desktop::live {

class SpeechSpans;

using transcription::AudioSource;
using MonoTime = support::Clock::MonoTime;

// Whole microseconds from `base` to `now`: seconds x 1,000,000 + nanoseconds / 1,000.
[[nodiscard]] inline std::int64_t session_clock_us(MonoTime base, MonoTime now) {
  const auto d = now - base;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return secs.count() * 1'000'000 + nanos.count() / 1'000;
}

// Sends `event` with `payload` to the front end; a send that fails is noted in the diagnostics
// under `tag`, and the caller goes on.
void emit_or_note(platform::shell::App& app, std::string_view tag, std::string_view event, std::string payload);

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

// A vendor's running total of billed audio, in seconds; only grows.
using CloudUsageTotal = support::PoisonableMutex<double>;

// Statistics of one session (or the empty record a new bridge holds). Shared by reference.
struct BridgeStatistics {
  std::array<LevelBlock, 2> levels;  // indexed by AudioSource

  // Audio pushed into the session for the sources the device transcribes. A cloud source's
  // audio is billed as its vendors meter it instead: what went over a connection the service
  // had opened, so a service that never answered bills nothing.
  std::atomic<std::uint64_t> audio_sent_us{0};
  // Set before the record is published, constant afterwards: which sources go to the cloud
  // (indexed by AudioSource) and the usage totals of the session's vendor lines.
  std::array<bool, 2> cloud_source{};
  std::vector<std::shared_ptr<CloudUsageTotal>> cloud_usage;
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

  [[nodiscard]] bool goes_to_cloud(AudioSource s) const { return cloud_source.at(static_cast<std::size_t>(s)); }
  // Seconds billed so far: the device's pushed audio and what the vendors metered.
  [[nodiscard]] double billed_seconds() const;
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
  // The session's spans, so the finals a closing session gives still carry theirs.
  std::shared_ptr<SpeechSpans> spans;
};

// Defined with the cloud vendors: the per-vendor credential hand-over slot and the usage report.
class CloudCredentialSlot;
struct CloudNetworkOptions;
struct CloudUsageReport;


// One cloud vendor line of a session's plan, in failover order.
struct CloudVendor {
  std::string name;  // "gemini" or "openai"
  std::shared_ptr<CloudCredentialSlot> slot;
  std::shared_ptr<CloudUsageTotal> usage;
  // How its provider reaches the network and keeps time; null: the vendor's own host and the
  // system clock.
  std::shared_ptr<const CloudNetworkOptions> network;

  // A line for exactly "gemini" or "openai" with a new usage total; nothing for another name.
  [[nodiscard]] static std::optional<CloudVendor> parse(std::string name, std::shared_ptr<CloudCredentialSlot> slot,
                                                        std::shared_ptr<const CloudNetworkOptions> network = nullptr);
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

// ---- what the bridge calls in other areas, behind seams
//
// The cloud vendors: their credential slots, the hand-over of a credential and the opening of a
// routed session from a plan (cloud_transcription's, in the program).
struct CloudTranscriptionHooks {
  std::function<std::shared_ptr<CloudCredentialSlot>(std::shared_ptr<platform::shell::App> app, std::string vendor)>
      new_slot;
  // Deposits the front end's credential (none when `socket_url` is absent). Never quotes it.
  std::function<void(CloudCredentialSlot& slot, std::optional<std::string> socket_url,
                     std::optional<std::string> authorization)>
      provide_credential;
  // The session stops: a worker waiting on the slot for a credential stops waiting.
  std::function<void(CloudCredentialSlot& slot)> close_slot;
  std::function<std::expected<transcription::SessionPtr, std::string>(
      const CloudPlan& plan, transcription::ProviderPtr local, std::span<const AudioSource> sources)>
      open_transcription;
  // How the vendor providers of a start's plan reach the network; null: the vendors' own hosts.
  std::shared_ptr<const CloudNetworkOptions> network;
};


// What the transcript pump hands the live answer with every question: the bridge's base instant
// and the clock its latency marks are read on, the shared history, the session modes, the app.
struct LiveAnswerContext {
  MonoTime session_start;
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<turn_policy::QuestionHistory> history;
  bool live_shape = false;
  turn_policy::MicQuestions mic_questions = turn_policy::MicQuestions::Off;
  std::shared_ptr<platform::shell::App> app;
};
using EmbedderPtr = std::shared_ptr<embedding::Embedder>;

// The two live-answer calls of the transcript pump.
struct LiveAnswerHooks {
  // Ranked chunk ids of the hits for `text` (limit 5, not widened), or an error text.
  std::function<std::expected<std::vector<std::string>, std::string>(platform::shell::App& app, std::string_view text)>
      search_local;
  // Judges, decides and answers one question; emits the question events itself.
  std::function<void(const LiveAnswerContext& context, AudioSource source, const std::string& text,
                     const EmbedderPtr& embedder)>
      dispatch;
};

// What a session start uses of the machine and the other tiers; tests and the test program put
// their own in. The defaults are the program's.
// What the on-device tier's opening step found of its files ahead of a start: here and matching
// their pins, or not here (their download is the speech model's).
enum class LocalFiles : std::uint8_t { checked, not_here };

struct BridgeEnvironment {
  std::shared_ptr<support::Clock> clock;
  // The on-device tier over the "transcription-local" directory, for the program `app`: the one
  // opening step of the recognizer, which every road that opens it (a start, a cloud session
  // failing over to the device, the prewarm) goes through. Its start checks that the files are
  // here and match their pins, then opens them; `files_checked` says the start's prepare_local
  // found them so just now, and its first start does not ask again.
  std::function<transcription::ProviderPtr(const std::shared_ptr<platform::shell::App>& app,
                                           const std::filesystem::path& model_root, bool files_checked)>
      local_tier;
  // The same step's part before the open, before a start takes its lock, so neither a stop nor
  // the quit waits behind it: whether the files are here and then the check of their pins, begun
  // and, with `wait`, waited for a little (kCheckWaitBudget). Checked, not here, or the check's
  // plain words (still being checked and how far, not the model). Unset: taken as not here.
  std::function<std::expected<LocalFiles, std::string>(platform::shell::App& app, const std::filesystem::path& model_root,
                                                       bool wait)>
      prepare_local;
  // For files prepare_local did not find here, at once: null when they are here now; otherwise
  // the plain text of where they stand (still downloading and how far, or why they cannot come
  // now), their one download started or joined. Never waits for a download.
  std::function<std::expected<void, std::string>(platform::shell::App& app, const std::filesystem::path& model_root)>
      local_model_now;
  // Warms the on-device tier up through its opening step; its error text. Files not here load
  // nothing.
  std::function<std::expected<void, std::string>(platform::shell::App& app, const std::filesystem::path& model_root)>
      prewarm_local;
  // The voice model file in the "vad" directory when it is on this computer now; nothing while
  // its download goes on in the background (begun here unless one runs, or its last failure
  // is under a minute old); the error's text when it cannot come (the build has none). Never
  // waits for a download.
  std::function<std::expected<std::optional<std::filesystem::path>, std::string>(platform::shell::App& app,
                                                                               const std::filesystem::path& dir)>
      voice_model_now;
  // The voice model file once a download has made it present (its entry in the program's model
  // registry ready); nothing before. Cheap: a conditioning thread without a detector asks about
  // once a second.
  std::function<std::optional<std::filesystem::path>(const models::ModelRegistry& models, const std::filesystem::path& dir)>
      voice_model_arrived;
  // One voice model per source; the error's text.
  std::function<std::expected<std::unique_ptr<vad::VoiceModel>, std::string>(const std::filesystem::path& file)>
      load_voice_model;
  CloudTranscriptionHooks cloud;
  LiveAnswerHooks answer;
};
// The program's own: the on-device recognizer (its files only from the speech model's download
// state: its tier opened without them answers that they are not here), the pinned voice model,
// the cloud vendors, and the live answer (live_answer_hooks).
[[nodiscard]] BridgeEnvironment program_bridge_environment();

// ---- the managed bridge

// The live transcription state: one per program, shared by every command and worker. Each
// field has its own lock; no operation holds two of them except a start, which holds `active`
// while it briefly takes `statistics` and `last_voice`, one at a time. `starting` admits one
// start at a time (a stop waits for it); it is taken before any other lock.
class TranscriptBridge {
 public:
  using VendorSlots = std::vector<std::pair<std::string, std::shared_ptr<CloudCredentialSlot>>>;

  explicit TranscriptBridge(BridgeEnvironment env = program_bridge_environment());
  TranscriptBridge(const TranscriptBridge&) = delete;
  TranscriptBridge& operator=(const TranscriptBridge&) = delete;
  // Stops a session still running, so no worker outlives the program's state.
  ~TranscriptBridge();

  // Fails with "no active transcript bridge session to pause/resume" without a session.
  [[nodiscard]] std::expected<void, std::string> set_paused(bool paused);

  [[nodiscard]] const BridgeEnvironment& env() const { return env_; }

  std::mutex starting;
  support::PoisonableMutex<VendorSlots> vendor_slots{"transcript bridge vendor slots lock"};
  support::PoisonableMutex<std::shared_ptr<BridgeStatistics>> statistics{"transcript bridge statistics lock",
                                                                         std::make_shared<BridgeStatistics>()};
  support::PoisonableMutex<std::shared_ptr<LastVoiceClock>> last_voice{"transcript bridge last voice lock"};
  support::PoisonableMutex<std::optional<ActiveSession>> active{"transcript bridge session lock"};

 private:
  const BridgeEnvironment env_;
};

using base::lock_or_stop;

// Trimmed terms, each cut to its first 60 characters, blanks dropped, at most 100 kept.
[[nodiscard]] std::vector<std::string> clean_key_terms(std::span<const std::string> terms);

using base::local_model_dir;

// ---- command bodies

[[nodiscard]] bool transcript_bridge_is_active(TranscriptBridge& bridge);
// The bridge as the model prefetch sees it: whether a session runs, on the bridge's clock.
[[nodiscard]] models::LiveTranscription prefetch_view(std::shared_ptr<TranscriptBridge> bridge);

class CaptureSession;
// One voice model for `source`; "failed to load the VAD model for mic: " (or "loopback: ") and
// the load's error. With `refused`, whether the failure was the runtime's refusal of the file (the
// engine loaded, and no memory or thread the load could not have): only that marks it unusable.
[[nodiscard]] std::expected<std::unique_ptr<vad::VoiceModel>, std::string> load_vad_model(
    const BridgeEnvironment& env, AudioSource source, const std::filesystem::path& file, bool* refused = nullptr);
[[nodiscard]] std::expected<void, std::string> transcript_bridge_start(const std::shared_ptr<platform::shell::App>& app,
                                                                       TranscriptBridge& bridge, retrieval::RetrievalState& retrieval,
                                                                       CaptureSession& capture, wire::StartArgs args);
// Stops the session: joins its threads, closes it and sends the finals it gave while closing.
void transcript_bridge_stop(platform::shell::App& app, TranscriptBridge& bridge);
// Ends a session that ended by itself (no transcription tier is left) as a stop ends it, when
// it is still the running one: `session_stop` is that session's stop flag. REQUIRES: not on a
// thread of that session.
void transcript_bridge_end_session(platform::shell::App& app, TranscriptBridge& bridge,
                                   const std::shared_ptr<std::atomic<bool>>& session_stop);
// Runs transcript_bridge_end_session for the app's bridge on a runtime task: what a worker of
// the session calls, as it cannot join itself.
void hand_session_end_to_runtime(const std::shared_ptr<platform::shell::App>& app,
                                 std::shared_ptr<std::atomic<bool>> session_stop);
[[nodiscard]] std::expected<void, std::string> transcript_bridge_prewarm(platform::shell::App& app,
                                                                         TranscriptBridge& bridge,
                                                                         retrieval::RetrievalState& retrieval);
// The statistics' wire record: rates and ratios over the counters, saturating where a count
// outgrows the record.
[[nodiscard]] wire::BridgeStats bridge_stats(const BridgeStatistics& counters);
[[nodiscard]] std::string transcript_bridge_stats(TranscriptBridge& bridge);
[[nodiscard]] std::string transcript_bridge_levels(TranscriptBridge& bridge);
[[nodiscard]] bool transcript_bridge_is_paused(TranscriptBridge& bridge);
[[nodiscard]] std::optional<std::int64_t> transcript_bridge_idle_seconds(TranscriptBridge& bridge);
void transcript_bridge_mark_activity(TranscriptBridge& bridge);
[[nodiscard]] std::expected<void, std::string> transcript_bridge_set_cloud_allowed(TranscriptBridge& bridge,
                                                                                   bool allowed);
[[nodiscard]] std::expected<void, std::string> transcript_bridge_provide_cloud_socket(
    TranscriptBridge& bridge, std::string_view provider, std::optional<std::string> socket_url,
    std::optional<std::string> authorization);

}  // namespace velmorrith::desktop::live
