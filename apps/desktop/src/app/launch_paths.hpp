#pragma once
// The folders a launch names, checked before anything is made in them: the data folder (from
// --data-dir, $VELMORRITH_DATA_DIR, $XDG_DATA_HOME or $HOME) and the runtime folder of the single
// instance and the transport's ipc.json (in $XDG_RUNTIME_DIR, else in the data folder). A path
// the user gave that cannot be a folder the program writes in is told in plain words (which
// path, where it came from, what is wrong) and the launch ends with 1, instead of reaching the
// single-instance step or the stores and ending there.
//
// The checks only look: stat and access on the path and its parents, nothing created or changed.
// Cheap (a few system calls a path component), no lock, no thread. What a look cannot tell (a
// path the system refuses to make, a full disk) is met, and told, by make_launch_folders or by
// the step that makes the files.

#include <filesystem>
#include <optional>
#include <string>

namespace velmorrith::desktop::app {

// What is wrong with `dir` as a folder the program makes when missing and then writes in, in
// words that follow its path ("is not a folder", "cannot be made: /x is not a folder", "cannot
// be written in: Permission denied", "cannot be used: File name too long"); nothing when it will
// do.
[[nodiscard]] std::optional<std::string> folder_problem(const std::filesystem::path& dir);

struct LaunchFolders {
  std::optional<std::filesystem::path> data_dir;
  std::string data_dir_from;  // "--data-dir", "VELMORRITH_DATA_DIR", "XDG_DATA_HOME" or "HOME"
  std::optional<std::filesystem::path> runtime_dir;
  bool runtime_in_xdg = false;  // runtime_dir is $XDG_RUNTIME_DIR/velmorrith
};

// The first folder of the launch that will not do, as the line to print: what is wrong and
// what to do ("the data folder /dev/null (from --data-dir) is not a folder; give --data-dir
// another folder"); nothing when every one will. An existing $XDG_RUNTIME_DIR must be the
// user's alone (owned by the user, mode 700), and an existing runtime folder the user's.
[[nodiscard]] std::optional<std::string> launch_folders_problem(const LaunchFolders& folders);

// Makes the data folder and the runtime folder when missing (modes as the umask leaves them);
// the first that cannot be made (a path the looks passed that the system refuses, as under
// /proc), as the line to print in the words above; nothing when both stand.
[[nodiscard]] std::optional<std::string> make_launch_folders(const LaunchFolders& folders);

// The line for a launch that names no data folder: none of --data-dir, VELMORRITH_DATA_DIR,
// an absolute XDG_DATA_HOME or an absolute HOME (`home`, the HOME found, null when unset).
[[nodiscard]] std::string no_data_folder_problem(const char* home);

}  // namespace velmorrith::desktop::app
