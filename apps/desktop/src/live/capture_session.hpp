#pragma once
// The capture session: the record that the user may capture audio right now, and the owner of
// the running microphone and system-audio captures. A signed capture token opens it (only the
// sources its claims allow are started), fresh tokens renew it, and it ends by a stop, by the
// tray's "End session", or by its expiry watcher once the token has been expired for longer
// than the grace (30 s), so a front end that stops renewing cannot keep the microphone open.
//
// Threads: the expiry watcher (one per started session) and the one-shot text-recognition
// re-check; each is joined by the next capture command that replaces it, by a stop, or when
// the session is destroyed, never from its own thread.
// Locks: `active_` (the session lock) is held across token verification and the opening of the
// streams, and while a stop joins the capture workers; `watcher_` and `recheck_` are taken only
// without it. A poisoned session lock or a clock before 1970 stops the program.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velmorrith/audio-capture/capture_stream.hpp"
#include "velmorrith/platform/audio.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::desktop::retrieval {
struct RetrievalState;
}  // namespace velmorrith::desktop::retrieval

namespace velmorrith::desktop::live {

// The calls this area makes into others, by their declared signatures: the retrieval state's
// session pins, the reading window's re-check and the microphone consent probe. Tests put their
// own in.
struct CaptureHooks {
  std::function<std::expected<void, std::string>(retrieval::RetrievalState&)> pin_session_folders;
  std::function<std::expected<void, std::string>(retrieval::RetrievalState&)> unpin_session_folders;
  std::function<void(platform::shell::App&)> recheck_window;
  std::function<wire::PermissionState()> microphone_consent_probe;
};
[[nodiscard]] CaptureHooks default_capture_hooks();

// Where the session's devices, time and neighbours come from.
struct CaptureEnvironment {
  std::shared_ptr<platform::audio::AudioHost> host;  // nullptr: PulseAudio
  std::shared_ptr<support::Clock> clock;             // nullptr: the system clock
  std::shared_ptr<support::Clock> stream_clock;      // the capture workers' clock; nullptr: `clock`
  std::optional<CaptureHooks> hooks;                 // nullopt: default_capture_hooks()
};

// The running captures of an active session; a session may run with neither.
struct ActiveCapture {
  std::optional<audio_capture::CaptureStream> mic;
  std::optional<audio_capture::CaptureStream> loopback;
};

// What mic_diagnosis reads of a running microphone stream, under the session lock.
struct MicStreamState {
  std::uint64_t restart_failures = 0;
  audio_capture::AudioDeviceState state = audio_capture::AudioDeviceState::none;
  std::uint32_t sample_rate = 0;
};

// Shared handles into one running capture, valid across its reopenings.
struct StreamHandles {
  std::shared_ptr<audio_capture::RingBuffer> ring;
  std::shared_ptr<audio_capture::Jitter> jitter;
  std::shared_ptr<const std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<const std::atomic<std::uint16_t>> channels;
};
struct CaptureHandles {
  std::optional<StreamHandles> mic;
  std::optional<StreamHandles> loopback;
};

// The built-in capture-token key (64 hex digits), a build setting.
[[nodiscard]] std::string_view builtin_capture_token_public_key();
// $VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX when set to valid UTF-8 (even empty), else the
// built-in key. Not decoded here: a malformed override fails verification as "invalid public key".
[[nodiscard]] std::string capture_token_public_key();

class CaptureSession {
 public:
  // Ring capacity of each stream, in samples (5 s of 48 kHz stereo).
  static constexpr std::uint64_t kRingCapacity = 480'000;

  // `expiry_grace_ms`: how long capture may run past the token's expiry; `watch_interval_ms`:
  // the expiry watcher's period.
  CaptureSession(std::uint64_t expiry_grace_ms, std::uint64_t watch_interval_ms, CaptureEnvironment env = {});
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  // Ends capture and joins every thread the session started.
  ~CaptureSession();

  [[nodiscard]] bool is_active() const { return capturing_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t expiry_grace_ms() const { return expiry_grace_ms_; }
  [[nodiscard]] std::uint64_t watch_interval_ms() const { return watch_interval_ms_; }
  [[nodiscard]] std::int64_t expires_at_ms() const { return expires_at_ms_.load(std::memory_order_acquire); }

  // Verifies the token and opens the sources its claims allow; starts the expiry watcher, which
  // stops `app`'s transcript bridge with the capture: the bridge reads only this capture's
  // streams, and must not read as running on stopped ones.
  // Errors: "capture session already active", "invalid capture token: <reason>", the text of a
  // refused source, "could not start thread 'capture-expiry': <reason>" (the sources stopped
  // again).
  [[nodiscard]] std::expected<void, std::string> start(std::string_view token, std::weak_ptr<platform::shell::App> app);
  // Errors: "no active capture session to renew", "invalid capture token: <reason>",
  // "renewed token no longer authorizes mic capture" / "... loopback capture".
  [[nodiscard]] std::expected<void, std::string> renew(std::string_view token);
  // Ends capture (stops and joins the streams); a second call finds nothing to stop.
  void stop_streams();
  // Asks the expiry watcher to end and joins it. REQUIRES: not on the watcher's thread.
  void end_watcher();
  // Runs the hooks' recheck_window once on a thread of its own, after joining the previous one.
  void start_recheck(const std::shared_ptr<platform::shell::App>& app);

  // True when a microphone stream ran and was asked to restart.
  [[nodiscard]] bool restart_mic();
  // The running microphone's device name, unless blank.
  [[nodiscard]] std::optional<std::string> mic_name();
  [[nodiscard]] std::optional<MicStreamState> mic_state();
  // Handles of the streams of the active session (none without one).
  [[nodiscard]] CaptureHandles stream_handles();

  [[nodiscard]] platform::audio::AudioHost& host() const { return *host_; }
  [[nodiscard]] const CaptureHooks& hooks() const { return hooks_; }

 protected:
  // Set by a started session, cleared when its streams stop.
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stop_requested_{false};

 private:
  void watch(std::stop_token stop, const std::weak_ptr<platform::shell::App>& app);
  [[nodiscard]] std::expected<std::int64_t, std::string> now_ms() const;
  [[nodiscard]] support::PoisonableMutex<std::optional<ActiveCapture>>::Guard lock_active();

  // Constant after construction.
  const std::uint64_t expiry_grace_ms_;
  const std::uint64_t watch_interval_ms_;
  const std::shared_ptr<platform::audio::AudioHost> host_;
  const std::shared_ptr<support::Clock> clock_;
  const audio_capture::CaptureContext capture_ctx_;
  const CaptureHooks hooks_;
  // Read without the lock.
  std::atomic<std::int64_t> expires_at_ms_{0};
  // The session lock.
  support::PoisonableMutex<std::optional<ActiveCapture>> active_{"capture session lock"};
  // Guarded by watcher_mutex_: the last started watcher.
  std::mutex watcher_mutex_;
  std::optional<std::jthread> watcher_;
  // Guarded by recheck_mutex_: the last re-check thread.
  std::mutex recheck_mutex_;
  std::optional<std::jthread> recheck_;
};

// ---- command bodies
[[nodiscard]] std::expected<void, std::string> capture_session_start(const std::shared_ptr<platform::shell::App>& app,
                                                                     CaptureSession& state, retrieval::RetrievalState& retrieval,
                                                                     std::string_view token);
[[nodiscard]] std::expected<void, std::string> capture_session_renew(CaptureSession& state, std::string_view token);
void capture_session_stop(const std::shared_ptr<platform::shell::App>& app, CaptureSession& state,
                          retrieval::RetrievalState& retrieval);
[[nodiscard]] std::optional<std::string> capture_session_mic_name(CaptureSession& state);
[[nodiscard]] bool restart_mic_capture(CaptureSession& state);
[[nodiscard]] wire::MicDiagnosis mic_diagnosis(CaptureSession& state);

// Whether the application's capture session is active, asked through the application held
// weakly (false once it is gone): what the idle unloader asks before each sweep.
[[nodiscard]] std::function<bool()> capture_active_probe(std::weak_ptr<platform::shell::App> app);

// The sound server's answer for the microphone; system audio needs no permission here.
[[nodiscard]] wire::CapturePermissionStatus microphone_consent_probe();

}  // namespace velmorrith::desktop::live
