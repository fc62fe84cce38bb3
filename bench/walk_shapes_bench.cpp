// The folder walk on folder shapes a real user's folder may hold, at full size, each beside the
// tool that lists the same tree in the same run:
//   - 20,000 files under a ".gitignore" of 4,000 and of 10,000 ordinary lines that match nothing
//     ("*.tmpN", "generated-N.log") beside `git ls-files --others --exclude-standard` in the same
//     tree (goal: every file walked, within a few times git);
//   - chains of 3,000 and 6,000 nested folders of one file each, beside `find`, and the same
//     with a small ignore file at every level (goal: memory in line with the paths handed back,
//     time linear in the entries, within 2 s and 256 MB).
// Each walk runs in a child process of its own, which gives its time and its peak resident
// memory; each tool's time is that of one run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_peak.hpp"
#include "velmorrith/folder-index/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace fi = velmorrith::folder_index;

void write_at(int dir_fd, const std::string& name, std::string_view text) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
  ::close(fd);
}

// A directory made (with its parents) and opened.
int make_dir(const fs::path& p) {
  fs::create_directories(p);
  return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// `files` files of plain text under one ignore file.
void flat_tree(const fs::path& root, int files, const std::string& ignore) {
  const int fd = make_dir(root);
  if (!ignore.empty()) write_at(fd, ".gitignore", ignore);
  for (int f = 0; f < files; ++f) write_at(fd, "notes-" + std::to_string(f) + ".txt", "some words\n");
  ::close(fd);
}

std::string ordinary_rules(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += i % 2 ? "generated-" + std::to_string(i) + ".log\n" : "*.tmp" + std::to_string(i) + "\n";
  }
  return out;
}

// `depth` nested folders "d", each with one file (and `ignore` as its ".gitignore" when given),
// made through descriptors, since the paths pass what one system call takes.
void chain_tree(const fs::path& root, int depth, const std::string& ignore) {
  int fd = make_dir(root);
  for (int d = 0; d < depth; ++d) {
    write_at(fd, "f.txt", "x\n");
    if (!ignore.empty()) write_at(fd, ".gitignore", ignore);
    if (::mkdirat(fd, "d", 0755) != 0) std::exit(1);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

double tool_seconds(const std::string& command, long& lines) {
  const auto t0 = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  lines = -1;
  if (pipe == nullptr) return -1;
  lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n' ? 1 : 0;
  const int status = ::pclose(pipe);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status != 0) lines = -1;
  return s;
}

void line(const char* what, const fs::path& root, const char* tool, const std::string& command) {
  std::size_t kept = 0, costly = 0;
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return;
  const auto figures = velmorrith::bench::in_child([&] {
    const fi::WalkResult w = fi::walk_folder(root, {}, fi::WalkContent::SizeOnly);
    std::size_t report[2] = {w.files.size(), 0};
    for (const auto& s : w.skipped) report[1] += s.detail == fi::kIgnoreRulesTooCostly ? 1 : 0;
    return ::write(pipe_fd[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  });
  std::size_t report[2] = {0, 0};
  if (figures.ok && ::read(pipe_fd[0], report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    kept = report[0];
    costly = report[1];
  }
  ::close(pipe_fd[0]);
  ::close(pipe_fd[1]);
  long listed = 0;
  const double base = tool_seconds(command, listed);
  std::printf("%-46s %7.3f s %7.1f MB | %zu kept, %zu told too costly | %s %7.3f s, %ld listed | ratio %6.2f%s\n", what,
              figures.seconds, figures.peak_mb, kept, costly, tool, base, listed, figures.seconds / base,
              figures.ok ? "" : " (the walk failed)");
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string git_listing(const fs::path& repo) {
  (void)!std::system(("cd " + quoted(repo) + " && git init -q . >/dev/null 2>&1").c_str());
  return "cd " + quoted(repo) +
         " && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -c core.excludesFile=/dev/null ls-files --others "
         "--exclude-standard";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/walk-shapes-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);

  flat_tree(base / "plain", 20000, "");
  flat_tree(base / "rules-4000", 20000, ordinary_rules(4000));
  flat_tree(base / "rules-10000", 20000, ordinary_rules(10000));
  line("20,000 files, no ignore file", base / "plain", "git", git_listing(base / "plain"));
  line("20,000 files, 4,000 ordinary ignore lines", base / "rules-4000", "git", git_listing(base / "rules-4000"));
  line("20,000 files, 10,000 ordinary ignore lines", base / "rules-10000", "git", git_listing(base / "rules-10000"));

  chain_tree(base / "chain-100", 100, "");
  chain_tree(base / "chain-3000", 3000, "");
  chain_tree(base / "chain-6000", 6000, "");
  chain_tree(base / "chain-ignore-3000", 3000, "*.o\n");
  chain_tree(base / "chain-ignore-6000", 6000, "*.o\n");
  line("chain of 100 folders (shallow control)", base / "chain-100", "find", "find " + quoted(base / "chain-100"));
  line("chain of 3,000 folders, one file each", base / "chain-3000", "find", "find " + quoted(base / "chain-3000"));
  line("chain of 6,000 folders, one file each", base / "chain-6000", "find", "find " + quoted(base / "chain-6000"));
  line("chain of 3,000, an ignore file at each level", base / "chain-ignore-3000", "find",
       "find " + quoted(base / "chain-ignore-3000"));
  line("chain of 6,000, an ignore file at each level", base / "chain-ignore-6000", "find",
       "find " + quoted(base / "chain-ignore-6000"));

  // The chains pass what one path may hold, which `rm -r` handles and a path-based removal does not.
  (void)!std::system(("rm -rf " + quoted(base)).c_str());
  return 0;
}
