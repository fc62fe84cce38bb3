#include "app/launch_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "velmorrith/platform/single_instance.hpp"
#include "velmorrith/support/file_io.hpp"

namespace velmorrith::desktop::app {

namespace fs = std::filesystem;
using support::errno_text;

namespace {

// The first part of `dir` that exists and is not a folder, for a path the system refused with
// "Not a directory".
std::optional<fs::path> file_in_the_way(const fs::path& dir) {
  fs::path prefix;
  for (const fs::path& part : dir) {
    if (part.empty()) break;  // the end of a path written with a trailing slash
    prefix /= part;
    struct stat st{};
    if (::stat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return prefix;
  }
  return std::nullopt;
}

// Whether the program can make entries in the existing folder `dir`.
std::optional<std::string> cannot_write_in(const fs::path& dir) {
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return errno_text(errno);
}

}  // namespace

std::optional<std::string> folder_problem(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
    if (auto why = cannot_write_in(dir)) return fmt::format("cannot be written in: {}", *why);
    return std::nullopt;
  }
  const int error = errno;
  if (error == ENOTDIR) {
    if (auto file = file_in_the_way(dir)) return fmt::format("cannot be made: {} is not a folder", file->string());
    return fmt::format("cannot be used: {}", errno_text(error));
  }
  // A name too long, a parent that cannot be searched, a loop of links.
  if (error != ENOENT) return fmt::format("cannot be used: {}", errno_text(error));
  if (::lstat(dir.c_str(), &st) == 0) return std::string("is a link to nothing");
  // Missing: it is made at start, in its nearest parent that exists.
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (auto why = cannot_write_in(p)) return fmt::format("cannot be made: {} cannot be written in: {}", p.string(), *why);
      return std::nullopt;
    }
    if (errno != ENOENT) return fmt::format("cannot be made: {}: {}", p.string(), errno_text(errno));
    if (::lstat(p.c_str(), &st) == 0) return fmt::format("cannot be made: {} is a link to nothing", p.string());
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> launch_folders_problem(const LaunchFolders& folders) {
  if (folders.data_dir) {
    if (auto why = folder_problem(*folders.data_dir)) {
      return fmt::format("the data folder {} (from {}) {}", folders.data_dir->string(), folders.data_dir_from, *why);
    }
  }
  if (!folders.runtime_dir) return std::nullopt;
  const fs::path& run = *folders.runtime_dir;
  if (folders.runtime_in_xdg) {
    const fs::path base = run.parent_path();
    if (auto why = folder_problem(base)) return fmt::format("the runtime folder {} (from XDG_RUNTIME_DIR) {}", base.string(), *why);
  }
  const char* where = folders.runtime_in_xdg ? "in XDG_RUNTIME_DIR" : "in the data folder";
  if (auto why = folder_problem(run)) return fmt::format("the runtime folder {} ({}) {}", run.string(), where, *why);
  if (struct stat st{}; ::stat(run.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    return fmt::format("the runtime folder {} ({}) belongs to another user", run.string(), where);
  }
  if (auto fits = platform::single_instance::socket_fits(run); !fits) {
    return fmt::format("the runtime folder {} ({}) cannot be used: {}; {}", run.string(), where, fits.error().message,
                       folders.runtime_in_xdg ? "set XDG_RUNTIME_DIR to a shorter path"
                                              : "give a data folder with a shorter path, or set XDG_RUNTIME_DIR");
  }
  return std::nullopt;
}

}  // namespace velmorrith::desktop::app
