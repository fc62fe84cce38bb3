#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::vad {

namespace fs = std::filesystem;

namespace {

// Held for the whole of a fetch, so two starts never download or write the file together.
std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::expected<egress::Bytes, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  egress::Bytes bytes;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

// Writes `bytes` to `path` and forces them to the disk; the error is the system's text.
std::expected<void, std::string> write_synced(const fs::path& path, const egress::Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<fs::path, VadError> fetch_silero_vad_model(const fs::path& dir, const SileroModelSource& source) {
  // No pin, no file can be accepted: nothing is asked of any host.
  if (source.sha256.empty()) return std::unexpected(VadError::unavailable());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(VadError::fetch("could not create cache dir: " + ec.message()));
  const fs::path target = dir / kSileroVadFile;

  std::lock_guard lock(download_mutex());
  if (fs::exists(target, ec)) {
    auto cached = read_file(target);
    if (!cached) return std::unexpected(VadError::fetch("could not read cached model: " + cached.error()));
    if (egress::sha256_hex(*cached) == source.sha256) return target;
  }

  const egress::PinnedFile file{source.sha256, std::string(kSileroVadFile)};
  const egress::FetchFn fetch_url = [&source](const std::string& url) -> egress::FetchResult<egress::Bytes> {
    // A cap and a time limit besides the stall guard: a broken or hostile origin can neither fill
    // memory nor hold a session's start for long.
    egress::FetchRequest request;
    request.max_bytes = source.max_bytes;
    request.timeout = source.timeout;
    request.url = url;
    request.destination = "model-host";
    request.purpose = "On-device AI: hearing when someone speaks";
    request.category = egress::EgressCategory::model;
    return egress::fetch(request, [](std::uint64_t, std::optional<std::uint64_t>) {}, nullptr);
  };
  auto bytes = egress::fetch_pinned(source.origins, file, source.upstream, egress::sha256_verifier(source.sha256),
                                    source.sleep, fetch_url);
  if (!bytes) return std::unexpected(VadError::fetch(bytes.error().display()));

  const std::string digest = egress::sha256_hex(*bytes);
  if (digest != source.sha256) {
    return std::unexpected(VadError::fetch("checksum mismatch: expected " + source.sha256 + ", got " + digest +
                                           " -- refusing to write a model asset that doesn't match its pinned hash"));
  }
  fs::path temp = target;
  temp.replace_extension("tmp");
  if (auto written = write_synced(temp, *bytes); !written) {
    fs::remove(temp, ec);
    return std::unexpected(VadError::fetch("could not write model: " + written.error()));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(VadError::fetch("could not finalize model write: " + ec.message()));
  }
  return target;
}

}  // namespace velmorrith::vad
