#pragma once
// The live-compact window: a small always-on-top window showing the live answers. The native
// side creates it or brings it forward, pins it on top, makes it click-through (mouse input
// passes to the windows beneath), closes it, and relays the state value the front end
// publishes for it.
//
// Threads: every function may be called from any thread; window operations are carried out on
// the shell's loop and waited for. Opening, closing, pinning and click-through are transitions:
// each holds `CompactWindowState::transitions` from its one read-and-write of the flags to the
// end of its window operations, so racing commands take turns and the window always matches
// the flags last stored (never unpinned while letting clicks through). The data locks are held
// only for the read or write of their own part.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop::windows {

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
  // Held across one whole change of the flags and the window, so the window follows the
  // flags in the order they were stored. Never taken on the shell's loop.
  std::mutex transitions;
};

inline constexpr std::string_view kCompactWindowLabel = "live-compact";
inline constexpr std::string_view kCompactWindowRoute = "/live/compact";
inline constexpr std::string_view kCompactWindowTitle = "Velmorrith: answers";
inline constexpr std::string_view kCompactStateEvent = "live-compact-state";
inline constexpr std::string_view kCompactClickThroughEvent = "live-compact-click-through";

// How the window is built when it does not exist.
[[nodiscard]] platform::shell::WindowConfig compact_window_config();

// The stored (on_top, click_through) pair; `CompactWindowState` is looked up through `app`.
std::expected<CompactWindowFlags, std::string> read_compact_flags(platform::shell::App& app);
// Stores both flags (the defaults: unpinned, taking mouse input); when the window exists, makes
// it ignore mouse input exactly when `click_through` is true and sends it
// "live-compact-click-through". Never touches always-on-top.
std::expected<void, std::string> apply_compact_flags(platform::shell::App& app, CompactWindowFlags flags);

// Shows and focuses an existing window (flags kept), or resets the flags and builds it.
std::expected<void, std::string> compact_window_open(platform::shell::App& app);
// Stores `update` as the latest state and, when the window exists, sends it to that window only
// as "live-compact-state".
std::expected<void, std::string> compact_window_update(platform::shell::App& app, CompactWindowState& state,
                                                       json::Value update);
// The latest stored update; nullopt when none is stored.
std::expected<std::optional<json::Value>, std::string> compact_window_last_update(CompactWindowState& state);
// Sets always-on-top on the window when it exists; turning it off also turns click-through off.
std::expected<void, std::string> compact_window_set_on_top(platform::shell::App& app, bool on_top);
// No window: false, nothing changes. Otherwise click-through becomes `on` (the opposite of the
// stored value when absent), only while on top; returns the value now in force.
std::expected<bool, std::string> compact_window_set_click_through(platform::shell::App& app, std::optional<bool> on);
// Clears the stored update, resets the flags and closes the window when it exists.
std::expected<void, std::string> compact_window_close(platform::shell::App& app, CompactWindowState& state);

}  // namespace velmorrith::desktop::windows
