#include "app/store_files.hpp"

#include <optional>
#include <system_error>

#include <fmt/core.h>

namespace velmorrith::desktop::app {

namespace fs = std::filesystem;

std::expected<std::optional<StoreFoundEmpty>, std::string> keep_aside_if_empty(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::optional<StoreFoundEmpty>();
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size != 0) return std::optional<StoreFoundEmpty>();
  // The first name free for the file and both journal files, so no earlier copy is replaced.
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = fs::path(file.string() + (n == 1 ? std::string(".empty") : fmt::format(".empty-{}", n)));
    bool taken = false;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (fs::exists(fs::symlink_status(fs::path(aside.string() + suffix), ec))) taken = true;
    }
    if (!taken) break;
  }
  // The journal files first: a journal left beside the new database would be read into it.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path journal(file.string() + suffix);
    if (!fs::exists(fs::symlink_status(journal, ec))) continue;
    fs::rename(journal, fs::path(aside.string() + suffix), ec);
    if (ec) {
      return std::unexpected(fmt::format("{} was found empty and its journal {} could not be moved aside: {}",
                                         file.string(), journal.string(), ec.message()));
    }
  }
  fs::rename(file, aside, ec);
  if (ec) return std::unexpected(fmt::format("{} was found empty and could not be moved aside: {}", file.string(), ec.message()));
  return std::optional<StoreFoundEmpty>(StoreFoundEmpty{file, aside});
}

std::string retrieval_found_empty_text(const StoreFoundEmpty& found) {
  return fmt::format(
      "Velmorrith's search index ({}) was found empty, so the folders you had granted and what was indexed from "
      "them are no longer known. Grant your folders again to search them. The empty file is kept as {}.",
      found.file.string(), found.aside.string());
}

std::string sessions_found_empty_text(const StoreFoundEmpty& found) {
  return fmt::format(
      "Velmorrith's session history ({}) was found empty, so the sessions you saved and your practice history "
      "could not be read. New sessions are saved as before. The empty file is kept as {}.",
      found.file.string(), found.aside.string());
}

}  // namespace velmorrith::desktop::app
