#pragma once
// Managed state objects of the program as a whole, one per type, registered by the setup hook and
// looked up by type by commands and threads. The other areas' state types sit in their folders.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::base {

// The application data directory, as the setup hook resolved and created it.
struct AppDataDir {
  std::filesystem::path path;
};

// How the program's downloads reach their hosts (updates, models, the inference runtime), as
// the set-up was given it.
struct Transport {
  egress::TransportSettings settings;
};

// The settings a download of `app` names in its request: its Transport's for as long as `app`
// lives, or null (the downloader's process default) for an App set up without one.
[[nodiscard]] const egress::TransportSettings* transport_of(const platform::shell::App& app);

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
