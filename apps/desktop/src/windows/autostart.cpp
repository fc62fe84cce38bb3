/*
 * Reads and changes the start-at-sign-in setting through the shell, and leaves a marker file
 * behind once a change has gone through. A change runs in a fixed order: the facility first, the
 * marker second, then a fresh read of both, so the reply shows what is in force rather than what
 * was requested.
 */
#include "windows/autostart.hpp"

#include <array>
#include <system_error>

#include "base/file_write.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::windows {

namespace fs = std::filesystem;

std::expected<AutostartStatus, std::string> autostart_state(platform::shell::App& app, const AutostartMarker& marker) {
  auto on = app.autostart()->is_enabled();
  VEL_TRY(on, support::as_text);
  std::error_code ec;
  bool offered = fs::exists(marker.marker, ec);  // unreadable metadata counts as not offered
  return AutostartStatus{*on, offered};
}

std::expected<AutostartStatus, std::string> autostart_set(platform::shell::App& app, const AutostartMarker& marker,
                                                          bool enabled) {
  const auto& facility = app.autostart();
  if (enabled) {
    VEL_TRY(facility->enable(), support::as_text);
  } else {
    auto on = facility->is_enabled();
    VEL_TRY(on, support::as_text);
    // A setting that is off already still counts as a choice: the marker below is written in this
    // case too.
    if (*on) {
      VEL_TRY(facility->disable(), support::as_text);
    }
  }
  static constexpr std::array<std::uint8_t, 1> kOne{'1'};
  fs::path tmp = marker.marker;
  tmp += ".partial";
  if (auto w = base::write_file_then_rename(tmp, marker.marker, kOne, marker.fs); !w) {
    return std::unexpected("could not record the start-at-sign-in choice: " + w.error());
  }
  return autostart_state(app, marker);
}

}  // namespace velmorrith::desktop::windows
