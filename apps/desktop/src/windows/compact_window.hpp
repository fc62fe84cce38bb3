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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/states.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::windows {

inline constexpr std::string_view kCompactWindowLabel = "live-compact";
inline constexpr std::string_view kCompactWindowRoute = "/live/compact";
inline constexpr std::string_view kCompactWindowTitle = "Velmorrith: answers";
inline constexpr std::string_view kCompactStateEvent = "live-compact-state";
inline constexpr std::string_view kCompactClickThroughEvent = "live-compact-click-through";

// How the window is built when it does not exist.
[[nodiscard]] platform::shell::WindowConfig compact_window_config();

// The stored (on_top, click_through) pair; `CompactWindowState` is looked up through `app`.
std::expected<app::CompactWindowFlags, std::string> read_compact_flags(platform::shell::App& app);
// Stores both flags; when the window exists, makes it ignore mouse input exactly when
// `click_through` is true and sends it "live-compact-click-through". Never touches always-on-top.
std::expected<void, std::string> apply_compact_flags(platform::shell::App& app, bool on_top, bool click_through);

// Shows and focuses an existing window (flags kept), or resets the flags and builds it.
std::expected<void, std::string> compact_window_open(platform::shell::App& app);
// Stores `update` as the latest state and, when the window exists, sends it to that window only
// as "live-compact-state".
std::expected<void, std::string> compact_window_update(platform::shell::App& app, app::CompactWindowState& state,
                                                       json::Value update);
// The latest stored update; nullopt when none is stored.
std::expected<std::optional<json::Value>, std::string> compact_window_last_update(app::CompactWindowState& state);
// Sets always-on-top on the window when it exists; turning it off also turns click-through off.
std::expected<void, std::string> compact_window_set_on_top(platform::shell::App& app, bool on_top);
// No window: false, nothing changes. Otherwise click-through becomes `on` (the opposite of the
// stored value when absent), only while on top; returns the value now in force.
std::expected<bool, std::string> compact_window_set_click_through(platform::shell::App& app, std::optional<bool> on);
// Clears the stored update, resets the flags and closes the window when it exists.
std::expected<void, std::string> compact_window_close(platform::shell::App& app, app::CompactWindowState& state);

}  // namespace velmorrith::desktop::windows
