// Running an outside program from a bench (a baseline such as recollindex).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velmorrith::bench {

// Runs the program with its arguments, its output into `log`; its exit status, -1 when it did
// not start.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Indexes `folder` with recollindex into a configuration of its own at `conf` (created if
// missing), without a spelling dictionary (our grant builds none) and with quiet logs; its output
// goes to conf/index.log. Its exit status, as run_program gives it.
inline int run_recollindex(const std::filesystem::path& folder, const std::filesystem::path& conf) {
  std::filesystem::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << folder.string() << "\nnoaspell = 1\nloglevel = 1\n";
  return run_program({"recollindex", "-c", conf.string()}, conf / "index.log");
}

}  // namespace velmorrith::bench
