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

namespace {

// What the user can do about a data folder that will not do, by what named it.
std::string data_folder_remedy(std::string_view from) {
  if (from == "--data-dir") return "give --data-dir another folder";
  if (from == "VELMORRITH_DATA_DIR") return "set VELMORRITH_DATA_DIR to another folder, or give one with --data-dir";
  if (from == "XDG_DATA_HOME") return "set XDG_DATA_HOME to another folder, or give a data folder with --data-dir";
  return "give a data folder with --data-dir or VELMORRITH_DATA_DIR";
}

std::string runtime_folder_remedy(bool in_xdg) {
  return in_xdg ? "set XDG_RUNTIME_DIR to a folder of your own (mode 700), or unset it"
                : "give a data folder of your own, or set XDG_RUNTIME_DIR to a folder of your own (mode 700)";
}

// Whether the existing folder `st` describes is the user's alone, as the runtime folder must be:
// another user's, or one that others may enter or write in, could hand the program's socket and
// token to them.
std::optional<std::string> not_the_users_alone(const struct stat& st) {
  if (st.st_uid != ::getuid()) return fmt::format("belongs to another user (uid {})", st.st_uid);
  if ((st.st_mode & 077) != 0) {
    return fmt::format("is open to other users (mode {:o}, where it must be 700)", st.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launch_folders_problem(const LaunchFolders& folders) {
  if (folders.data_dir) {
    if (auto why = folder_problem(*folders.data_dir)) {
      return fmt::format("the data folder {} (from {}) {}; {}", folders.data_dir->string(), folders.data_dir_from, *why,
                         data_folder_remedy(folders.data_dir_from));
    }
  }
  if (!folders.runtime_dir) return std::nullopt;
  const fs::path& run = *folders.runtime_dir;
  const std::string remedy = runtime_folder_remedy(folders.runtime_in_xdg);
  if (folders.runtime_in_xdg) {
    // The base folder is the session's, made by the system for this user alone: one that is
    // not is told, never used (the program's folder and socket would go inside it).
    const fs::path base = run.parent_path();
    if (auto why = folder_problem(base)) {
      return fmt::format("the runtime folder {} (from XDG_RUNTIME_DIR) {}; {}", base.string(), *why, remedy);
    }
    if (struct stat st{}; ::stat(base.c_str(), &st) == 0) {
      if (auto why = not_the_users_alone(st)) {
        return fmt::format("the runtime folder {} (from XDG_RUNTIME_DIR) {}; {}", base.string(), *why, remedy);
      }
    }
  }
  const char* where = folders.runtime_in_xdg ? "in XDG_RUNTIME_DIR" : "in the data folder";
  if (auto why = folder_problem(run)) return fmt::format("the runtime folder {} ({}) {}; {}", run.string(), where, *why, remedy);
  // A wider mode of the program's own folder is narrowed when it is taken; another owner is not
  // the program's to change.
  if (struct stat st{}; ::stat(run.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    return fmt::format("the runtime folder {} ({}) belongs to another user (uid {}); {}", run.string(), where, st.st_uid,
                       remedy);
  }
  if (auto fits = platform::single_instance::socket_fits(run); !fits) {
    return fmt::format("the runtime folder {} ({}) cannot be used: {}; {}", run.string(), where, fits.error().message,
                       folders.runtime_in_xdg ? "set XDG_RUNTIME_DIR to a shorter path"
                                              : "give a data folder with a shorter path, or set XDG_RUNTIME_DIR");
  }
  return std::nullopt;
}

std::optional<std::string> make_launch_folders(const LaunchFolders& folders) {
  if (folders.data_dir) {
    if (auto made = support::create_folders(*folders.data_dir); !made) {
      return fmt::format("the data folder {} (from {}) cannot be made: {}; {}", folders.data_dir->string(),
                         folders.data_dir_from, errno_text(made.error()), data_folder_remedy(folders.data_dir_from));
    }
  }
  if (folders.runtime_dir) {
    if (auto made = support::create_folders(*folders.runtime_dir); !made) {
      return fmt::format("the runtime folder {} ({}) cannot be made: {}; {}", folders.runtime_dir->string(),
                         folders.runtime_in_xdg ? "in XDG_RUNTIME_DIR" : "in the data folder", errno_text(made.error()),
                         runtime_folder_remedy(folders.runtime_in_xdg));
    }
  }
  return std::nullopt;
}

std::string no_data_folder_problem(const char* home) {
  const std::string_view why = home == nullptr || *home == '\0' ? "HOME is not set"
                                                                 : "HOME is not an absolute path";
  return fmt::format(
      "app_data_dir must resolve on every supported platform: no data folder is named ({}); set HOME to your home "
      "folder, or name a data folder with --data-dir, VELMORRITH_DATA_DIR or XDG_DATA_HOME (an absolute path)",
      why);
}

}  // namespace velmorrith::desktop::app
