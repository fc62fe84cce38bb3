#pragma once
// Diagnostics: one-line messages on stderr, each beginning with a bracketed tag of area and
// number ("[TB-01] could not ..."), written only while diagnostics are on.
//
// Diagnostics are on when VELMORRITH_DIAGNOSTICS is set, not empty and not exactly "0".
// diagnostics_enabled() reads the variable once per process; diagnostics_enabled_now() reads it
// on every call, for the few places that must notice a change while running.
// Never pass a secret, a token or a transcript to these functions.
//
// Thread safety: all functions may be called from any thread; each line is written whole.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmorrith::support {

// Whether a value of VELMORRITH_DIAGNOSTICS turns diagnostics on (nullptr: unset).
[[nodiscard]] bool diagnostics_value_enabled(const char* value);

// The process-wide switch: the variable as read on first use, unless a test override is set.
[[nodiscard]] bool diagnostics_enabled();
// The variable as it is now (a test override wins here too).
[[nodiscard]] bool diagnostics_enabled_now();

// For tests: forces both switches on or off; nullopt goes back to the environment.
void set_diagnostics_override(std::optional<bool> enabled);

// The line written for `tag` and `message`: "[tag] message\n", where `tag` is given without
// brackets ("TB-01"), every line break (CR, LF or CRLF) in the message becomes one space so
// the line stays one line, and invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string diag_line(std::string_view tag, std::string_view message);

// Writes diag_line(tag, message) to stderr whether or not diagnostics are on. For reports that
// must never be lost, such as a thread stopped by an escaped exception.
void write_diag_line(std::string_view tag, std::string_view message);

// Writes "[tag] <formatted message>" to stderr when diagnostics_enabled().
template <class... Args>
void diag(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  if (!diagnostics_enabled()) return;
  write_diag_line(tag, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velmorrith::support
