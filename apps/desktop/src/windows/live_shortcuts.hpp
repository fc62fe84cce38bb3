#pragma once
// Live global shortcuts: the front end binds key combinations to the live actions "answer",
// "click_through" and "screenshot"; a press of a bound combination sends "live-shortcut" with
// the action to the main window only.
//
// LiveShortcuts maps the facility's number of each combination this program bound to its
// action. Its lock is held only to empty the table, insert one entry or look one up, never
// across a call to the facility or an emission. Every release empties the table and
// unregisters all of the program's combinations, also those another path registered.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop::windows {

inline constexpr std::string_view kLiveShortcutEvent = "live-shortcut";

struct LiveShortcuts {
  support::PoisonableMutex<std::map<std::uint32_t, std::string>> table{"shortcuts lock"};
};

struct ShortcutBinding {
  std::string action;
  std::string keys;
};

// One element of `bindings` ("struct ShortcutBinding": an object with "action" and "keys", or
// an array of the two); the reason text when it is not one.
[[nodiscard]] std::expected<ShortcutBinding, std::string> read_binding(const json::Value& v);

// Empties the table (left as it is when its lock is poisoned) and unregisters everything; the
// facility's error text on failure.
[[nodiscard]] std::expected<void, std::string> release(platform::shell::App& app);

// Releases, then binds each in order. Replies the actions whose combination could not be read
// (or has no modifier) or registered. Errors: the release's, "unknown action <action>" (the
// earlier bindings stay), "shortcuts lock poisoned".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> set(platform::shell::App& app, LiveShortcuts& state,
                                                                      const std::vector<ShortcutBinding>& bindings);

// Whether `keys` could be bound now: true for a combination this program holds already; a free
// one is registered and unregistered again at once. Never changes LiveShortcuts.
[[nodiscard]] bool available(platform::shell::App& app, std::string_view keys);

// Un-minimises, shows and focuses "main" when it exists (the first failure is the error);
// never creates it.
[[nodiscard]] std::expected<void, std::string> raise_main(platform::shell::App& app);

// The facility's handler: a press of a bound combination emits its action to "main".
void on_live_shortcut(platform::shell::App& app, const platform::shortcuts::ShortcutEvent& event);

}  // namespace velmorrith::desktop::windows
