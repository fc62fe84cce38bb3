#pragma once
// A bench's child program, timed and measured: `argv` with an input file on a descriptor of its
// own, its output collected, killed (with its process group) after a limit, and its peak
// resident size taken by /usr/bin/time in between when that is there (a child started from the
// bench would otherwise carry the bench's own resident size into what it reports).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace velmorrith::bench {

struct ChildRun {
  double seconds = 0;
  double peak_mb = 0;
  bool killed = false;
  std::string output;
};

// Runs `argv` with `input` on `input_fd` (3, or 0 for standard input), at most `output_cap`
// bytes of its output kept, killed after `limit`.
inline ChildRun run_measured(const std::vector<std::string>& argv, const std::filesystem::path& input, int input_fd,
                             std::chrono::seconds limit,
                             std::size_t output_cap = std::numeric_limits<std::size_t>::max()) {
  using Clock = std::chrono::steady_clock;
  ChildRun r;
  int out[2];
  if (::pipe(out) != 0) return r;
  // The pipe's ends may hold the descriptor the input goes to: they are moved and closed first.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, input_fd, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::filesystem::path peak_file =
      std::filesystem::temp_directory_path() / ("velmorrith-bench-peak-" + std::to_string(::getpid()));
  const bool timed = ::access("/usr/bin/time", X_OK) == 0;
  std::vector<std::string> full = argv;
  if (timed) full.insert(full.begin(), {"/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.string()});
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A group of its own, so that a kill at the limit reaches the program under /usr/bin/time.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    r.output = "(did not start)";
    return r;
  }
  const auto deadline = start + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      r.killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    if (r.output.size() < output_cap) r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (timed) {
    std::ifstream in(peak_file);
    double kib = 0;
    if (in >> kib) r.peak_mb = kib / 1024.0;
    std::filesystem::remove(peak_file);
  }
  return r;
}

}  // namespace velmorrith::bench
