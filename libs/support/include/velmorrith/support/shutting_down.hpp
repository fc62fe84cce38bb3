#pragma once
// The answer to work asked for once the program has begun to end (a call, a live start, a grant,
// a download, a page to read): one text wherever it is given, so the front end can tell it from
// a failure of the work itself.
#include <string_view>

namespace velmorrith::support {

inline constexpr std::string_view kShuttingDownText = "the program is shutting down";

}  // namespace velmorrith::support
