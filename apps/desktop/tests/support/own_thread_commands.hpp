#pragma once
// The task commands whose body runs on a thread of its own ("ipc-long") rather than on a runtime
// worker: a grant, whose first pass may wait for a whole live session, and the updater's
// commands, which wait on the update host. The tests of where each command runs share it.

#include <set>
#include <string>

namespace velmorrith::desktop::testing_commands {

inline const std::set<std::string>& own_thread_commands() {
  static const std::set<std::string> names{"folder_grant_create", "update_check", "update_download", "update_install"};
  return names;
}

}  // namespace velmorrith::desktop::testing_commands
