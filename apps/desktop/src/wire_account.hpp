#pragma once
// Wire forms of the account and start-up records.

#include <string>

#include "autostart.hpp"

namespace velmorrith::desktop::wire {

// {"enabled":<bool>,"offered":<bool>}, both always present, in this order.
[[nodiscard]] std::string write(const AutostartStatus& s);

}  // namespace velmorrith::desktop::wire
