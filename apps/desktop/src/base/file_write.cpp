/*
 * Replaces a file through the support library's atomic write, using a partial file the caller
 * names, and reports a failure as the system's text for its errno.
 */
#include "base/file_write.hpp"

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::desktop::base {

std::expected<void, std::string> write_file_then_rename(const std::filesystem::path& tmp,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes, support::FileSystem* fs) {
  auto w = support::write_file_atomically(
      target, bytes, {.mode = 0644, .partial = tmp, .keep_partial_on_rename_failure = true, .fs = fs});
  if (!w) return std::unexpected(support::errno_text(w.error().error));
  return {};
}

}  // namespace velmorrith::desktop::base
