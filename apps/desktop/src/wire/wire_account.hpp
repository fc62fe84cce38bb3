#pragma once
// Wire forms of the account, housekeeping and start-up records: autostart, the updater's state,
// the outcome of an installation, the crash reports and the keychain heads-up replies. Compact
// JSON, members in the order written here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::desktop::wire {

// Whether the program starts at sign-in.
struct AutostartStatus {
  bool enabled = false;  // the facility reports the start at sign-in
  bool offered = false;  // the marker file exists
};

// The updater's state as the front end sees it, and how an installation ended.
struct UpdateState {
  std::string status;  // "ready", "available", "idle" or "unsupported"
  std::optional<std::string> version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

enum class InstallOutcome { installed, needs_manual };

// One crash report of an earlier run.
struct CrashReport {
  std::string file;  // 1 to 120 bytes
  std::uint32_t line = 0;
  std::string_view os;    // the running system
  std::string_view arch;  // the processor architecture
};

// {"enabled":<bool>,"offered":<bool>}, both always present, in this order.
[[nodiscard]] std::string write(const AutostartStatus& s);

// {"status": text, "version": text or null, "notes": text or null}; all three always written.
[[nodiscard]] std::string write(const UpdateState& state);

// "installed" or "needs_manual", as a JSON string: the reply of update_install is the outcome's
// text itself, as the updater's callers read it.
[[nodiscard]] std::string write(InstallOutcome outcome);

// [{"file":…,"line":…,"os":…,"arch":…}, …]; "[]" when there are none.
[[nodiscard]] std::string write(std::span<const CrashReport> reports);

// {"refused":false}: nothing is asked of the key store ahead of its first use.
[[nodiscard]] std::string keychain_prepare_outcome();
// {"needed":false,"prompts":0}: the key store of this system asks the user nothing.
[[nodiscard]] std::string keychain_heads_up_status();

}  // namespace velmorrith::desktop::wire
