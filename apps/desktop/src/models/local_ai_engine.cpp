/*
 * Gets a runtime library whose SHA-256 equals the pin and hands it to ai_engine. start calls init,
 * which under one mutex tries the shipped copy and then fetch_runtime, itself a cache lookup
 * followed by a download. Each candidate passes through open_verified, and the VerifiedLibrary it
 * yields keeps the descriptor open, so it must live until probe and commit have used its
 * descriptor path. The transport's stop token runs through the hashing and the download, and a
 * stopped run is kept apart from a real failure.
 */
#include "models/local_ai_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/deployment.hpp"
#include "base/file_write.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/shared_disk_read.hpp"
#include "velmorrith/support/shutting_down.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::models {

namespace fs = std::filesystem;

namespace {

// 200 * 1024 * 1024 bytes, the size limit given to each download request.
constexpr std::uint64_t kRuntimeCap = 209'715'200;
constexpr std::string_view kDestination = "model-host";
constexpr std::string_view kPurpose = "On-device AI: the engine that runs the models";

// Allocated once and not deleted, so a thread still inside init while the program exits does not
// meet a destroyed mutex.
std::mutex& engine_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

using support::errno_text;

}  // namespace

// Leaves the transport at its defaults; a caller that needs the program's own transport and stop
// must set it, as start does.
RuntimeSource default_runtime_source() {
  auto origins = base::download_origins();
  return RuntimeSource{std::string(base::runtime_pin()), {origins.begin(), origins.end()}};
}

// The path means this file only inside this process and only while fd stays open; once it is
// closed, the number may name another file.
fs::path VerifiedLibrary::descriptor_path() const { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }

// Three outcomes: an error when the file could not be read or the check was stopped, an empty
// optional when the bytes differ from the pin, and otherwise the library with its open descriptor.
std::expected<std::optional<VerifiedLibrary>, std::string> open_verified(const fs::path& path, std::string_view pin,
                                                                          const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(std::string(support::kShuttingDownText));
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  hash::Sha256 h;
  std::vector<std::uint8_t> buf(support::kSharedReadStep);
  for (;;) {
    // The library is some 30 MB, seconds of a slow disk: a quit does not wait for its end.
    if (stop.stop_requested()) return std::unexpected(std::string(support::kShuttingDownText));
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  // Compared as text, so the pin must be written in the same hex form and letter case that to_hex
  // produces.
  if (hash::to_hex(h.finish()) != pin) return std::optional<VerifiedLibrary>();
  return std::optional<VerifiedLibrary>(VerifiedLibrary{path, std::move(fd)});
}

// Takes no lock. Calls for the same cache_dir share one ".tmp" name and must not overlap; init
// sees to that with its mutex.
std::expected<VerifiedLibrary, std::string> fetch_runtime(const fs::path& cache_dir, const RuntimeSource& source) {
  if (auto made = support::create_folders(cache_dir); !made) {
    return std::unexpected("could not create onnxruntime cache directory: " + support::errno_text(made.error()));
  }
  std::error_code ec;
  const fs::path target = cache_dir / LocalAiEngine::kLibraryFileName;
  // symlink_status does not follow links, so a dangling link also counts as present and its failed
  // open is returned as the error. Only a cached file that reads well but does not match leads on
  // to the download.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto cached = open_verified(target, source.pin, source.transport.stop);
    VEL_TRY(cached);
    if (*cached) return std::move(**cached);
  }
  const egress::PinnedFile file{source.pin, std::string(LocalAiEngine::kLibraryFileName)};
  auto bytes = egress::fetch_pinned(source.origins, file, std::nullopt, egress::sha256_verifier(source.pin),
                                    egress::thread_sleeper(source.transport.stop),
                                    [&source](const std::string& url, std::chrono::milliseconds quiet_limit) {
                                      egress::FetchRequest r;
                                      r.max_bytes = kRuntimeCap;
                                      r.url = url;
                                      r.destination = kDestination;
                                      r.purpose = kPurpose;
                                      r.category = egress::EgressCategory::model;
                                      // The request points into source, which therefore has to
                                      // outlive the fetch.
                                      r.transport = &source.transport;
                                      r.quiet_limit = quiet_limit;
                                      return egress::fetch_one(r);
                                    },
                                    egress::quiet_budget_of(&source.transport));
  VEL_TRY(bytes, support::as_text);
  // Hashed again before anything is written, so bytes that do not match leave the cached file as
  // it was.
  if (egress::sha256_hex(*bytes) != source.pin) {
    return std::unexpected(fmt::format("checksum mismatch for {}: refusing to write a file that doesn't match its pin",
                                       LocalAiEngine::kLibraryFileName));
  }
  // The temporary file sits in the same folder as the target, so the rename stays within one file
  // system and replaces the old copy in one step.
  fs::path tmp = target;
  tmp += ".tmp";
  VEL_TRY(base::write_file_then_rename(tmp, target, *bytes));
  // Checked once more through the descriptor that will be loaded.
  auto written = open_verified(target, source.pin, source.transport.stop);
  VEL_TRY(written);
  // The bytes read back differ from those just checked in memory. The file stays at target, but
  // the next call hashes it again and, on a mismatch, downloads afresh.
  if (!*written) {
    return std::unexpected(fmt::format("checksum mismatch for {}: refusing to write a file that doesn't match its pin",
                                       LocalAiEngine::kLibraryFileName));
  }
  return std::move(**written);
}

std::expected<VerifiedLibrary, std::string> fetch_runtime(const fs::path& cache_dir) {
  return fetch_runtime(cache_dir, default_runtime_source());
}

std::expected<void, std::string> init(const std::optional<fs::path>& resource_path, const fs::path& cache_dir,
                                      const RuntimeSource& source) {
  std::lock_guard lock(engine_mutex());
  // Asked under the lock, so a caller that waited for another's successful start returns here
  // without hashing or downloading.
  if (ai_engine::is_ready()) return {};
  std::optional<VerifiedLibrary> chosen;
  if (resource_path) {
    // Any failure of the shipped copy only means the next source is tried; the diagnostics say
    // why it was passed over.
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined is treated as absent.
    if (!fs::exists(*resource_path, ec)) {
      support::diag("AE-02", "no inference runtime beside the program at {}", resource_path->string());
    } else if (auto shipped = open_verified(*resource_path, source.pin, source.transport.stop); !shipped) {
      // A check the program's stop ended says nothing of the copy, and no other source is tried.
      if (source.transport.stop.stop_requested()) return std::unexpected(std::string(support::kShuttingDownText));
      support::diag("AE-02", "the inference runtime beside the program cannot be read: {}: {}", resource_path->string(),
                    shipped.error());
    } else if (!*shipped) {
      support::diag("AE-02", "the inference runtime beside the program does not match its pin: {}",
                    resource_path->string());
    } else if (auto probed = ai_engine::probe_library((*shipped)->descriptor_path()); !probed) {
      support::diag("AE-02", "the inference runtime beside the program will not load: {}: {}", resource_path->string(),
                    probed.error());
    } else {
      // The move takes the open descriptor along, so the file that was hashed and probed is also
      // the one committed.
      chosen = std::move(**shipped);
    }
  }
  if (!chosen) {
    VEL_ASSIGN_OR_RETURN(auto fetched, fetch_runtime(cache_dir, source));
    // No source is left after this one, so a failed probe ends init with its error, unlike that of
    // the shipped copy.
    VEL_TRY(ai_engine::probe_library(fetched.descriptor_path()));
    chosen = std::move(fetched);
  }
  // chosen stays alive until the call returns, which keeps the descriptor path valid while the
  // library is committed.
  return ai_engine::commit_library(chosen->descriptor_path(), chosen->path);
}

std::expected<void, std::string> init(const std::optional<fs::path>& resource_path, const fs::path& cache_dir) {
  return init(resource_path, cache_dir, default_runtime_source());
}

bool start(LocalAiEngine& engine, const RuntimeSource& source) {
  auto r = init(engine.resource_path, engine.cache_dir, source);
  // Ended by the program's stop, the start learnt nothing of the runtime: its last failure stays.
  if (!r && source.transport.stop.stop_requested()) return false;
  // Locked only after init has returned, so a reader of last_error does not wait through a
  // download. If the lock cannot be had, the outcome is not stored but the return value is still
  // right.
  auto guard = engine.last_error.lock();
  if (r) {
    if (guard) **guard = std::nullopt;
    return true;
  }
  support::diag("AE-01", "{}", r.error());
  if (guard) **guard = r.error();
  return false;
}

bool start(LocalAiEngine& engine) {
  RuntimeSource source = default_runtime_source();
  // Without this the start would run on default transport settings and would not hear the engine's
  // stop token.
  source.transport = engine.transport;
  return start(engine, source);
}

}  // namespace velmorrith::desktop::models
