#pragma once
// Start at sign-in: the shell's autostart facility holds the setting; every successful change
// also writes the marker "autostart-offered" ("1"), so the front end knows the user has chosen
// once.

#include <expected>
#include <filesystem>
#include <string>

#include "velmorrith/platform/shell.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::support {
class FileSystem;
}  // namespace velmorrith::support

namespace velmorrith::desktop::windows {

// The start-at-sign-in offer marker ("autostart-offered").
struct AutostartMarker {
  std::filesystem::path marker;
  support::FileSystem* fs = nullptr;  // the marker's write goes through it; null: the real one
};

using wire::AutostartStatus;

// The facility's answer and the marker's presence; the facility's error text on failure.
[[nodiscard]] std::expected<AutostartStatus, std::string> autostart_state(platform::shell::App& app,
                                                                          const AutostartMarker& marker);

// Enables, or disables when it is on (nothing is asked to change when it is off already),
// then writes the marker. Errors: the facility's text, or "could not record the
// start-at-sign-in choice: <system text>" (the setting has changed already).
[[nodiscard]] std::expected<AutostartStatus, std::string> autostart_set(platform::shell::App& app,
                                                                        const AutostartMarker& marker, bool enabled);

}  // namespace velmorrith::desktop::windows
