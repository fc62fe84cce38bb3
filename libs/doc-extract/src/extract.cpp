// The entry points: size and extension checks in the caller's process, the parse in a helper.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "readers.hpp"
#include "runner.hpp"
#include "text_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unique_fd.hpp"

namespace velmorrith::doc_extract {

namespace {

// The extension of the file name: after its last dot; none for a name without a dot or one
// whose only dot is its first character; an extension that is not UTF-8 counts as empty.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (find_utf8_fault(ext)) return {};
  return ext;
}

// Copies at most `limit` bytes of `from` into `to`; the number copied, or an errno value.
std::expected<std::uint64_t, int> copy_bounded(int from, int to, std::uint64_t limit) {
  std::uint64_t copied = 0;
  bool use_sendfile = true;
  std::vector<char> buffer;
  while (copied < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, 1 << 20));
    ssize_t n = -1;
    if (use_sendfile) {
      n = ::sendfile(to, from, nullptr, want);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
    } else {
      buffer.resize(want);
      n = ::read(from, buffer.data(), want);
      if (n > 0) VEL_TRY(support::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

// An opened file's text: the descriptor's own file, whatever its name now points at.
std::expected<ExtractedDocument, ExtractError> extract_from(int fd, std::string_view extension, ExtractLimits limits,
                                                            CallStart called);

}  // namespace

std::expected<ExtractedDocument, ExtractError> extract_with_limits(std::string bytes, std::string_view extension,
                                                                   ExtractLimits limits) {
  const CallStart called = std::chrono::steady_clock::now();
  if (bytes.size() > limits.max_bytes) return std::unexpected(ExtractError::too_large(bytes.size(), limits.max_bytes));
  std::string lower = ascii_lower(extension);
  if (!reader_for(lower)) return std::unexpected(ExtractError::unsupported(std::move(lower)));
  auto fd = memory_file_from(bytes);
  if (!fd) return std::unexpected(ExtractError::parse("could not hand the file to the extraction helper: " + fd.error()));
  const std::uint64_t size = bytes.size();
  std::string().swap(bytes);  // the child reads its own copy
  return run_helper(*fd, size, lower, limits.timeout, limits.runner, nullptr, called);
}

std::expected<ExtractedDocument, ExtractError> extract_file(const std::filesystem::path& path, ExtractLimits limits) {
  const CallStart called = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));
  const auto meta_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (meta_size > limits.max_bytes) return std::unexpected(ExtractError::too_large(meta_size, limits.max_bytes));
  std::string lower = ascii_lower(extension_of(path));
  if (!is_extractable_extension(lower)) return std::unexpected(ExtractError::unsupported(std::move(lower)));
  // A FIFO or device in a granted folder could block or never end; only regular files are read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ExtractError::parse("not a regular file"));

  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));
  return extract_from(file.get(), lower, limits, called);
}

std::expected<ExtractedDocument, ExtractError> extract_descriptor(int fd, std::string_view extension,
                                                                  ExtractLimits limits) {
  return extract_from(fd, extension, limits, std::chrono::steady_clock::now());
}

namespace {

std::expected<ExtractedDocument, ExtractError> extract_from(int fd, std::string_view extension, ExtractLimits limits,
                                                            CallStart called) {
  std::string lower = ascii_lower(extension);
  if (!is_extractable_extension(lower)) return std::unexpected(ExtractError::unsupported(std::move(lower)));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(ExtractError::parse("not a regular file"));
  const auto opened_size = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
  if (opened_size > limits.max_bytes) return std::unexpected(ExtractError::too_large(opened_size, limits.max_bytes));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(ExtractError::parse(os_error_text(errno)));

  // The file goes straight into the child's memory file; the caller never holds its bytes.
  auto memfd = create_memory_file();
  if (!memfd) {
    return std::unexpected(ExtractError::parse("could not hand the file to the extraction helper: " + memfd.error()));
  }
  support::UniqueFd input(*memfd);
  const std::uint64_t bound = limits.max_bytes == UINT64_MAX ? UINT64_MAX : limits.max_bytes + 1;
  auto copied = copy_bounded(fd, input.get(), bound);
  if (!copied) return std::unexpected(ExtractError::parse(os_error_text(copied.error())));
  if (*copied > limits.max_bytes) {
    const auto now_size = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    return std::unexpected(ExtractError::too_large(std::max(*copied, now_size), limits.max_bytes));
  }
  seal_memory_file(input.get());
  return run_helper(input.release(), *copied, lower, limits.timeout, limits.runner, nullptr, called);
}

}  // namespace

}  // namespace velmorrith::doc_extract
