#pragma once
// Wire forms of the account, housekeeping and start-up records: autostart, the updater's state,
// the outcome of an installation, the crash reports and the keychain heads-up replies. Compact
// JSON, members in the order written here.

#include <span>
#include <string>

#include "account/updater.hpp"
#include "app/crash_reports.hpp"
#include "windows/autostart.hpp"

namespace velmorrith::desktop::wire {

// {"enabled":<bool>,"offered":<bool>}, both always present, in this order.
[[nodiscard]] std::string write(const windows::AutostartStatus& s);

// {"status": text, "version": text or null, "notes": text or null}; all three always written.
[[nodiscard]] std::string write(const account::UpdateState& state);

// "installed" or "needs_manual", as a JSON string: the reply of update_install is the outcome's
// text itself, as the updater's callers read it.
[[nodiscard]] std::string write(account::InstallOutcome outcome);

// [{"file":…,"line":…,"os":…,"arch":…}, …]; "[]" when there are none.
[[nodiscard]] std::string write(std::span<const app::CrashReport> reports);

// {"refused":false}: nothing is asked of the key store ahead of its first use.
[[nodiscard]] std::string keychain_prepare_outcome();
// {"needed":false,"prompts":0}: the key store of this system asks the user nothing.
[[nodiscard]] std::string keychain_heads_up_status();

}  // namespace velmorrith::desktop::wire
