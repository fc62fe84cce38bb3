#pragma once
// Managed state objects that this part of the program defines, one per type, registered by the
// setup hook and looked up by type by commands and threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop {

// The capture session. Only its active flag exists so far: the capture issue adds the
// streams, the token expiry and the watcher. `capturing` is true while a session is active.
class CaptureSession {
 public:
  // `expiry_grace_ms`: how long capture may run past the token's expiry; `watch_interval_ms`:
  // the expiry watcher's period.
  CaptureSession(std::uint64_t expiry_grace_ms, std::uint64_t watch_interval_ms)
      : expiry_grace_ms_(expiry_grace_ms), watch_interval_ms_(watch_interval_ms) {}

  [[nodiscard]] bool is_active() const { return capturing_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t expiry_grace_ms() const { return expiry_grace_ms_; }
  [[nodiscard]] std::uint64_t watch_interval_ms() const { return watch_interval_ms_; }

 protected:
  // Set by a started session, cleared when its streams stop.
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stop_requested_{false};

 private:
  const std::uint64_t expiry_grace_ms_;
  const std::uint64_t watch_interval_ms_;
};

// The live transcription state. Its content comes with the transcript bridge; until then it is
// never registered, so its commands answer that the state is not managed.
struct TranscriptBridge {};

// The always-on-top answer window: the latest state value sent to it, and its two flags. The
// two parts have separate locks, and neither lock is held while the other is taken, while a
// window operation runs or while an event is sent.
struct CompactWindowFlags {
  bool on_top = false;
  // Only ever stored true while `on_top` is true: every write combines it with `on_top`.
  bool click_through = false;
};
struct CompactWindowState {
  // The value most recently given by the front end, verbatim; cleared when the window is closed.
  support::PoisonableMutex<std::optional<json::Value>> last_update{"compact window lock"};
  support::PoisonableMutex<CompactWindowFlags> flags{"compact window lock"};
};

// Counts webview teardowns reported to the front end.
struct WebviewLifecycle {
  std::atomic<std::uint64_t> teardowns{0};
};

// Whether the "hidden while capturing" notice was shown this run.
struct HiddenWhileCapturingNotified {
  std::atomic<bool> value{false};
};

// Whether a session started from the phone may begin; read when the main window is closed.
struct RemoteStartReady {
  std::atomic<bool> value{false};
};

// The memory elasticity level, 0 at start.
struct ElasticityLevel {
  std::atomic<std::uint32_t> level{0};
};

// The marker that the close-to-tray explainer was shown.
struct CloseExplainer {
  std::filesystem::path marker;
};

// The start-at-sign-in offer marker ("autostart-offered").
struct AutostartMarker {
  std::filesystem::path marker;
};

}  // namespace velmorrith::desktop
