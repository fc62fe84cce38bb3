/*
 * Writes bytes to tmp, flushes and closes it, and only then renames it over target, so that a
 * program opening target finds either the old contents or the whole new file.
 */
#include "file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velmorrith/support/fd.hpp"

namespace velmorrith::desktop {

namespace {
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }
}  // namespace

std::expected<void, std::string> write_file_then_rename(const std::filesystem::path& tmp,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes) {
  support::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC stands in. The code is saved first because
      // closing and unlinking may overwrite errno.
      const int e = n < 0 ? errno : ENOSPC;
      fd.reset();
      ::unlink(tmp.c_str());
      return std::unexpected(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  std::error_code ec;
  // rename replaces an existing target but cannot cross file systems, so both paths must share
  // one.
  std::filesystem::rename(tmp, target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace velmorrith::desktop
