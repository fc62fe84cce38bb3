#include "retrieval/folder_picks.hpp"

#include <optional>
#include <system_error>

#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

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
  VEL_ASSIGN_OR_RETURN(auto picked, picked_.lock());
  picked->folders.insert(*c);
  picked->latest = *c;
  return c;
}

std::expected<fs::path, std::string> FolderPicks::resolve_picked(const fs::path& path) {
  auto c = resolve(path);
  std::optional<fs::path> by_text;
  {
    VEL_ASSIGN_OR_RETURN(auto picked, picked_.lock());
    if (c && picked->folders.contains(*c)) return c;
    // A pick whose name is not valid UTF-8 went to the front end as text with U+FFFD in it, and
    // that text is all it can send back: it stands for the remembered bytes. A name that is
    // valid UTF-8 is its own text and never takes this road.
    for (const fs::path& p : picked->folders) {
      if (path_text(p) != path.native() || p.native() == path.native()) continue;
      by_text = p;
      if (p == picked->latest) break;  // two picks with the same text: the latest is what the user saw
    }
  }
  if (!by_text) {
    if (!c) return c;
    return std::unexpected(std::string("choose the folder with the folder picker first"));
  }
  // Still the canonical folder that was picked, not a link put in its place since.
  auto again = resolve(*by_text);
  if (!again) return again;
  if (*again != *by_text) return std::unexpected(std::string("choose the folder with the folder picker first"));
  return again;
}

std::string path_text(const fs::path& path) { return unicode::sanitize_utf8(path.native()); }

}  // namespace velmorrith::desktop::retrieval
