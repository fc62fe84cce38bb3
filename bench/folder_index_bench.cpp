// The folder walk and watch beside the tools that do the same work, in one run, on generated
// trees of 10,000 and 100,000 files with ignore files at every level:
//   - listing: the walk over a tree of empty files against `rg --files` with the same ignore
//     files honoured (goal: at most 1.5x);
//   - walk with hashing: the walk over 4 KiB files against `find -type f -print0 | xargs -0
//     sha256sum` (goal: at most 1.2x; the walk is single-threaded by design);
//   - watch setup over 10,000 directories against `inotifywait -m -r` until it reports its
//     watches established (goal: at most 1.5x).
// Each figure is the best of three warm runs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "best_time.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/folder-index/watch.hpp"

namespace {

namespace fs = std::filesystem;
namespace fi = velmorrith::folder_index;
using Clock = std::chrono::steady_clock;
using velmorrith::bench::best_ms;

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// `files` files spread over directories of 20 files, nested four deep, with an ignore file in
// every directory that leaves out *.log below it and re-includes keep.log one level down.
void make_tree(const fs::path& root, std::size_t files, std::size_t bytes_each) {
  const std::string content(bytes_each, 'x');
  std::size_t made = 0;
  for (std::size_t d = 0; made < files; ++d) {
    const fs::path dir = root / ("a" + std::to_string(d % 10)) / ("b" + std::to_string(d / 10 % 10)) /
                         ("c" + std::to_string(d / 100 % 10)) / ("d" + std::to_string(d / 1000));
    fs::create_directories(dir);
    std::ofstream(dir / ".gitignore") << "*.log\n!keep.log\n/tmp-*\n";
    for (int f = 0; f < 20 && made < files; ++f, ++made) {
      std::ofstream(dir / ("file" + std::to_string(f) + (f % 7 == 0 ? ".log" : ".txt"))) << content;
    }
  }
  std::ofstream(root / ".gitignore") << "*.log\n";
}

void print(const char* what, double ours, double theirs, double goal) {
  std::printf("%-46s ours %9.1f ms | baseline %9.1f ms | ratio %.2f (goal <= %.1f)\n", what, ours, theirs,
              ours / theirs, goal);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/folder-index-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}}) {
    const fs::path empty = base / ("empty" + std::to_string(n));
    const fs::path full = base / ("full" + std::to_string(n));
    make_tree(empty, n, 0);
    make_tree(full, n, 4096);
    std::size_t walked = 0;
    const double list_ours = best_ms([&] { walked = fi::walk_folder(empty).files.size(); });
    const double list_rg = best_ms([&] {
      shell("rg --files --hidden --no-require-git --no-ignore-global --no-ignore-parent '" + empty.string() +
            "' > /dev/null");
    });
    std::printf("tree of %zu files (%zu walked)\n", n, walked);
    print("listing vs rg --files", list_ours, list_rg, 1.5);
    const double hash_ours = best_ms([&] { (void)fi::walk_folder(full); });
    const double hash_find = best_ms([&] {
      shell("find '" + full.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null");
    });
    print("walk with hashing vs find | sha256sum", hash_ours, hash_find, 1.2);
  }

  // Watch setup over 10,000 directories.
  const fs::path dirs = base / "dirs";
  for (int a = 0; a < 100; ++a) {
    for (int b = 0; b < 100; ++b) fs::create_directories(dirs / ("a" + std::to_string(a)) / ("b" + std::to_string(b)));
  }
  const double watch_ours = best_ms([&] {
    auto w = fi::watch_folder(dirs, std::chrono::seconds(2));
    if (!w) std::exit(1);
  });
  const double watch_theirs = best_ms([&] {
    // inotifywait prints "Watches established." on stderr once every watch is in place.
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::execlp("inotifywait", "inotifywait", "-m", "-r", dirs.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[256];
    while (seen.find("Watches established") == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
  });
  print("watch setup over 10,000 directories", watch_ours, watch_theirs, 1.5);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
