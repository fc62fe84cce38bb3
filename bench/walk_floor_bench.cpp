// The grant's walk beside its floor, in one run:
//   - a folder of 20,000 small files (100 folders of 200, 1 to 12 KiB each): the walk as a grant
//     runs it (`WalkContent::SizeOnly`, the first 8,000 bytes of each file read) beside `find
//     -type f` over the same tree (the listing alone) and beside a plain read of the first 8,000
//     bytes of each of the files `find` listed (open, read, close: the floor of the walk's own
//     work). Goal: within 1.5x the plain read.
//   - how soon a walk told to stop from another thread ends: the stop is set 20 ms into the
//     walk of the same folder, and the walk's end is timed from it. Goal: within 100 ms at any
//     load (the walk looks at the stop before every entry).
//   - chains of 5,000 and 12,000 nested folders, with an ignore file at every level, walked
//     under an open-file limit of 1,024 (the usual default): every file found, in time and
//     memory in line with the paths handed back (the 12,000 chain's paths are four times the
//     6,000 chain's), beside `find`.
// Each walk and plain read runs warm (the best of three); the chains' walks run in a child of
// their own for their peak memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "best_time.hpp"
#include "child_peak.hpp"
#include "velmorrith/folder-index/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace fi = velmorrith::folder_index;
using velmorrith::bench::best_ms;
using Clock = std::chrono::steady_clock;

void write_at(int dir_fd, const std::string& name, std::string_view text) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(name.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void small_files(const fs::path& root) {
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = root / ("folder-" + std::to_string(d));
    fs::create_directories(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int f = 0; f < 200; ++f) {
      const std::string text(1024 * (1 + (d * 200 + f) % 12), static_cast<char>('a' + f % 26));
      write_at(fd, "notes-" + std::to_string(f) + ".txt", text);
    }
    ::close(fd);
  }
}

// `depth` nested folders "d", each with a file and an ignore file, made through descriptors.
void chain(const fs::path& root, int depth) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int d = 0; d < depth; ++d) {
    write_at(fd, "f.txt", "x\n");
    write_at(fd, ".gitignore", "*.o\n");
    if (::mkdirat(fd, "d", 0755) != 0) std::exit(1);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The lines a command prints, and its wall time in milliseconds.
std::vector<std::string> listed(const std::string& command, double& ms) {
  const auto t0 = Clock::now();
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (::pclose(pipe) != 0) std::exit(1);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return lines;
}

// Opens each file, reads its first 8,000 bytes and closes it: what the walk does of each file,
// without deciding anything.
std::size_t plain_read(const std::vector<std::string>& paths) {
  char buf[fi::kSniffBytes];
  std::size_t bytes = 0;
  for (const std::string& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return bytes;
}

void ratio(const char* what, double ours, const char* base_name, double base, const char* goal) {
  std::printf("%-40s walk %8.1f ms | %-10s %8.1f ms | ratio %5.2f (%s)\n", what, ours, base_name, base, ours / base, goal);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/walk-floor-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const fs::path tree = base / "small";
  small_files(tree);

  std::size_t walked = 0;
  const double walk_ms = best_ms([&] { walked = fi::walk_folder(tree, {}, fi::WalkContent::SizeOnly).files.size(); });
  double find_ms = 1e18;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    double ms = 0;
    paths = listed("find " + quoted(tree) + " -type f", ms);
    find_ms = std::min(find_ms, ms);
  }
  const double read_ms = best_ms([&] { (void)plain_read(paths); }) + find_ms;
  std::printf("20,000 small files: %zu walked, %zu listed by find\n", walked, paths.size());
  ratio("walk vs find -type f (listing alone)", walk_ms, "find", find_ms, "the listing's share");
  ratio("walk vs find + plain 8,000-byte reads", walk_ms, "find+read", read_ms, "goal <= 1.5");

  // A stop 20 ms into the walk, from another thread.
  double worst_stop_ms = 0;
  for (int run = 0; run < 5; ++run) {
    std::stop_source stop;
    std::atomic<std::int64_t> told_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      told_at.store(Clock::now().time_since_epoch().count());
      stop.request_stop();
    });
    const fi::WalkResult w = fi::walk_folder(tree, {}, fi::WalkContent::SizeOnly, stop.get_token());
    const auto ended = Clock::now().time_since_epoch().count();
    stopper.join();
    if (!w.stopped) continue;  // the walk ended first
    worst_stop_ms = std::max(worst_stop_ms, static_cast<double>(ended - told_at.load()) / 1e6);
  }
  std::printf("%-40s worst of 5: %.2f ms from the stop to the walk's end (goal <= 100)\n", "walk told to stop",
              worst_stop_ms);

  for (const int depth : {5000, 12000}) {
    const fs::path root = base / ("chain-" + std::to_string(depth));
    chain(root, depth);
    std::size_t found = 0;
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) return 1;
    const auto figures = velmorrith::bench::in_child([&] {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
      const fi::WalkResult w = fi::walk_folder(root, {}, fi::WalkContent::SizeOnly);
      const std::size_t n = w.files.size();
      return ::write(pipe_fd[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n) && w.skipped.empty();
    });
    if (!figures.ok || ::read(pipe_fd[0], &found, sizeof found) != static_cast<ssize_t>(sizeof found)) found = 0;
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    double tool_ms = 0;
    const std::size_t tool_found = listed("find " + quoted(root) + " -type f", tool_ms).size();
    std::printf("chain of %5d, ignore file at each level, open files <= 1,024: %zu of %zu files, %.3f s, %.1f MB%s"
                " | find %.3f s | ratio %.2f\n",
                depth, found, tool_found, figures.seconds, figures.peak_mb, figures.ok ? "" : " (the walk failed)",
                tool_ms / 1000, figures.seconds * 1000 / tool_ms);
  }

  // The chains pass what one path may hold, which `rm -r` handles and a path-based removal does not.
  (void)!std::system(("rm -rf " + quoted(base)).c_str());
  return 0;
}
