#pragma once
// The two databases of the data folder as files: a database this program made before that is
// now found empty (a failing disk, a restore or a tool that cut it to nothing) is never taken as
// a new one without a word. Its file is kept aside beside itself, a new one is made in its place,
// and the user is told once what was lost and what to do.
//
// Why an empty file means "made before": every open of either database writes its header and
// schema at once, so the program never leaves one of them empty behind; an empty file is one
// that lost what it held. A missing file is a first start, or one the user moved away on
// purpose (the start's stop message says to), and is made anew without a word.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::desktop::app {

// One database found empty and kept aside.
struct StoreFoundEmpty {
  std::filesystem::path file;   // where it was
  std::filesystem::path aside;  // the name it is kept under now
};

// When `file` exists and holds no byte, renames it (and its journal files "-wal" and "-shm",
// when there are any) beside itself to "<name>.empty", or "<name>.empty-<n>" when that name is
// taken, and says where; nothing when the file is missing, not a plain file or not empty. An
// error is the rename's, in words that name the file.
[[nodiscard]] std::expected<std::optional<StoreFoundEmpty>, std::string> keep_aside_if_empty(
    const std::filesystem::path& file);

// What the user is told about each database found empty.
inline constexpr std::string_view kRetrievalFoundEmptyTitle = "Your folders need granting again";
[[nodiscard]] std::string retrieval_found_empty_text(const StoreFoundEmpty& found);
inline constexpr std::string_view kSessionsFoundEmptyTitle = "Saved sessions could not be read";
[[nodiscard]] std::string sessions_found_empty_text(const StoreFoundEmpty& found);

// What the start tells the user once it stands (a notification and a diagnostics line).
struct StartNotice {
  std::string title;
  std::string text;
};

}  // namespace velmorrith::desktop::app
