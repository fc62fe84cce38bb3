/*
 * Keeps a set of chosen folders in canonical form and accepts a path later only if its canonical
 * form is in that set, so remember must succeed for a folder before resolve_picked does.
 */
#include "folder_picks.hpp"

#include <system_error>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::unexpected("could not resolve folder path: " + ec.message());
  return c;
}

}  // namespace

std::expected<fs::path, std::string> FolderPicks::remember(const fs::path& path) {
  auto c = resolve(path);
  if (!c) return c;
  std::error_code ec;
  if (!fs::is_directory(*c, ec)) return std::unexpected(std::string("that is not a folder"));
  auto picked = picked_.lock();
  if (!picked) return std::unexpected(picked.error());
  (*picked)->insert(*c);
  return c;
}

std::expected<fs::path, std::string> FolderPicks::resolve_picked(const fs::path& path) {
  auto c = resolve(path);
  if (!c) return c;
  auto picked = picked_.lock();
  if (!picked) return std::unexpected(picked.error());
  // Both sides are canonical, so /a/b/../c matches a remembered /a/c when b is a plain folder. The
  // match is exact: a subfolder of a remembered folder is refused.
  if (!(*picked)->contains(*c)) return std::unexpected(std::string("choose the folder with the folder picker first"));
  return c;
}

std::string path_text(const fs::path& path) { return unicode::sanitize_utf8(path.native()); }

}  // namespace velmorrith::desktop
