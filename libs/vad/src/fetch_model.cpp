#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/shared_disk_read.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unique_fd.hpp"
#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::vad {

namespace fs = std::filesystem;

namespace {

// Held for the whole of a fetch, so two starts never download or write the file together.
std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

// A failed fetch: the user reads its cause's text, diagnostics its detail.
std::unexpected<VadError> failed(std::string detail, egress::FailureCause cause) {
  VadError e = VadError::fetch(std::move(detail), cause);
  support::diag("VD-01", "{}", e.detail());
  return std::unexpected(std::move(e));
}

// The file's SHA-256 in hex, read in steps that leave the disk to the program and hear `stop`;
// the errno of a read that failed, ECANCELED once `stop` was requested.
std::expected<std::string, int> digest_of_file(const fs::path& path, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(ECANCELED);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  hash::Sha256 sha;
  support::SharedRead how;
  how.stop = stop;
  VEL_TRY(support::read_sharing_the_disk(fd.get(), [&sha](std::string_view step) { sha.update(step); }, how));
  return hash::to_hex(sha.finish());
}

}  // namespace

std::expected<fs::path, NotCached> cached_silero_vad_model(const fs::path& dir, std::string_view sha256,
                                                           const std::stop_token& stop) {
  if (sha256.empty()) return std::unexpected(NotCached::absent);
  const fs::path target = dir / kSileroVadFile;
  auto digest = digest_of_file(target, stop);
  if (!digest && digest.error() == ECANCELED && stop.stop_requested()) return std::unexpected(NotCached::stopped);
  if (!digest || *digest != sha256) return std::unexpected(NotCached::absent);
  return target;
}

std::expected<fs::path, VadError> fetch_silero_vad_model(const fs::path& dir, const SileroModelSource& source,
                                                         const egress::FetchWatch& watch) {
  // No pin, no file can be accepted: nothing is asked of any host.
  if (source.sha256.empty()) return std::unexpected(VadError::unavailable());
  std::error_code ec;
  if (auto made = support::create_folders(dir); !made) {
    return failed("could not create cache dir: " + support::errno_text(made.error()), egress::FailureCause::disk);
  }
  const fs::path target = dir / kSileroVadFile;

  std::lock_guard lock(download_mutex());
  if (fs::exists(target, ec)) {
    auto digest = digest_of_file(target, watch.cancel);
    // Ended by the cancel, the check says nothing of the file: the fetch ends as cancelled.
    if (!digest && digest.error() == ECANCELED && watch.cancelled()) return failed("cancelled", egress::FailureCause::network);
    if (!digest) return failed("could not read cached model: " + support::errno_text(digest.error()), egress::FailureCause::disk);
    if (*digest == source.sha256) return target;
  }
  watch.began();

  const egress::PinnedFile file{source.sha256, std::string(kSileroVadFile)};
  const egress::FetchFn fetch_url = [&](const std::string& url,
                                       std::chrono::milliseconds quiet_limit) -> egress::FetchResult<egress::Bytes> {
    // A stop asked between attempts is seen before the next request is made.
    if (watch.cancelled()) return std::unexpected(egress::FetchError{egress::FetchError::Kind::cancelled, {}});
    // A cap and a time limit besides the stall guard: a broken or hostile origin can neither fill
    // memory nor hold a session's start for long.
    egress::FetchRequest request;
    request.max_bytes = source.max_bytes;
    request.timeout = source.timeout;
    request.url = url;
    request.destination = "model-host";
    request.purpose = "On-device AI: hearing when someone speaks";
    request.category = egress::EgressCategory::model;
    request.transport = &source.transport;
    request.quiet_limit = quiet_limit;
    return egress::fetch(request, watch.progress, watch.cancel);
  };
  auto bytes = egress::fetch_pinned(source.origins, file, source.upstream, egress::sha256_verifier(source.sha256),
                                    source.sleep ? source.sleep : egress::thread_sleeper(source.transport.stop), fetch_url,
                                    egress::quiet_budget_of(&source.transport));
  if (!bytes) return failed(bytes.error().display(), bytes.error().cause);

  const std::string digest = egress::sha256_hex(*bytes);
  if (digest != source.sha256) {
    return failed("checksum mismatch: expected " + source.sha256 + ", got " + digest +
                      " -- refusing to write a model asset that doesn't match its pinned hash",
                  egress::FailureCause::mismatch);
  }
  fs::path temp = target;
  temp.replace_extension("tmp");
  if (auto written = support::write_file_atomically(target, *bytes, {.mode = 0644, .partial = temp}); !written) {
    const std::string why = support::errno_text(written.error().error);
    const bool full = written.error().error == ENOSPC || written.error().error == EDQUOT;
    const auto cause = full ? egress::FailureCause::no_space : egress::FailureCause::disk;
    if (written.error().step == support::WriteStep::rename) return failed("could not finalize model write: " + why, cause);
    return failed("could not write model: " + why, cause);
  }
  return target;
}

}  // namespace velmorrith::vad
