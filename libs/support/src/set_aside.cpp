#include "velmorrith/support/set_aside.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace velmorrith::support {

namespace fs = std::filesystem;

namespace {

// Whether anything (a file, a folder, a dangling link) is at `path`; an error other than "not
// there" counts as taken, so nothing is ever moved onto a name that could not be looked at.
bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool name_taken(const fs::path& file, std::string_view tag, std::uint64_t n,
                std::initializer_list<std::string_view> companions) {
  const fs::path aside = set_aside_name(file, tag, n);
  if (taken(aside)) return true;
  for (std::string_view suffix : companions) {
    if (taken(fs::path(aside.string() + std::string(suffix)))) return true;
  }
  return false;
}

// The first free number from `from` on, as far as the copies already there are numbered without
// gaps: doubling, then halving, so a folder holding many copies costs a few dozen looks, not one
// per copy. A number found free that is taken in between is caught by the rename itself.
std::uint64_t first_free(const fs::path& file, std::string_view tag, std::uint64_t from,
                         std::initializer_list<std::string_view> companions) {
  if (!name_taken(file, tag, from, companions)) return from;
  std::uint64_t low = from;  // taken
  std::uint64_t step = 1;
  std::uint64_t high = from + step;
  while (name_taken(file, tag, high, companions)) {
    low = high;
    if (step < (std::uint64_t{1} << 40)) step *= 2;
    high = low + step;
  }
  while (high - low > 1) {
    const std::uint64_t mid = low + (high - low) / 2;
    (name_taken(file, tag, mid, companions) ? low : high) = mid;
  }
  return high;
}

}  // namespace

fs::path set_aside_name(const fs::path& file, std::string_view tag, std::uint64_t n) {
  std::string name = file.string();
  name.push_back('.');
  name.append(tag);
  if (n > 1) {
    name.push_back('-');
    name.append(std::to_string(n));
  }
  return fs::path(std::move(name));
}

bool is_set_aside_name(std::string_view name, std::string_view file_name, std::string_view tag) {
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(tag)) return false;
  name.remove_prefix(tag.size());
  if (name.empty()) return true;
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  if (name.empty() || name.size() > 19 || name.front() == '0') return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  return ec == std::errc() && end == name.data() + name.size() && n >= 2;
}

std::vector<fs::path> set_aside_copies(const fs::path& file, std::string_view tag) {
  std::vector<fs::path> out;
  const std::string file_name = file.filename().string();
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_set_aside_name(it->path().filename().string(), file_name, tag)) out.push_back(it->path());
  }
  return out;
}

std::expected<SetAside, int> set_aside(const fs::path& file, std::string_view tag,
                                       std::initializer_list<std::string_view> companions, FileSystem* fs) {
  FileSystem& files = fs != nullptr ? *fs : real_file_system();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(errno);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::uint64_t n = 1;
  // Each round either moves the file or finds its name taken in between and goes to a higher
  // number; a name taken in between again and again is someone else's race, given up on.
  for (int round = 0; round < 64; ++round) {
    n = first_free(file, tag, n, companions);
    const fs::path aside = set_aside_name(file, tag, n);
    // The companions first: a journal left beside a database made anew would be read into it.
    std::vector<std::pair<fs::path, fs::path>> moved;
    int failed = 0;
    for (std::string_view suffix : companions) {
      const fs::path from(file.string() + std::string(suffix));
      if (!taken(from)) continue;
      const fs::path to(aside.string() + std::string(suffix));
      if (auto r = files.rename_no_replace(from, to); !r) {
        if (r.error() == ENOENT) continue;
        failed = r.error();
        break;
      }
      moved.emplace_back(from, to);
    }
    if (failed == 0) {
      if (auto r = files.rename_no_replace(file, aside); !r) failed = r.error();
    }
    if (failed == 0) {
      if (auto d = files.sync_folder(folder); !d) return std::unexpected(d.error());
      return SetAside{file, aside};
    }
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)files.rename_no_replace(it->second, it->first);
    if (failed != EEXIST) return std::unexpected(failed);
    ++n;
  }
  return std::unexpected(EEXIST);
}

}  // namespace velmorrith::support
