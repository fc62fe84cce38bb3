#pragma once
// Managed state objects of the program as a whole, one per type, registered by the setup hook and
// looked up by type by commands and threads. The other areas' state types sit in their folders.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::base {

// The application data directory, as the setup hook resolved and created it.
struct AppDataDir {
  std::filesystem::path path;
};

// The memory elasticity level, 0 at start.
struct ElasticityLevel {
  std::atomic<std::uint32_t> level{0};
};

// Removes the "open-copies" folder under the local data folder; any failure is ignored.
void clean_open_copies(const std::filesystem::path& local_dir);

// The windows' web engine keeps its site data and its cache under the data directory, so a
// second data directory never shares them and the local-data wipe removes them.
inline constexpr std::string_view kWebsiteDataFolder = "webkit";
inline constexpr std::string_view kWebsiteCacheFolder = "cache/webkit";

// data directory / "models" / `name`, created with its parents. Errors: "could not resolve app
// data directory: ..." or the creation's own text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_model_dir(const platform::shell::App& app,
                                                                                std::string_view name);

}  // namespace velmorrith::desktop::base
