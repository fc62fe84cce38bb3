#include "app/store_files.hpp"

#include <system_error>

#include <fmt/core.h>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::desktop::app {

namespace fs = std::filesystem;

std::expected<std::optional<support::SetAside>, std::string> keep_aside_if_empty(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::optional<support::SetAside>();
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size != 0) return std::optional<support::SetAside>();
  // The journal files go along: a journal left beside the new database would be read into it.
  auto aside = support::set_aside(file, "empty", {"-wal", "-shm"});
  if (!aside) {
    return std::unexpected(
        fmt::format("{} was found empty and could not be moved aside: {}", file.string(), support::errno_text(aside.error())));
  }
  return std::optional<support::SetAside>(std::move(*aside));
}

}  // namespace velmorrith::desktop::app
