#pragma once
// The inactivity watch of a live session: one thread per session measures how long nobody has
// spoken (or marked activity), warns the user after a configurable silence, says when speech
// resumes and, after a further grace period, tells the front end that the session is over. It
// stops nothing itself: the front end ends the session on "end".
//
// Thread safety: the watcher owns its state; it reads the stop flag and the last-voice clock
// without locks (both atomics) and emits from its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "live/transcript_bridge.hpp"
#include "wire/wire.hpp"

namespace velmorrith::desktop::live {

// Whole seconds over the unsigned 64-bit range: a user may set a period far beyond any session
// to mean "never", and such a period must not wrap into a short one.
using Seconds = std::chrono::duration<std::uint64_t>;

struct InactivitySettings {
  Seconds warn_after{600};
  Seconds grace{120};
  Seconds rearm_after{60};
};

// The variable's value as whole seconds: Unicode white space trimmed, digits with at most one
// leading "+", not 0 and within the unsigned 64-bit range; anything else (or unset) gives
// `default_secs`.
[[nodiscard]] Seconds env_secs_or_default(const char* name, std::uint64_t default_secs);
// Both periods from VELMORRITH_LIVE_INACTIVITY_WARN_SECS and _GRACE_SECS, and the fixed re-arm.
[[nodiscard]] InactivitySettings inactivity_settings_from_env();

// "10 minutes", "1 minute", "90 seconds", "1 second".
[[nodiscard]] std::string duration_text(Seconds d);

// The toast of a "warning" or an "end": title and body; nothing for "active".
struct Toast {
  std::string title;
  std::string body;
};
[[nodiscard]] std::optional<Toast> inactivity_toast(wire::InactivityKind kind, const InactivitySettings& settings);
// Shows the toast of `kind` through the shell's notifications.
void notify_live_inactivity(platform::shell::App& app, wire::InactivityKind kind, const InactivitySettings& settings);

// The watcher's state and its once-a-second evaluation; the thread runs it, tests drive it.
class InactivityWatch {
 public:
  explicit InactivityWatch(InactivitySettings settings) : settings_(settings) {}
  // What to send for the idle time measured now, if anything.
  [[nodiscard]] std::optional<wire::InactivityKind> evaluate(std::chrono::microseconds idle);
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  InactivitySettings settings_;
  std::chrono::microseconds previous_idle_{0};
  std::optional<std::chrono::microseconds> warned_at_;
  bool ended_ = false;
};

struct InactivityInputs {
  std::shared_ptr<platform::shell::App> app;
  std::shared_ptr<support::Clock> clock;
  InactivitySettings settings;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LastVoiceClock> last_voice;
};

// The thread body: 100 ms sleeps, one evaluation every tenth, until the stop flag is set.
void live_inactivity_watcher(InactivityInputs inputs);

}  // namespace velmorrith::desktop::live
