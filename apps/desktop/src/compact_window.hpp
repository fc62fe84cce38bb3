#pragma once
// The bodies of the compact window commands that the matcher serves: the latest state value
// sent to "live-compact", and its on-top and click-through flags.

#include <expected>
#include <optional>
#include <string>

#include "states.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop {

inline constexpr std::string_view kCompactWindowLabel = "live-compact";
inline constexpr std::string_view kCompactStateEvent = "live-compact-state";

// Stores `update` as the latest state and, when the window exists, sends it to that window only
// as "live-compact-state".
std::expected<void, std::string> compact_window_update(platform::shell::App& app, CompactWindowState& state,
                                                       json::Value update);
// Sets always-on-top when the window exists; click-through stays on only while on top.
std::expected<void, std::string> compact_window_set_on_top(platform::shell::App& app, bool on_top);
// No window: false, nothing changes. Otherwise click-through becomes `on` (the opposite of the
// stored value when absent), only while on top; returns the state now in force.
std::expected<bool, std::string> compact_window_set_click_through(platform::shell::App& app, std::optional<bool> on);

}  // namespace velmorrith::desktop
