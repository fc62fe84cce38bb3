#pragma once
// The two databases of the data folder as files: a database this program made before that is
// now found empty (a failing disk, a restore or a tool that cut it to nothing) is never taken as
// a new one without a word. Its file is kept aside beside itself (support/set_aside.hpp), a new
// one is made in its place, and the user is told once what was lost and what to do
// (base/notices.hpp).
//
// Why an empty file means "made before": every open of either database writes its header and
// schema at once, so the program never leaves one of them empty behind; an empty file is one
// that lost what it held. A missing file is a first start, or one the user moved away on
// purpose (the start's stop message says to), and is made anew without a word.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmorrith/support/set_aside.hpp"

namespace velmorrith::desktop::app {

// When `file` exists and holds no byte, sets it (and its journal files "-wal" and "-shm", when
// there are any) aside as "<name>.empty", or "<name>.empty-<n>" when that name is taken, and says
// where; nothing when the file is missing, not a plain file or not empty. An error is the
// rename's, in words that name the file.
[[nodiscard]] std::expected<std::optional<support::SetAside>, std::string> keep_aside_if_empty(
    const std::filesystem::path& file);

}  // namespace velmorrith::desktop::app
