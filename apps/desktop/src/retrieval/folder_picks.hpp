#pragma once
// The folders the user chose in the folder chooser during this run. A folder can be granted or
// estimated only when its root resolves to one of them, so the front end cannot have an
// arbitrary path read. Nothing is written to disk and nothing is ever removed.
//
// Thread safety: every member may be called from any thread; the lock is held only for the
// insert or the lookup, never while a path is resolved or the chooser is open.

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop::retrieval {

class FolderPicks {
 public:
  explicit FolderPicks(std::shared_ptr<platform::dialog::Dialogs> dialogs = nullptr)
      : dialogs_(dialogs ? std::move(dialogs) : platform::dialog::headless_dialogs()) {}

  // Resolves `path`, requires a directory and adds it; the canonical path. Errors: "could not
  // resolve folder path: <reason>", "that is not a folder", "folder picks lock poisoned".
  [[nodiscard]] std::expected<std::filesystem::path, std::string> remember(const std::filesystem::path& path);
  // The canonical path when it was picked (whether or not it is still a directory). A text that
  // is the reply text of a pick whose name is not valid UTF-8 (U+FFFD in place of the bytes)
  // resolves to that pick, the latest one where two share a text. Errors:
  // "could not resolve folder path: <reason>", "folder picks lock poisoned", "choose the folder
  // with the folder picker first".
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_picked(const std::filesystem::path& path);

  // The dialogs this run shows (the headless ones where there are none).
  [[nodiscard]] platform::dialog::Dialogs& dialogs() { return *dialogs_; }

 private:
  std::shared_ptr<platform::dialog::Dialogs> dialogs_;
  struct Picked {
    std::set<std::filesystem::path> folders;
    std::filesystem::path latest;  // the last folder picked
  };
  support::PoisonableMutex<Picked> picked_{"folder picks lock"};
};

// The reply text of a path: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace velmorrith::desktop::retrieval
