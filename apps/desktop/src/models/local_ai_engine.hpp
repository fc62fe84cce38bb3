#pragma once
// The inference runtime loader: finds a copy of the runtime library that matches its pin (the
// shipped copy, else the one cached in the data directory, else a fresh download), checks that
// it exports the runtime's entry point and commits it, which opens the readiness gate of every
// on-device model.
//
// A file is hashed, probed and loaded through one open descriptor (/proc/self/fd/N), so a file
// swapped in after the check is never what runs.
//
// Thread safety: `ai_engine::init` holds the engine mutex for its whole run, downloads
// included; a second caller waits and then finds the runtime committed.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/deployment.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::desktop::models {

// Where the on-device inference runtime is looked for. Built once at start-up from the data
// directory; the runtime loader reads it on the first start and on every retry.
struct LocalAiEngine {
  // The runtime version the program is built against, and its library's file name.
  static constexpr std::string_view kRuntimeVersion = "1.22.0";
  static constexpr std::string_view kLibraryFileName = base::kRuntimeFileName;

  // data directory / "onnxruntime" / "1.22.0": where the downloaded library is kept.
  std::filesystem::path cache_dir;
  // The library shipped beside the program, when the program has a resource folder.
  std::optional<std::filesystem::path> resource_path;
  // How the runtime's download reaches its hosts: the program's.
  egress::TransportSettings transport;
  // The text of the last failed start; cleared by a successful one.
  support::PoisonableMutex<std::optional<std::string>> last_error{"local ai engine lock"};

  LocalAiEngine(std::filesystem::path cache, std::optional<std::filesystem::path> resource,
                egress::TransportSettings transport = {})
      : cache_dir(std::move(cache)), resource_path(std::move(resource)), transport(std::move(transport)) {}

  // The downloaded library's path inside `cache_dir`.
  [[nodiscard]] std::filesystem::path cached_library() const { return cache_dir / kLibraryFileName; }
};

// Where the runtime library comes from: its pin, the origins it is downloaded from and how the
// download reaches them.
struct RuntimeSource {
  std::string pin;
  std::vector<std::string> origins;
  egress::TransportSettings transport = {};
};

// The deployment's pin and origins.
[[nodiscard]] RuntimeSource default_runtime_source();

// A library file whose bytes matched the pin, held open.
struct VerifiedLibrary {
  std::filesystem::path path;
  support::UniqueFd fd;
  // "/proc/self/fd/N" of the held descriptor: the checked file itself, whatever the path now
  // names.
  [[nodiscard]] std::filesystem::path descriptor_path() const;
};

// Opens `path` and hashes it through the descriptor; nothing when it does not match `pin`, the
// system's error text when it cannot be read. `stop` (the program's) is heard before each read
// step: once it is requested the check ends with kShuttingDownText, which says nothing of the
// file.
[[nodiscard]] std::expected<std::optional<VerifiedLibrary>, std::string> open_verified(const std::filesystem::path& path,
                                                                                      std::string_view pin,
                                                                                      const std::stop_token& stop = {});

// The cached library in `cache_dir` when it matches the pin, else downloaded, written through
// "<name>.tmp" and renamed into place. The checks and the download end at the transport's stop.
[[nodiscard]] std::expected<VerifiedLibrary, std::string> fetch_runtime(const std::filesystem::path& cache_dir,
                                                                        const RuntimeSource& source);
[[nodiscard]] std::expected<VerifiedLibrary, std::string> fetch_runtime(const std::filesystem::path& cache_dir);

// The whole sequence: shipped copy, cache or download; probe; commit.
[[nodiscard]] std::expected<void, std::string> init(const std::optional<std::filesystem::path>& resource_path,
                                                    const std::filesystem::path& cache_dir, const RuntimeSource& source);
[[nodiscard]] std::expected<void, std::string> init(const std::optional<std::filesystem::path>& resource_path,
                                                    const std::filesystem::path& cache_dir);

// Runs ai_engine::init with the engine's paths and keeps the outcome in `last_error` (printing
// "[AE-01] <text>" when diagnostics are on), unless the transport's stop (the program's) ended
// it: that says nothing of the runtime. True when the engine is ready. Without a source:
// the deployment's, reached through the engine's transport.
bool start(LocalAiEngine& engine, const RuntimeSource& source);
bool start(LocalAiEngine& engine);

}  // namespace velmorrith::desktop::models
