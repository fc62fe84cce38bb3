#pragma once
// Wire forms of the account and start-up records: autostart, the updater's state and the
// outcome of an installation. Compact JSON, members in the order written here.

#include <string>

#include "autostart.hpp"
#include "updater.hpp"

namespace velmorrith::desktop::wire {

// {"enabled":<bool>,"offered":<bool>}, both always present, in this order.
[[nodiscard]] std::string write(const AutostartStatus& s);

// {"status": text, "version": text or null, "notes": text or null}; all three always written.
[[nodiscard]] std::string write(const updater::UpdateState& state);

// "installed" or "needs_manual", as a JSON string.
[[nodiscard]] std::string write(updater::InstallOutcome outcome);

}  // namespace velmorrith::desktop::wire
