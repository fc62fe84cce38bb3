#include "live/transcript_bridge.hpp"

#include <limits>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "base/deployment.hpp"
#include "base/states.hpp"
#include "live/cloud_transcription.hpp"
#include "live/live_dispatch.hpp"
#include "live/speech_spans.hpp"
#include "live/transcript_pump.hpp"
#include "models/models.hpp"
#include "models/speech_model.hpp"
#include "models/voice_model.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/local.hpp"
#include "velmorrith/transcription/speech_model.hpp"

namespace velmorrith::desktop::live {

namespace fs = std::filesystem;
namespace shell = platform::shell;

void emit_or_note(shell::App& app, std::string_view tag, std::string_view event, std::string payload) {
  if (auto r = app.emit(event, std::move(payload)); !r) support::diag(tag, "{}", r.error().message);
}

// ---- the environment

namespace {

using transcription::TranscriptionError;

// The check of the files' pins, as the opening step asks it: null, or the check's plain words
// (kSpeechModelUnusable when the files are not the model). No download state: not checked.
std::expected<void, std::string> pins_checked(shell::App& app, const fs::path& root, std::chrono::milliseconds wait) {
  auto speech = app.try_state<models::SpeechModelDownload>();
  if (!speech) return {};
  return models::speech_model_check_files(app.handle(), speech, root, wait);
}

// The on-device recognizer's one opening step, for every road that opens it (a start, a cloud
// session failing over to the device or going back to it when the cloud is switched off, the
// prewarm): the files must be here (the tier never downloads; the speech model comes only
// through its download state, one transfer, told and cancellable), then match their pins (a file
// the library cannot use may end the process inside it), and only then are they opened. An
// exception out of the open is this opening's failure; the library's own refusals come back as
// ModelUnusable from the layer that knows it. The speech model is marked unusable only for such a
// refusal of its files, and ready again once they opened; any other failure leaves it as it is.
// A start's check not over yet is never waited for here: this runs under the start's lock or on
// the failover's worker, which a stop joins.
class LocalTierOverPresentFiles final : public transcription::TranscriptionProvider {
 public:
  LocalTierOverPresentFiles(std::weak_ptr<shell::App> app, fs::path root, bool files_checked)
      : app_(std::move(app)),
        root_(root),
        tier_(std::make_shared<transcription::local::LocalTranscriptionProvider>(std::move(root))),
        files_checked_(files_checked) {}

  // The step up to the open: the files here, then their pins, waited for up to `wait`.
  static std::expected<LocalFiles, std::string> prepare(shell::App& app, const fs::path& root,
                                                        std::chrono::milliseconds wait) {
    if (!transcription::speech_model::speech_model_files_present(root)) return LocalFiles::not_here;
    VEL_TRY(pins_checked(app, root, wait));
    return LocalFiles::checked;
  }

  transcription::Result<transcription::SessionPtr> start(transcription::SessionSettings settings) override {
    // Checked by the start that made this tier: its first opening does not ask again.
    const bool checked = files_checked_.exchange(false);
    if (!checked && !transcription::speech_model::speech_model_files_present(root_)) {
      return std::unexpected(TranscriptionError::model_load(std::string(models::kSpeechModelNotHere)));
    }
    auto app = app_.lock();
    if (!app) return std::unexpected(TranscriptionError::closed());
    if (!checked) {
      if (auto pins = pins_checked(*app, root_, std::chrono::milliseconds(0)); !pins) {
        if (pins.error() == transcription::kSpeechModelUnusable) {
          return std::unexpected(TranscriptionError::model_unusable("the files here do not match their pins"));
        }
        return std::unexpected(TranscriptionError::model_load(std::move(pins.error())));
      }
    }
    return open(*app, [&] { return tier_->start(std::move(settings)); });
  }

  // The step with the recognizer loaded and no session; files not here load nothing.
  std::expected<void, std::string> prewarm(shell::App& app) {
    VEL_ASSIGN_OR_RETURN(const LocalFiles files, prepare(app, root_, models::kCheckWaitBudget));
    if (files == LocalFiles::not_here) return {};
    auto r = open(app, [&] { return tier_->prewarm(); });
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

  [[nodiscard]] transcription::TierKind tier() const override { return transcription::TierKind::Local; }

 private:
  // The open itself: the one place its exception is caught and the speech model marked.
  template <class Open>
  static auto open(shell::App& app, Open&& open) -> decltype(open()) {
    decltype(open()) opened = std::unexpected(TranscriptionError::closed());
    try {
      opened = open();
    } catch (...) {
      opened = std::unexpected(TranscriptionError::model_load("the on-device recognizer could not be opened: " +
                                                              support::current_exception_text()));
    }
    const bool unusable = !opened && opened.error().kind() == TranscriptionError::Kind::ModelUnusable;
    if (unusable) support::diag("TB-21", "{}", opened.error().detail());
    if (opened || unusable) {
      if (auto speech = app.try_state<models::SpeechModelDownload>()) {
        models::speech_model_loaded(app, *speech, static_cast<bool>(opened));
      }
    }
    return opened;
  }

  const std::weak_ptr<shell::App> app_;
  const fs::path root_;
  const std::shared_ptr<transcription::local::LocalTranscriptionProvider> tier_;
  std::atomic<bool> files_checked_;
};

}  // namespace

BridgeEnvironment program_bridge_environment() {
  BridgeEnvironment env;
  env.clock = support::system_clock();
  env.local_tier = [](const std::shared_ptr<shell::App>& app, const fs::path& root,
                      bool files_checked) -> transcription::ProviderPtr {
    return std::make_shared<LocalTierOverPresentFiles>(app, root, files_checked);
  };
  env.prepare_local = [](shell::App& app, const fs::path& root, bool wait) {
    return LocalTierOverPresentFiles::prepare(app, root, wait ? models::kCheckWaitBudget : std::chrono::milliseconds(0));
  };
  // The speech model comes only through its download state, whoever asks for it: one transfer,
  // told in "speech-model:progress" and cancelled by speech_model_cancel or the exit.
  env.local_model_now = [](shell::App& app, const fs::path&) -> std::expected<void, std::string> {
    auto speech = app.try_state<models::SpeechModelDownload>();
    if (!speech) return std::unexpected(std::string(models::kSpeechModelNotHere));
    return models::speech_model_now(app.handle(), speech);
  };
  env.prewarm_local = [](shell::App& app, const fs::path& root) {
    return LocalTierOverPresentFiles(app.handle(), root, false).prewarm(app);
  };
  env.voice_model_now = [](shell::App& app, const fs::path&) -> std::expected<std::optional<fs::path>, std::string> {
    auto file = models::voice_model_if_present(app);
    if (file) return std::optional<fs::path>(std::move(*file));
    // A check the program's stop ended says nothing of the file: nothing is fetched for it.
    if (file.error() == models::NotPresent::stopped) return std::unexpected(std::string(shell::kShuttingDownText));
    if (!models::voice_model_available()) return std::unexpected(vad::VadError::unavailable().display());
    if (models::registry(app)->failure_retry_due(models::ModelRole::voice_activity)) {
      if (auto prefetch = app.try_state<models::ModelPrefetch>()) {
        (void)models::fetch_in_background(prefetch, app.handle(), models::ModelRole::voice_activity);
      }
    }
    return std::optional<fs::path>();
  };
  env.voice_model_arrived = [](const models::ModelRegistry& models, const fs::path& dir) -> std::optional<fs::path> {
    auto entry = models.status_of(models::ModelRole::voice_activity);
    if (!entry || entry->status != models::ModelState::ready) return std::nullopt;
    fs::path file = dir / vad::kSileroVadFile;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
  };
  env.load_voice_model = [](const fs::path& file) -> std::expected<std::unique_ptr<vad::VoiceModel>, std::string> {
    VEL_ASSIGN_OR_RETURN(auto model, vad::SileroVad::load(file), support::as_text);
    return std::unique_ptr<vad::VoiceModel>(std::move(model));
  };
  env.cloud.new_slot = [](std::shared_ptr<shell::App> app, std::string vendor) {
    return CloudCredentialSlot::create(std::move(app), std::move(vendor));
  };
  env.cloud.provide_credential = [](CloudCredentialSlot& slot, std::optional<std::string> url,
                                    std::optional<std::string> authorization) {
    std::optional<CloudCredential> credential;
    if (url) credential = CloudCredential{std::move(*url), std::move(authorization)};
    provide_credential(slot, std::move(credential));
  };
  env.cloud.close_slot = [](CloudCredentialSlot& slot) { close_slot(slot); };
  env.cloud.open_transcription = [](const CloudPlan& plan, transcription::ProviderPtr local,
                                    std::span<const AudioSource> sources) {
    return open_transcription(plan, std::move(local), sources);
  };
  env.answer = live_answer_hooks();
  return env;
}

namespace {


std::int64_t saturated(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}
}  // namespace

// ---- the bridge

TranscriptBridge::TranscriptBridge(BridgeEnvironment env) : env_(std::move(env)) {}

TranscriptBridge::~TranscriptBridge() {
  // A session left running at exit: its workers hold only shared records, so stop and join.
  auto guard = active.lock_ignoring_poison();
  if (!*guard) return;
  ActiveSession session = std::move(**guard);
  guard->reset();
  session.stop->store(true);
  session.threads.clear();  // joins
}

std::expected<void, std::string> TranscriptBridge::set_paused(bool paused) {
  auto guard = lock_or_stop(active);
  if (!*guard) return std::unexpected(std::string("no active transcript bridge session to pause/resume"));
  (*guard)->paused->store(paused);
  return {};
}

std::vector<std::string> clean_key_terms(std::span<const std::string> terms) {
  static constexpr std::size_t kMaxChars = 60;
  static constexpr std::size_t kMaxTerms = 100;
  std::vector<std::string> out;
  for (const std::string& term : terms) {
    if (out.size() >= kMaxTerms) break;
    std::string_view t = unicode::trim(term);
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < t.size() && chars < kMaxChars) {
      (void)unicode::decode_next(t, pos);
      ++chars;
    }
    if (pos == 0) continue;
    out.push_back(unicode::sanitize_utf8(t.substr(0, pos)));
  }
  return out;
}

bool transcript_bridge_is_active(TranscriptBridge& bridge) { return lock_or_stop(bridge.active)->has_value(); }

models::LiveTranscription prefetch_view(std::shared_ptr<TranscriptBridge> bridge) {
  auto clock = bridge->env().clock;
  return {[bridge = std::move(bridge)] { return transcript_bridge_is_active(*bridge); }, std::move(clock)};
}

bool transcript_bridge_is_paused(TranscriptBridge& bridge) {
  auto guard = lock_or_stop(bridge.active);
  return *guard && (*guard)->paused->load();
}

std::optional<std::int64_t> transcript_bridge_idle_seconds(TranscriptBridge& bridge) {
  auto guard = lock_or_stop(bridge.last_voice);
  if (!*guard) return std::nullopt;
  return (*guard)->idle_us(bridge.env().clock->monotonic_now()) / 1'000'000;
}

void transcript_bridge_mark_activity(TranscriptBridge& bridge) {
  auto guard = lock_or_stop(bridge.last_voice);
  if (!*guard) return;
  LastVoiceClock& clock = **guard;
  clock.raise(session_clock_us(clock.base, bridge.env().clock->monotonic_now()));
}

std::expected<void, std::string> transcript_bridge_set_cloud_allowed(TranscriptBridge& bridge, bool allowed) {
  auto guard = lock_or_stop(bridge.active);
  if (!*guard) return std::unexpected(std::string("no active transcript bridge session"));
  auto session = lock_or_stop(*(*guard)->session);
  (*session)->set_cloud_allowed(allowed);
  return {};
}

std::expected<void, std::string> transcript_bridge_provide_cloud_socket(TranscriptBridge& bridge,
                                                                        std::string_view provider,
                                                                        std::optional<std::string> socket_url,
                                                                        std::optional<std::string> authorization) {
  if (!socket_url) authorization.reset();
  std::shared_ptr<CloudCredentialSlot> slot;
  {
    auto slots = lock_or_stop(bridge.vendor_slots);
    if (slots->empty()) return std::unexpected(std::string("no cloud transcription is running"));
    auto it = std::find_if(slots->begin(), slots->end(), [&](const auto& entry) { return entry.first == provider; });
    if (it == slots->end()) return std::unexpected(std::string("no such speech vendor in this session"));
    slot = it->second;
  }
  // The list's lock is released before the hand-over, which wakes the waiting session.
  if (slot) bridge.env().cloud.provide_credential(*slot, std::move(socket_url), std::move(authorization));
  return {};
}

// ---- statistics

double BridgeStatistics::billed_seconds() const {
  double seconds = static_cast<double>(audio_sent_us.load()) / 1'000'000.0;
  for (const auto& usage : cloud_usage) {
    if (!usage) continue;
    auto total = usage->lock();
    if (total) seconds += **total;  // a poisoned total adds nothing, as the meter treats it
  }
  return seconds;
}

// Not `wire::bridge_stats`: here the speech ratio divides by the frames' duration in whole
// microseconds, rounded once, where that one multiplies by 0.032 s; the two can differ in the
// last digit, and a reply that changed digits under a merge would be a change of behaviour.
wire::BridgeStats bridge_stats(const BridgeStatistics& c) {
  constexpr auto r = std::memory_order_relaxed;
  wire::BridgeStats s;
  const std::uint64_t frames = c.frames_processed.load(r);
  const std::uint64_t gate_frames = c.gate_frames.load(r);
  s.billed_seconds = c.billed_seconds();
  s.speech_seconds = static_cast<double>(c.speech_us.load(r)) / 1'000'000.0;
  if (s.speech_seconds > 0) s.billed_ratio = s.billed_seconds / s.speech_seconds;
  s.frames_processed = saturated(frames);
  if (frames > 0) s.speech_ratio = s.speech_seconds / (static_cast<double>(frames) * 0.032);
  if (gate_frames > 0) {
    s.layer0_rejection_rate = static_cast<double>(c.gate_rejected.load(r)) / static_cast<double>(gate_frames);
  }
  s.dropped_audio_frames = saturated(c.dropped_audio_frames.load(r));
  if (c.jitter_count.load(r) > 0) {
    s.audio_callback_jitter_max_ms = static_cast<double>(c.jitter_max_us.load(r)) / 1000.0;
  }
  if (c.loopback_signal_seen.load(r)) {
    s.loopback_health = wire::LoopbackHealth::ok;
  } else if (c.loopback_expected.load(r) && c.mic_speech_us.load(r) > wire::kSuspectSilentAboveUs) {
    s.loopback_health = wire::LoopbackHealth::suspect_silent;
  } else {
    s.loopback_health = wire::LoopbackHealth::listening;
  }
  return s;
}

std::string transcript_bridge_stats(TranscriptBridge& bridge) {
  std::shared_ptr<BridgeStatistics> stats = *lock_or_stop(bridge.statistics);
  wire::BridgeStats out;
  const double billed = stats->billed_seconds();
  const double speech = static_cast<double>(stats->speech_us.load()) / 1'000'000.0;
  const std::uint64_t frames = stats->frames_processed.load();
  const std::uint64_t gate_frames = stats->gate_frames.load();
  out.billed_seconds = billed;
  out.speech_seconds = speech;
  if (speech > 0) out.billed_ratio = billed / speech;
  out.frames_processed = frames;
  if (frames > 0) out.speech_ratio = speech / (static_cast<double>(frames) * 32'000.0 / 1'000'000.0);
  if (gate_frames > 0) out.layer0_rejection_rate = static_cast<double>(stats->gate_rejected.load()) / static_cast<double>(gate_frames);
  out.dropped_audio_frames = stats->dropped_audio_frames.load();
  if (stats->jitter_count.load() > 0) out.audio_callback_jitter_max_ms = static_cast<double>(stats->jitter_max_us.load()) / 1'000.0;
  if (stats->loopback_signal_seen.load()) {
    out.loopback_health = wire::LoopbackHealth::ok;
  } else if (stats->loopback_expected.load() && stats->mic_speech_us.load() > wire::kSuspectSilentAboveUs) {
    out.loopback_health = wire::LoopbackHealth::suspect_silent;
  } else {
    out.loopback_health = wire::LoopbackHealth::listening;
  }
  return wire::write(out);
}

std::string transcript_bridge_levels(TranscriptBridge& bridge) {
  std::shared_ptr<BridgeStatistics> stats = *lock_or_stop(bridge.statistics);
  wire::BridgeLevels out;
  const auto started_at = stats->started_at();
  if (started_at) {
    const std::int64_t now = session_clock_us(*started_at, bridge.env().clock->monotonic_now());
    auto figures = [&](AudioSource source) -> std::optional<wire::SourceLevels> {
      const LevelBlock& block = stats->level(source);
      if (!block.started.load()) return std::nullopt;
      wire::SourceLevels l;
      l.listening_ms = std::max<std::int64_t>(0, now - block.listening_since_us.load()) / 1'000;
      const std::int64_t last = block.last_signal_us.load();
      if (last >= 0) l.last_signal_ago_ms = std::max<std::int64_t>(0, now - last) / 1'000;
      l.speech_ms = block.speech_us.load() / 1'000;
      l.level_dbfs = block.level_db.load();
      l.peak = block.peak.load();
      l.clipped_samples = block.clipped_samples.load();
      return l;
    };
    out.mic = figures(AudioSource::Mic);
    out.loopback = figures(AudioSource::Loopback);
  }
  return wire::write(out);
}

// ---- stop

namespace {

// Empties the vendor slots and closes each, so a worker (or a start in progress) waiting for the
// front end's credential stops waiting rather than holding the stop up for its whole timeout.
void close_vendor_slots(TranscriptBridge& bridge) {
  TranscriptBridge::VendorSlots slots = std::exchange(*lock_or_stop(bridge.vendor_slots), {});
  if (!bridge.env().cloud.close_slot) return;
  for (auto& [vendor, slot] : slots) {
    if (slot) bridge.env().cloud.close_slot(*slot);
  }
}

// Takes the running session out of `active`; given `only`, just the session whose stop flag it
// holds. The lock is released before the caller finishes the session.
std::optional<ActiveSession> take_active(TranscriptBridge& bridge,
                                         const std::shared_ptr<std::atomic<bool>>* only = nullptr) {
  auto guard = lock_or_stop(bridge.active);
  if (!*guard || (only != nullptr && (*guard)->stop != *only)) return std::nullopt;
  return std::exchange(*guard, std::nullopt);
}

// The rest of a stop, once the session is taken out of `active` (and the vendor slots closed):
// joins its threads, closes the session and sends the finals it gave while closing.
void finish_stop(shell::App& app, TranscriptBridge& bridge, ActiveSession taken) {
  lock_or_stop(bridge.last_voice)->reset();
  taken.stop->store(true);
  for (auto& t : taken.threads) {
    if (t.joinable()) t.join();
  }
  taken.threads.clear();

  std::shared_ptr<SharedSession> shared = std::move(taken.session);
  if (shared.use_count() != 1) {
    support::diag("TB-04", "the session is still held elsewhere; it ends with its last holder");
    return;
  }
  auto guard = shared->lock();
  if (!guard) return;  // poisoned by a panic: dropped without close
  transcription::SessionPtr session = std::move(**guard);
  if (!session) return;
  auto closed = session->close();
  if (!closed) {
    support::diag("TB-03", "{}", closed.error().display());
  } else if (closed->count != 0) {
    support::diag("TB-02", "{}", closed->count);
  }
  // The finals the tiers gave while closing, and whatever the pump had not drained yet: the last
  // words of the session would otherwise never reach the front end.
  emit_closing_finals(app, *session->events(), taken.spans.get());
}

}  // namespace

void transcript_bridge_stop(shell::App& app, TranscriptBridge& bridge) {
  // First of all: a start waiting for a credential would otherwise hold the stop up.
  close_vendor_slots(bridge);
  // A start in progress finishes first, so its session is the one stopped.
  std::lock_guard starting(bridge.starting);
  if (auto taken = take_active(bridge)) finish_stop(app, bridge, std::move(*taken));
}

void transcript_bridge_end_session(shell::App& app, TranscriptBridge& bridge,
                                   const std::shared_ptr<std::atomic<bool>>& session_stop) {
  // A start holds `starting` only while no session runs (it refuses one that does before it
  // touches the vendor slots), so waiting for it here holds nothing up.
  std::lock_guard starting(bridge.starting);
  // Only the session that ended: the front end may have stopped it and started another.
  auto taken = take_active(bridge, &session_stop);
  if (!taken) return;
  close_vendor_slots(bridge);
  finish_stop(app, bridge, std::move(*taken));
}

void hand_session_end_to_runtime(const std::shared_ptr<shell::App>& app,
                                 std::shared_ptr<std::atomic<bool>> session_stop) {
  std::weak_ptr<shell::App> weak = app;
  // Refused only while the program shuts down, whose exit step stops the bridge itself.
  (void)app->runtime().spawn([weak, session_stop = std::move(session_stop)] {
    auto strong = weak.lock();
    if (!strong) return;
    if (auto bridge = strong->try_state<TranscriptBridge>()) transcript_bridge_end_session(*strong, *bridge, session_stop);
  });
}

// ---- prewarm

std::expected<void, std::string> transcript_bridge_prewarm(shell::App& app, TranscriptBridge& bridge,
                                                           retrieval::RetrievalState& retrieval) {
  VEL_ASSIGN_OR_RETURN(auto dir, local_model_dir(app, "transcription-local"));
  if (auto r = bridge.env().prewarm_local(app, dir); !r) return r;
  auto entry = models::registry(app)->status_of(models::ModelRole::embedder);
  if (entry && entry->status == models::ModelState::ready) {
    // Ready by size alone: a file that turns out not to match is fetched again in the
    // background, not waited for. The look and load run on their own thread, not the
    // command's; a file the runtime refuses is told by the model's entry.
    (void)retrieval::start_embedder_road(retrieval, app);
  }
  return {};
}

}  // namespace velmorrith::desktop::live
