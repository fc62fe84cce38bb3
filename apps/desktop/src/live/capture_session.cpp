#include "live/capture_session.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmorrith/platform/probes.hpp"
#include "live/transcript_bridge.hpp"
#include "retrieval/ocr_window.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/unicode.hpp"

#ifndef VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX_DEFAULT
#error "the build sets the built-in capture-token key"
#endif

namespace velmorrith::desktop::live {

namespace ac = audio_capture;
using std::unexpected;

namespace {

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

// The program's hooks (default_capture_hooks).
std::expected<void, std::string> pin_session_folders(retrieval::RetrievalState& r) { return r.pin_session_folders(); }
std::expected<void, std::string> unpin_session_folders(retrieval::RetrievalState& r) { return r.unpin_session_folders(); }
// A pass of the reading-window worker: a session's pins close the window, their end reopens it.
void recheck_window(platform::shell::App& app) { retrieval::recheck_window(app); }
wire::PermissionState microphone_consent() { return microphone_consent_probe().microphone; }

// The live transcription reads the capture's streams: once they stop it has nothing to hear,
// so it ends with them (a stop of an idle bridge does nothing).
void end_transcription(platform::shell::App& app) {
  if (auto bridge = app.try_state<TranscriptBridge>()) transcript_bridge_stop(app, *bridge);
}

std::string invalid_token(ac::CaptureTokenError e) { return "invalid capture token: " + std::string(ac::message(e)); }

wire::AudioDeviceState to_wire(ac::AudioDeviceState s) {
  return static_cast<wire::AudioDeviceState>(static_cast<std::uint8_t>(s));
}

}  // namespace

CaptureHooks default_capture_hooks() {
  return {&pin_session_folders, &unpin_session_folders, &recheck_window, &microphone_consent};
}

std::string_view builtin_capture_token_public_key() { return VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX_DEFAULT; }

std::string capture_token_public_key() {
  const char* v = std::getenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX");
  if (v != nullptr && unicode::is_valid_utf8(v)) return v;
  return std::string(builtin_capture_token_public_key());
}

CaptureSession::CaptureSession(std::uint64_t expiry_grace_ms, std::uint64_t watch_interval_ms, CaptureEnvironment env)
    : expiry_grace_ms_(expiry_grace_ms),
      watch_interval_ms_(watch_interval_ms),
      host_(env.host ? env.host : platform::audio::pulse_host()),
      clock_(env.clock ? env.clock : support::system_clock()),
      capture_ctx_{host_, env.stream_clock ? env.stream_clock : clock_},
      hooks_(env.hooks ? *env.hooks : default_capture_hooks()) {}

CaptureSession::~CaptureSession() {
  stop_streams();
  // A thread of ours can hold the last reference only through the application handle; it is
  // left to finish on its own then, as it cannot join itself.
  auto release = [](std::optional<std::jthread>& t) {
    if (!t || !t->joinable()) return;
    t->request_stop();
    support::join_unless_self(*t);
  };
  {
    std::lock_guard lk(watcher_mutex_);
    release(watcher_);
  }
  std::lock_guard lk(recheck_mutex_);
  release(recheck_);
}

support::PoisonableMutex<std::optional<ActiveCapture>>::Guard CaptureSession::lock_active() {
  auto g = active_.lock();
  if (!g) fatal(g.error());
  return std::move(*g);
}

std::expected<std::int64_t, std::string> CaptureSession::now_ms() const {
  const auto t = clock_->now();
  // The computer's date set before 1970 is the machine's state, not the program's fault: the
  // operation that needs the time fails with the text, and the program goes on.
  if (t.time_since_epoch().count() < 0) return unexpected("system clock is before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::expected<void, std::string> CaptureSession::start(std::string_view token,
                                                       std::weak_ptr<platform::shell::App> app) {
  const std::string key = capture_token_public_key();
  {
    auto active = lock_active();
    if (active->has_value()) return unexpected("capture session already active");
    const auto now = now_ms();
    if (!now) return unexpected(now.error());
    auto claims = ac::verify_capture_token(token, key, *now);
    if (!claims) return unexpected(invalid_token(claims.error()));
    ActiveCapture streams;
    if (claims->capture.mic) {
      auto mic = ac::start_capture(capture_ctx_, ac::AudioSource::Mic, kRingCapacity, *claims);
      if (!mic) return unexpected(mic.error().message());
      streams.mic.emplace(std::move(*mic));
    }
    if (claims->capture.loopback) {
      auto loopback = ac::start_capture(capture_ctx_, ac::AudioSource::Loopback, kRingCapacity, *claims);
      if (!loopback) return unexpected(loopback.error().message());  // the mic stream stops with `streams`
      streams.loopback.emplace(std::move(*loopback));
    }
    *active = std::move(streams);
    expires_at_ms_.store(claims->exp, std::memory_order_release);
    capturing_.store(true, std::memory_order_release);
    stop_requested_.store(false, std::memory_order_release);
  }
  auto watcher =
      support::spawn_named("capture-expiry", [this, app = std::move(app)](std::stop_token st) { watch(st, app); });
  if (!watcher) {
    // A capture nobody watches would outlive its token: it does not start, and the caller hears
    // why (a system at its limit of threads is the machine's state, not the program's fault).
    stop_streams();
    return unexpected(watcher.error().message);
  }
  std::optional<std::jthread> previous;
  {
    std::lock_guard lk(watcher_mutex_);
    previous = std::exchange(watcher_, std::move(*watcher));
  }
  // The watcher of an earlier session ends at once; joined here so none is left behind.
  if (previous && previous->joinable()) {
    previous->request_stop();
    previous->join();
  }
  return {};
}

std::expected<void, std::string> CaptureSession::renew(std::string_view token) {
  const std::string key = capture_token_public_key();
  auto active = lock_active();
  if (!active->has_value()) return unexpected("no active capture session to renew");
  const auto now = now_ms();
  if (!now) return unexpected(now.error());
  auto claims = ac::verify_capture_token(token, key, *now);
  if (!claims) return unexpected(invalid_token(claims.error()));
  if ((*active)->mic && !claims->capture.mic) return unexpected("renewed token no longer authorizes mic capture");
  if ((*active)->loopback && !claims->capture.loopback) {
    return unexpected("renewed token no longer authorizes loopback capture");
  }
  expires_at_ms_.store(claims->exp, std::memory_order_release);
  return {};
}

void CaptureSession::stop_streams() {
  stop_requested_.store(true, std::memory_order_release);
  capturing_.store(false, std::memory_order_release);
  auto active = lock_active();
  std::optional<ActiveCapture> taken = std::exchange(*active, std::nullopt);
  if (taken) {
    // Each stop joins that stream's capture worker, under the session lock.
    if (taken->mic) taken->mic->stop();
    if (taken->loopback) taken->loopback->stop();
  }
}

void CaptureSession::end_watcher() {
  std::optional<std::jthread> w;
  {
    std::lock_guard lk(watcher_mutex_);
    w = std::exchange(watcher_, std::nullopt);
  }
  if (w && w->joinable()) {
    w->request_stop();
    w->join();
  }
}

void CaptureSession::watch(std::stop_token stop, const std::weak_ptr<platform::shell::App>& app) {
  const auto interval = std::chrono::milliseconds(watch_interval_ms_);
  while (clock_->sleep_for(interval, stop)) {
    if (stop_requested_.load(std::memory_order_acquire)) return;
    const std::int64_t expires = expires_at_ms_.load(std::memory_order_acquire);
    // A clock set back before 1970 cannot tell the token's expiry: the capture ends as for an
    // expired token rather than running on unchecked.
    const auto now = now_ms();
    // Saturating: an expiry near the end of time never ends capture here.
    const auto grace = static_cast<std::int64_t>(std::min<std::uint64_t>(expiry_grace_ms_, INT64_MAX));
    if (now && (expires > INT64_MAX - grace || *now <= expires + grace)) continue;
    if (support::diagnostics_enabled()) {
      std::fputs("[CS-01]\n", stderr);
      std::fflush(stderr);
    }
    stop_streams();
    // The front end learns of it from the next capture command ("no active capture session to
    // renew") and from the bridge, which no longer reads as running.
    if (auto strong = app.lock()) end_transcription(*strong);
    return;
  }
}

void CaptureSession::start_recheck(const std::shared_ptr<platform::shell::App>& app) {
  std::weak_ptr<platform::shell::App> weak = app;
  auto hook = hooks_.recheck_window;
  std::lock_guard lk(recheck_mutex_);
  if (recheck_ && recheck_->joinable()) recheck_->join();
  auto t = support::spawn_named("ocr-recheck", [weak, hook] {
    if (auto a = weak.lock(); a && hook) hook(*a);
  });
  if (!t) {
    // The reading window is looked at again at the next start or stop of a capture.
    std::fprintf(stderr, "the reading window was not looked at again: %s\n", t.error().message.c_str());
    std::fflush(stderr);
    return;
  }
  recheck_ = std::move(*t);
}

bool CaptureSession::restart_mic() {
  auto active = lock_active();
  if (!active->has_value() || !(*active)->mic) return false;
  (*active)->mic->request_restart();
  return true;
}

std::optional<std::string> CaptureSession::mic_name() {
  auto active = lock_active();
  if (!active->has_value() || !(*active)->mic) return std::nullopt;
  std::string name = (*active)->mic->device_name();
  if (unicode::trim(name).empty()) return std::nullopt;
  return name;
}

std::optional<MicStreamState> CaptureSession::mic_state() {
  auto active = lock_active();
  if (!active->has_value() || !(*active)->mic) return std::nullopt;
  const auto& mic = *(*active)->mic;
  return MicStreamState{mic.failures(), mic.device_state(), mic.sample_rate()};
}

CaptureHandles CaptureSession::stream_handles() {
  auto active = lock_active();
  CaptureHandles out;
  if (!active->has_value()) return out;
  auto handles = [](const audio_capture::CaptureStream& s) {
    return StreamHandles{s.ring(), s.jitter(), s.sample_rate_slot(), s.channels_slot()};
  };
  if ((*active)->mic) out.mic = handles(*(*active)->mic);
  if ((*active)->loopback) out.loopback = handles(*(*active)->loopback);
  return out;
}

// ---- command bodies

std::expected<void, std::string> capture_session_start(const std::shared_ptr<platform::shell::App>& app,
                                                       CaptureSession& state, retrieval::RetrievalState& retrieval,
                                                       std::string_view token) {
  if (auto r = state.start(token, app); !r) return r;
  if (auto pinned = state.hooks().pin_session_folders(retrieval); !pinned) {
    support::diag("CS-02", "{}", pinned.error());
  }
  state.start_recheck(app);
  return {};
}

std::expected<void, std::string> capture_session_renew(CaptureSession& state, std::string_view token) {
  return state.renew(token);
}

void capture_session_stop(const std::shared_ptr<platform::shell::App>& app, CaptureSession& state,
                          retrieval::RetrievalState& retrieval) {
  state.stop_streams();
  state.end_watcher();
  state.start_recheck(app);
  if (auto unpinned = state.hooks().unpin_session_folders(retrieval); !unpinned) {
    support::diag("CS-03", "{}", unpinned.error());
  }
}

std::optional<std::string> capture_session_mic_name(CaptureSession& state) { return state.mic_name(); }

bool restart_mic_capture(CaptureSession& state) { return state.restart_mic(); }

wire::MicDiagnosis mic_diagnosis(CaptureSession& state) {
  const auto stream = state.mic_state();
  const auto name = ac::describe_input_device(state.host());
  wire::MicDiagnosis d;
  d.permission = state.hooks().microphone_consent_probe ? state.hooks().microphone_consent_probe()
                                                        : wire::PermissionState::unknown;
  if (auto n = ac::probe_input_device(state.host())) d.input_devices = *n;
  if (name) {
    wire::AudioInputDevice dev;
    dev.name = *name;
    if (stream && stream->sample_rate != 0) dev.sample_rate = stream->sample_rate;
    d.default_input = std::move(dev);
  }
  if (stream) {
    d.failure = to_wire(stream->state);
    d.restart_failures = stream->restart_failures;
  }
  return d;
}

std::function<bool()> capture_active_probe(std::weak_ptr<platform::shell::App> app) {
  return [app = std::move(app)] {
    auto strong = app.lock();
    return strong && strong->state<CaptureSession>()->is_active();
  };
}

wire::CapturePermissionStatus microphone_consent_probe() {
  wire::CapturePermissionStatus status;
  switch (platform::probes::decide_consent(platform::probes::read_microphone_consent())) {
    case platform::probes::Permission::Granted: status.microphone = wire::PermissionState::granted; break;
    case platform::probes::Permission::Denied: status.microphone = wire::PermissionState::denied; break;
    case platform::probes::Permission::Unknown: status.microphone = wire::PermissionState::unknown; break;
  }
  return status;
}

}  // namespace velmorrith::desktop::live
