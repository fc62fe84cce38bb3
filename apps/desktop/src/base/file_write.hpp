#pragma once
// Writing a downloaded file into place: the bytes go to a temporary file beside the target,
// are flushed to the disk, and the file is renamed onto the target, so the target is either the
// old file or the whole new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace velmorrith::support {
class FileSystem;
}  // namespace velmorrith::support

namespace velmorrith::desktop::base {

// Writes, fsyncs and renames; the system's error text on failure. A failed write removes the
// temporary file; a failed rename leaves it for the next attempt to overwrite. The calls go
// through `fs` (null: the real file system).
[[nodiscard]] std::expected<void, std::string> write_file_then_rename(const std::filesystem::path& tmp,
                                                                      const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      support::FileSystem* fs = nullptr);

}  // namespace velmorrith::desktop::base
