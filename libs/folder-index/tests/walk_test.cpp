// The folder walk over trees the tests make: order, skip rules and their texts, hashes against
// sha256sum, descriptor-safe opening, names that are not UTF-8, caller rules, and ignore
// decisions checked against git itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"
#include "velmorrith/support_testing/command_output.hpp"

namespace velmorrith::folder_index {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

fs::path make_temp_dir() { return velmorrith::testing::make_temp_dir("walk"); }

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the command printed, whatever its end: a missing tool is told by its output.
std::string run(const std::string& command) { return velmorrith::testing::run_command(command).out; }

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  std::vector<std::string> files(const WalkResult& w) const {
    std::vector<std::string> out;
    for (const auto& f : w.files) out.push_back(f.relative_path);
    return out;
  }
  // "relative path: wire name [detail]" of each skipped entry.
  std::vector<std::string> skipped(const WalkResult& w) const {
    std::vector<std::string> out;
    for (const auto& s : w.skipped) {
      std::string rel = fs::path(s.path).lexically_relative(root_).string();
      out.push_back(rel + ": " + std::string(wire_name(s.reason)) + (s.detail.empty() ? "" : " " + s.detail));
    }
    return out;
  }
  fs::path root_;
};

TEST_F(WalkTest, SkipRulesAndOrderAsOneTree) {
  std::string zero_at_7999(9000, 'a');
  zero_at_7999[7999] = '\0';
  std::string zero_at_8000(9000, 'a');
  zero_at_8000[8000] = '\0';
  write(root_ / "Node_Modules/kept.txt", "kept");
  write(root_ / "node_modules/x.js", "x");
  write(root_ / "sub/deep/node_modules/y.js", "y");
  write(root_ / "id_rsa.pub", "ssh-ed25519 AAAA");
  write(root_ / ".env.example", "A=1");
  write(root_ / ".envrc", "export A=1");
  write(root_ / "server.pem", "-----BEGIN-----");
  write(root_ / "keystore.p12", std::string("ab\0cd", 5));
  write(root_ / "notes7999.txt", zero_at_7999);
  write(root_ / "notes8000.txt", zero_at_8000);
  write(root_ / "scan.pdf", std::string(10000, '\0'));
  write(root_ / "empty.txt", "");
  write(root_ / "app.min.js", "min");
  write(root_ / "Gemfile.lock", "lock");
  write(root_ / "gemfile.lock", "not a lock name");
  write(root_ / "B.txt", "B");
  write(root_ / "a.txt", "a");
  write(root_ / "sub/z.txt", "z");
  fs::create_directory_symlink(root_ / "sub", root_ / "link-to-dir");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  WalkResult w = walk_folder(root_);
  EXPECT_THAT(files(w), ElementsAre("B.txt", "Node_Modules/kept.txt", "a.txt", "empty.txt", "gemfile.lock",
                                    "notes8000.txt", "scan.pdf", "sub/z.txt"));
  EXPECT_THAT(skipped(w),
              ElementsAre(".env.example: secret_pattern .env*", ".envrc: secret_pattern .env*",
                          "Gemfile.lock: denylisted Gemfile.lock", "app.min.js: denylisted *.min.js",
                          "id_rsa.pub: secret_pattern id_rsa*", "keystore.p12: binary",
                          "link-to-dir: unreadable not a regular file (symlink or special file)",
                          "node_modules: denylisted node_modules", "notes7999.txt: binary",
                          "pipe: unreadable not a regular file (symlink or special file)",
                          "server.pem: secret_pattern *.pem", "sub/deep/node_modules: denylisted node_modules"));

  // Hashes and sizes agree with sha256sum of the same files.
  for (const WalkedFile& f : w.files) {
    const std::string line = run("sha256sum '" + f.path + "'");
    EXPECT_EQ(f.content_hash, line.substr(0, 64)) << f.relative_path;
    EXPECT_EQ(f.size, fs::file_size(f.path)) << f.relative_path;
    EXPECT_EQ(f.path, root_ / f.relative_path);
  }
  EXPECT_EQ(w.files[3].content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(WalkTest, NamedPathsGetTheWalksVerdict) {
  write(root_ / "a.txt", "a");
  write(root_ / ".env", "SECRET=1");
  write(root_ / "id_rsa", "key");
  write(root_ / "server.pem", "-----BEGIN-----");
  write(root_ / ".git/config", "[remote] url = https://token@host");
  write(root_ / "node_modules/p/index.js", "x");
  write(root_ / "sub/deep/node_modules/y.js", "y");
  write(root_ / "yarn.lock", "lock");
  write(root_ / "app.min.js", "min");
  write(root_ / "blob.bin", std::string("a\0b", 3));
  write(root_ / ".gitignore", "*.log\nbuildout/\n");
  write(root_ / "sub/.gitignore", "!keep.log\n");
  write(root_ / "x.log", "ignored");
  write(root_ / "sub/keep.log", "re-included");
  write(root_ / "sub/deep/other.log", "ignored at depth");
  write(root_ / "buildout/out.txt", "in an ignored directory");
  write(root_ / "sub/deep/z.md", "# z");
  write(root_ / "outside/secret.txt", "outside");
  fs::create_directory_symlink(root_ / "outside", root_ / "linked");
  fs::create_symlink(root_ / "a.txt", root_ / "file-link.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  // Every name below the root, followed through nothing.
  std::vector<std::string> named;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink()) named.push_back(it->path().lexically_relative(root_).string());
  }
  named.push_back("linked/secret.txt");
  named.push_back("sub");
  named.push_back("gone.txt");
  named.push_back("a.txt/under-a-file");
  std::sort(named.begin(), named.end());

  const WalkResult walk = walk_folder(root_);
  const PathsCheck check = check_paths(root_, named);
  ASSERT_FALSE(check.root_error.has_value());
  EXPECT_EQ(check.walk.files, walk.files);  // same files, same hashes, same order (byte order here)
  ASSERT_EQ(check.refused.size(), check.walk.skipped.size());
  std::vector<std::string> refused;
  for (std::size_t i = 0; i < check.refused.size(); ++i) {
    const auto& e = check.walk.skipped[i];
    refused.push_back(check.refused[i] + ": " + std::string(wire_name(e.reason)) + (e.detail.empty() ? "" : " " + e.detail));
  }
  EXPECT_THAT(refused, ElementsAre(".env: secret_pattern .env*", ".git/config: denylisted .git",
                                   "app.min.js: denylisted *.min.js", "blob.bin: binary",
                                   "buildout/out.txt: git_ignored",
                                   "file-link.txt: unreadable not a regular file (symlink or special file)",
                                   "id_rsa: secret_pattern id_rsa*",
                                   "linked: unreadable not a regular file (symlink or special file)",
                                   "node_modules/p/index.js: denylisted node_modules",
                                   "pipe: unreadable not a regular file (symlink or special file)",
                                   "server.pem: secret_pattern *.pem", "sub/deep/node_modules/y.js: denylisted node_modules",
                                   "sub/deep/other.log: git_ignored", "x.log: git_ignored",
                                   "yarn.lock: denylisted yarn.lock"));
  EXPECT_THAT(check.gone, ElementsAre("a.txt/under-a-file", "gone.txt", "linked/secret.txt"));

  const PathsCheck missing = check_paths(root_ / "absent", named);
  EXPECT_EQ(missing.root_error, "No such file or directory");
  EXPECT_TRUE(missing.walk.files.empty() && missing.walk.skipped.empty() && missing.gone.empty());
}

TEST_F(WalkTest, RootsNamedLikeDeniedDirectoriesAreWalkedAndBadRootsReport) {
  write(root_ / "node_modules/.git/a.txt", "a");
  WalkResult w = walk_folder(root_ / "node_modules" / ".git");
  EXPECT_THAT(files(w), ElementsAre("a.txt"));
  WalkResult missing = walk_folder(root_ / "absent");
  ASSERT_EQ(missing.skipped.size(), 1u);
  EXPECT_EQ(missing.skipped[0].reason, SkipReason::Unreadable);
  EXPECT_EQ(missing.skipped[0].detail, "No such file or directory");
  EXPECT_TRUE(missing.files.empty());
}

TEST_F(WalkTest, NestedIgnoreFilesAndNegation) {
  write(root_ / ".gitignore", "*.log\nbuilt/\n/only-top.txt\n");
  write(root_ / "a.log", "x");
  write(root_ / "only-top.txt", "x");
  write(root_ / "sub/only-top.txt", "x");
  write(root_ / "sub/a.log", "x");
  write(root_ / "sub/.gitignore", "!keep.log\n");
  write(root_ / "sub/keep.log", "x");
  write(root_ / "sub/deep/a.log", "x");
  write(root_ / "sub/deep/keep.log", "x");
  write(root_ / "keep.log", "x");
  write(root_ / "built/x.txt", "x");
  write(root_ / "docs/.ignore", "secret-*\n");
  write(root_ / "docs/secret-plan.md", "x");
  write(root_ / "docs/plan.md", "x");
  WalkResult w = walk_folder(root_);
  EXPECT_THAT(files(w), ElementsAre(".gitignore", "docs/.ignore", "docs/plan.md", "sub/.gitignore",
                                    "sub/deep/keep.log", "sub/keep.log", "sub/only-top.txt"));
  EXPECT_THAT(skipped(w), ElementsAre("a.log: git_ignored", "built: git_ignored", "docs/secret-plan.md: git_ignored",
                                      "keep.log: git_ignored", "only-top.txt: git_ignored",
                                      "sub/a.log: git_ignored", "sub/deep/a.log: git_ignored"));
}

// Ignore files are bounded: each is read up to kIgnoreFileBytes (the line the limit cuts is
// dropped), and a directory's chain holds at most kIgnorePatterns patterns. What was cut is named.
TEST_F(WalkTest, IgnoreFilesAreReadUpToTheirLimits) {
  // Past the byte limit: "*.txt" comes after it, "cut-here" straddles it.
  std::string big = "*.log\n";
  const std::string straddling = "cut-here\n";
  while (big.size() + 200 < kIgnoreFileBytes) big += "# " + std::string(196, 'c') + "\n";
  big += std::string(kIgnoreFileBytes - big.size() - 4, '#') + "\n";
  big += straddling + "*.txt\n";
  ASSERT_GT(big.size(), kIgnoreFileBytes);
  write(root_ / "bytes/.gitignore", big);
  for (const char* f : {"a.log", "b.txt", "cut"}) write(root_ / "bytes" / f, "x");
  WalkResult bytes = walk_folder(root_ / "bytes", {}, WalkContent::SizeOnly);
  EXPECT_THAT(files(bytes), ElementsAre(".gitignore", "b.txt", "cut"));
  EXPECT_THAT(bytes.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "bytes/.gitignore", std::string(kIgnoreFileTooLarge)}));

  // The pattern limit over a chain: the root's 10,000th pattern still counts, the deeper file's
  // pattern does not.
  std::string many;
  for (std::size_t i = 0; i + 1 < kIgnorePatterns; ++i) many += "unused-" + std::to_string(i) + "\n";
  many += "*.tmp\n";
  write(root_ / "chain/.gitignore", many);
  write(root_ / "chain/x.tmp", "x");
  write(root_ / "chain/deep/.ignore", "*.md\n");
  write(root_ / "chain/deep/y.md", "y");
  WalkResult chain = walk_folder(root_ / "chain", {}, WalkContent::SizeOnly);
  EXPECT_THAT(files(chain), ElementsAre(".gitignore", "deep/.ignore", "deep/y.md"));
  EXPECT_THAT(chain.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "chain/deep/.ignore", std::string(kIgnorePatternsCut)}));

  // The byte limit over a chain: four long patterns fit, the fifth does not, and the file's
  // later patterns are left out with it.
  fs::path dir = root_ / "long";
  for (int level = 0; level < 5; ++level) {
    write(dir / ".gitignore", std::string(1'000'000, 'p') + "\n" + (level == 4 ? "*.md\n" : ""));
    dir /= "d";
  }
  write(dir.parent_path() / "z.md", "z");
  WalkResult longer = walk_folder(root_ / "long", {}, WalkContent::SizeOnly);
  EXPECT_EQ(files(longer).back(), "d/d/d/d/z.md");
  EXPECT_THAT(longer.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "long/d/d/d/d/.gitignore", std::string(kIgnorePatternsCut)}));

  // A sparse file of 128 MB costs one limit's read.
  fs::create_directories(root_ / "sparse");
  const int fd = ::open((root_ / "sparse/.gitignore").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, std::int64_t{128} << 20), 0);
  ::close(fd);
  WalkResult sparse = walk_folder(root_ / "sparse", {}, WalkContent::SizeOnly);
  EXPECT_THAT(sparse.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "sparse/.gitignore", std::string(kIgnoreFileTooLarge)}));
}

// The limits at their exact edges: a line whose newline is the limit's last byte is used, one
// ending a byte later is dropped (and a file of exactly the limit is used whole); a directory's
// 10,000th pattern applies and its 10,001st does not.
TEST_F(WalkTest, IgnoreFileLimitsHoldToTheByteAndThePattern) {
  // Filler comment lines up to `end`, then `line` (with its newline) ending at byte `end + line`.
  const auto filled = [](std::size_t end) {
    std::string text;
    while (text.size() + 200 < end) text += "# " + std::string(196, 'c') + "\n";
    text += std::string(end - text.size() - 1, '#') + "\n";
    return text;
  };
  // "*.md\n" ends exactly at the limit; nothing follows: the file is used whole.
  std::string exact = filled(kIgnoreFileBytes - 5) + "*.md\n";
  ASSERT_EQ(exact.size(), kIgnoreFileBytes);
  write(root_ / "exact/.gitignore", exact);
  write(root_ / "exact/a.md", "x");
  // "*.md\n" ends at the limit, "*.txt\n" one byte past it (its newline is the first byte over).
  std::string edge = filled(kIgnoreFileBytes - 5) + "*.md\n" + "*.txt\n";
  write(root_ / "edge/.gitignore", edge);
  for (const char* f : {"a.md", "b.txt"}) write(root_ / "edge" / f, "x");
  // Shifted by one: "*.md\n" now ends one byte past the limit and is dropped.
  std::string past = filled(kIgnoreFileBytes - 4) + "*.md\n" + "*.txt\n";
  write(root_ / "past/.gitignore", past);
  for (const char* f : {"a.md", "b.txt"}) write(root_ / "past" / f, "x");
  WalkResult w = walk_folder(root_, {}, WalkContent::SizeOnly);
  EXPECT_THAT(files(w), ElementsAre("edge/.gitignore", "edge/b.txt", "exact/.gitignore", "past/.gitignore",
                                    "past/a.md", "past/b.txt"));
  EXPECT_THAT(w.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "edge/.gitignore", std::string(kIgnoreFileTooLarge)},
                          CutIgnoreFile{root_ / "past/.gitignore", std::string(kIgnoreFileTooLarge)}));

  // One file of 10,001 patterns: the 10,000th ("*.tmp") applies, the 10,001st ("*.md") does not.
  std::string many;
  for (std::size_t i = 0; i + 1 < kIgnorePatterns; ++i) many += "unused-" + std::to_string(i) + "\n";
  write(root_ / "n/.gitignore", many + "*.tmp\n*.md\n");
  write(root_ / "n/x.tmp", "x");
  write(root_ / "n/y.md", "y");
  // Exactly 10,000: both the file and its last pattern are used whole.
  write(root_ / "m/.gitignore", many + "*.tmp\n");
  write(root_ / "m/x.tmp", "x");
  WalkResult counted = walk_folder(root_ / "n", {}, WalkContent::SizeOnly);
  EXPECT_THAT(files(counted), ElementsAre(".gitignore", "y.md"));
  EXPECT_THAT(counted.cut_ignore_files,
              ElementsAre(CutIgnoreFile{root_ / "n/.gitignore", std::string(kIgnorePatternsCut)}));
  WalkResult whole = walk_folder(root_ / "m", {}, WalkContent::SizeOnly);
  EXPECT_THAT(files(whole), ElementsAre(".gitignore"));
  EXPECT_TRUE(whole.cut_ignore_files.empty());
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Ignore files written to cost exponential time in a backtracking matcher: 10,000 lines of ten
// nested "**/" over 40 nested folders, and 10,000 lines of sixteen stars over 200-byte names.
// The walk decides every entry, and its matching work stays within a few steps per pattern per
// entry.
TEST_F(WalkTest, HostileIgnorePatternsCostBoundedWork) {
  std::string nested;
  for (int i = 0; i < 10000; ++i) nested += repeated("**/", 10) + "zz" + std::to_string(i % 10) + "\n";
  write(root_ / "nested/.gitignore", nested);
  fs::path dir = root_ / "nested";
  std::size_t entries = 1;
  for (int depth = 0; depth < 40; ++depth) {
    dir /= "d";
    for (int f = 0; f < 5; ++f) write(dir / ("f" + std::to_string(f)), "x");
    entries += 6;
  }
  write(dir / "zz3", "ignored");
  std::uint64_t before = testing::ignore_steps_spent();
  WalkResult w = walk_folder(root_ / "nested", {}, WalkContent::SizeOnly);
  EXPECT_EQ(w.files.size(), entries - 40);
  EXPECT_EQ(w.skipped.size(), 1u);
  EXPECT_LE(testing::ignore_steps_spent() - before, (entries + 1) * 10000 * 8);

  std::string stars;
  for (int i = 0; i < 10000; ++i) stars += repeated("*a", 15) + "*b" + (i == 0 ? "" : std::to_string(i)) + "\n";
  write(root_ / "stars/.gitignore", stars);
  for (int f = 0; f < 10; ++f) {
    const std::string tag = std::to_string(f);
    write(root_ / "stars" / (std::string(200 - tag.size(), 'a') + tag), "x");        // no "b" at the end
    write(root_ / "stars" / (tag + std::string(198 - tag.size(), 'x') + "ab"), "x");  // one "a" only: kept
    write(root_ / "stars" / (tag + std::string(199 - tag.size(), 'a') + "b"), "x");   // ignored
  }
  before = testing::ignore_steps_spent();
  WalkResult s = walk_folder(root_ / "stars", {}, WalkContent::SizeOnly);
  EXPECT_EQ(s.files.size(), 21u);
  EXPECT_EQ(s.skipped.size(), 10u);
  for (const auto& skip : s.skipped) EXPECT_EQ(skip.reason, SkipReason::GitIgnored) << skip.path;
  const std::size_t pattern_bytes = 40;
  EXPECT_LE(testing::ignore_steps_spent() - before, 31 * 10000 * 2 * (pattern_bytes + 200));
}

// Rules that cannot be matched within an entry's budget leave their directory unwalked and say
// so, in the walk and for a named path; the folder beside it is walked as usual.
TEST_F(WalkTest, IgnoreRulesTooCostlyToMatchAreReported) {
  std::string costly;
  for (int i = 0; i < 2000; ++i) costly += "*" + std::string(30, 'a') + "b" + std::to_string(i) + "*\n";
  write(root_ / "costly/.gitignore", costly);
  write(root_ / "costly" / std::string(200, 'a'), "x");
  write(root_ / "costly/sub/z", "x");
  write(root_ / "plain/z", "x");
  std::uint64_t before = testing::ignore_steps_spent();
  WalkResult w = walk_folder(root_, {}, WalkContent::SizeOnly);
  EXPECT_LE(testing::ignore_steps_spent() - before, 2 * kIgnoreStepsPerEntry + 100000);
  EXPECT_THAT(files(w), ElementsAre("plain/z"));
  EXPECT_THAT(skipped(w), ElementsAre("costly: unreadable " + std::string(kIgnoreRulesTooCostly)));
  // The indexer lists it with the failures, not as a rule-based skip.
  EXPECT_EQ(skip_group(w.skipped[0]), "");

  const std::vector<std::string> named = {"costly/" + std::string(200, 'a'), "costly/sub/z", "plain/z"};
  const PathsCheck check = check_paths(root_, named);
  EXPECT_THAT(check.refused, ElementsAre(named[0]));
  ASSERT_EQ(check.walk.skipped.size(), 1u);
  EXPECT_EQ(check.walk.skipped[0].detail, kIgnoreRulesTooCostly);
  ASSERT_EQ(check.walk.files.size(), 2u);
  EXPECT_EQ(check.walk.files[0].relative_path, "costly/sub/z");
}

// Patterns that cost one entry about `share` of its budget: calibrated on one file, since a
// step's count depends on the matcher's shape.
std::string patterns_costing(const fs::path& scratch, double share) {
  // Each pattern's middle part is tried at every place of the name, at about 150 steps a place;
  // against a short name the pattern fails in a few steps.
  auto line = [](int i) { return "*" + std::string(150, 'a') + "b" + std::to_string(i) + "*\n"; };
  std::string probe;
  for (int i = 0; i < 100; ++i) probe += line(i);
  write(scratch / ".gitignore", probe);
  write(scratch / std::string(200, 'a'), "x");
  const std::uint64_t before = testing::ignore_steps_spent();
  (void)walk_folder(scratch, {}, WalkContent::SizeOnly);
  const double per_pattern = static_cast<double>(testing::ignore_steps_spent() - before) / 100.0;
  std::string out;
  for (int i = 0; i < static_cast<int>(share * static_cast<double>(kIgnoreStepsPerEntry) / per_pattern); ++i) out += line(i);
  return out;
}

// Entries that each cost just under their own budget: a folder of many such is told once as the
// folder whose rules cost too much, and a walk of many such folders stops spending at its own
// budget, telling each folder it cannot afford, while a folder with no costly entry beside them
// is walked.
TEST_F(WalkTest, IgnoreRulesHaveABudgetPerFolderAndPerWalk) {
  const std::string costly = patterns_costing(root_ / "probe", 0.9);
  const std::string name(200, 'a');
  write(root_ / "flat/.gitignore", costly);
  for (int f = 0; f < 40; ++f) write(root_ / "flat" / (name + std::to_string(f)), "x");
  std::uint64_t before = testing::ignore_steps_spent();
  WalkResult flat = walk_folder(root_ / "flat", {}, WalkContent::SizeOnly);
  EXPECT_LE(testing::ignore_steps_spent() - before, kIgnoreStepsPerFolder + kIgnoreStepsPerEntry + 41 * kIgnoreStepsEntryAllowance);
  EXPECT_TRUE(flat.files.empty());
  ASSERT_EQ(flat.skipped.size(), 1u);
  EXPECT_EQ(flat.skipped[0].path, root_ / "flat");
  EXPECT_EQ(flat.skipped[0].detail, kIgnoreRulesTooCostly);

  // Twelve folders of two such entries: each within its folder's budget, not all within the walk's.
  write(root_ / "many/.gitignore", costly);
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 2; ++f) write(root_ / "many" / ("d" + std::to_string(d)) / (name + std::to_string(f)), "x");
  }
  write(root_ / "many/plain/zz", "x");
  before = testing::ignore_steps_spent();
  WalkResult many = walk_folder(root_ / "many", {}, WalkContent::SizeOnly);
  EXPECT_LE(testing::ignore_steps_spent() - before, kIgnoreStepsPerWalk + kIgnoreStepsPerEntry + 40 * kIgnoreStepsEntryAllowance);
  std::size_t told = 0;
  for (const auto& s : many.skipped) {
    EXPECT_EQ(s.detail, kIgnoreRulesTooCostly) << s.path;
    EXPECT_EQ(fs::path(s.path).parent_path(), root_ / "many");
    ++told;
  }
  EXPECT_GE(told, 1u);
  EXPECT_LT(told, 12u);
  // The ignore file and plain/zz, and every folder not told whole.
  EXPECT_EQ(many.files.size(), 2 + 2 * (12 - told));
  EXPECT_EQ(files(many).back(), "plain/zz");
}

// A chain of folders, each with a small ignore file: no entry's path is split again, each
// entry's name is added once to the path its folder's entries share, and the work of matching,
// counted or not, grows with the entries, not with the entries times their depth.
TEST_F(WalkTest, DeepChainsOfIgnoreFilesSplitEachNameOnce) {
  constexpr int kDepth = 300;
  fs::path dir = root_;
  std::uint64_t entries = 2;  // kept.txt and left.o
  for (int depth = 1; depth <= kDepth; ++depth) {
    write(dir / ".gitignore", "*.o");
    dir /= "d";
    fs::create_directories(dir);
    entries += 2;  // this level's ignore file and the folder below it
  }
  write(dir / "kept.txt", "x");
  write(dir / "left.o", "x");
  const std::uint64_t before = testing::ignore_segments_split(), steps_before = testing::ignore_steps_spent();
  const WalkResult w = walk_folder(root_, {}, WalkContent::SizeOnly);
  EXPECT_EQ(w.files.size(), kDepth + 1u);  // the ignore files and kept.txt
  ASSERT_EQ(w.skipped.size(), 1u);
  EXPECT_EQ(w.skipped[0].reason, SkipReason::GitIgnored);
  EXPECT_LE(testing::ignore_segments_split() - before, entries);
  // The chain's name patterns are asked once for all its levels, not level by level.
  EXPECT_LE(testing::ignore_steps_spent() - steps_before, 16 * entries);
}

TEST_F(WalkTest, CallerRules) {
  write(root_ / "docs/private/x.md", "x");
  write(root_ / "docs/.env", "SECRET=1");
  write(root_ / "docs/a.md", "a");
  write(root_ / "other.md", "o");
  const std::vector<FolderRule> rules = {{false, "docs/**"}, {true, "docs/private/*"}};
  WalkResult w = walk_folder(root_, rules);
  EXPECT_THAT(files(w), ElementsAre("docs/.env", "docs/a.md", "other.md"));
  EXPECT_THAT(skipped(w), ElementsAre("docs/private/x.md: user_excluded"));

  struct Case {
    std::string_view pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {"docs/**", "docs/a/b.md", true}, {"docs/**", "docs", true},       {"**", "a/b/c", true},
      {"**/c", "c", true},              {"**/c", "a/b/c", true},         {"a/**/c", "a/c", true},
      {"*.md", "a.md", true},           {"*.md", "d/a.md", false},       {"a*b*c", "axb*c", true},
      {"a*b*c", "abxc", false},         {"ab*ba", "aba", false},         {"ab*ba", "abba", true},
      {"docs/*", "docs/x/y", false},    {"x", "x/y", false},             {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

// ---- faults: an entry swapped between listing and open, and names that are not UTF-8

fs::path g_swap_target;
fs::path g_swap_with_link_to;
bool g_swap_fifo = false;

void swap_entry(const fs::path& path) {
  if (path != g_swap_target) return;
  fs::remove_all(path);
  if (g_swap_fifo) {
    ::mkfifo(path.c_str(), 0600);
  } else {
    fs::create_symlink(g_swap_with_link_to, path);
  }
}

TEST_F(WalkTest, EntriesSwappedAfterTheListingAreRefused) {
  const fs::path outside = make_temp_dir();
  write(outside / "secret.txt", "outside the folder");
  write(outside / "inner/file.txt", "outside too");
  write(root_ / "a.txt", "a");
  write(root_ / "b.txt", "b");
  write(root_ / "c/d.txt", "d");
  write(root_ / "e.txt", "e");
  struct Case {
    fs::path target;
    bool fifo;
    fs::path link_to;
  };
  const Case cases[] = {{root_ / "a.txt", false, outside / "secret.txt"},
                        {root_ / "b.txt", true, {}},
                        {root_ / "c", false, outside / "inner"}};
  for (const Case& c : cases) {
    g_swap_target = c.target;
    g_swap_fifo = c.fifo;
    g_swap_with_link_to = c.link_to;
    // A FIFO would block here if it were opened for reading.
    WalkResult w = testing::walk_folder_calling(root_, &swap_entry);
    bool refused = false;
    for (const auto& s : w.skipped) {
      if (s.path == c.target) refused = s.reason == SkipReason::Unreadable && s.detail == kNotRegularFile;
    }
    EXPECT_TRUE(refused) << c.target;
    for (const auto& f : w.files) EXPECT_NE(f.path, c.target);
    for (const auto& f : w.files) EXPECT_NE(f.relative_path, "c/file.txt");
    EXPECT_THAT(files(w), ::testing::Contains("e.txt"));  // the walk goes on
  }
  std::error_code ec;
  fs::remove_all(outside, ec);
}

TEST_F(WalkTest, NamesThatAreNotUtf8AreUnreadableAndNeverOpened) {
  write(root_ / std::string("bad\xff.txt"), "one");
  write(root_ / std::string("bad\xfe.txt"), "two");
  write(root_ / std::string("dir\xff/inner.txt"), "three");
  write(root_ / "good.txt", "good");
  WalkResult w = walk_folder(root_);
  EXPECT_THAT(files(w), ElementsAre("good.txt"));
  ASSERT_EQ(w.skipped.size(), 3u);
  std::set<std::string> paths;
  for (const auto& s : w.skipped) {
    EXPECT_EQ(s.reason, SkipReason::Unreadable);
    EXPECT_EQ(s.detail, kNameNotUtf8);
    paths.insert(s.path);
  }
  EXPECT_EQ(paths.size(), 3u);  // two names differing only in invalid bytes stay apart
}

TEST_F(WalkTest, UnreadableEntriesCarryTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write(root_ / "locked/x.txt", "x");
  write(root_ / "closed.txt", "x");
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "closed.txt", fs::perms::none);
  WalkResult w = walk_folder(root_);
  EXPECT_THAT(skipped(w), ElementsAre("closed.txt: unreadable Permission denied", "locked: unreadable Permission denied"));
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}


// ---- a walk told to stop

// Told from another thread while it runs, the walk ends at its next entry and says it stopped;
// a file it was hashing when told is not handed back. The stop is set by another thread once the
// walk has asked it `at` times, and the walk may ask once more before it ends.
TEST_F(WalkTest, AWalkToldToStopEndsAtItsNextStepAndSaysSo) {
  for (int i = 0; i < 300; ++i) write(root_ / "many" / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"), "x");
  write(root_ / "large" / "big.txt", std::string(8u << 20, 'b'));
  struct Case {
    const char* folder;
    WalkContent content;
    int at;
  };
  for (const Case c : {Case{"many", WalkContent::SizeOnly, 40}, Case{"large", WalkContent::Hash, 20}}) {
    SCOPED_TRACE(c.folder);
    std::stop_source stop;
    std::atomic<int> asked{0}, asked_after{0};
    std::mutex m;
    std::condition_variable cv;
    std::thread stopper([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return asked.load() >= c.at; });
      stop.request_stop();
    });
    const WalkResult w = testing::walk_folder_looking(root_ / c.folder, c.content, stop.get_token(), [&] {
      if (stop.stop_requested()) {
        ++asked_after;
        return;
      }
      {
        const std::lock_guard lock(m);
        ++asked;
      }
      cv.notify_one();
      // Until the stopper has seen the count, the walk waits here: it cannot finish first.
      if (asked.load() == c.at) {
        while (!stop.stop_requested()) std::this_thread::yield();
        ++asked_after;
      }
    });
    stopper.join();
    EXPECT_TRUE(w.stopped);
    EXPECT_EQ(asked_after.load(), 1);
    if (c.content == WalkContent::Hash) {
      EXPECT_TRUE(w.files.empty());  // 8 MiB are more than 20 blocks
    } else {
      EXPECT_GT(w.files.size(), 0u);
      EXPECT_LT(w.files.size(), 300u);
    }
    EXPECT_TRUE(w.skipped.empty()) << ::testing::PrintToString(skipped(w));
  }
  const WalkResult whole = walk_folder(root_ / "many", {}, WalkContent::SizeOnly, std::stop_source().get_token());
  EXPECT_FALSE(whole.stopped);
  EXPECT_EQ(whole.files.size(), 300u);
}

// The check of a watcher's named paths hears the stop as the walk does: before each path and
// between the blocks of a file it hashes. Stopped, it says so and hands back only the paths it
// judged whole; a stop before it begins judges nothing.
TEST_F(WalkTest, ACheckOfNamedPathsToldToStopEndsAtItsNextPath) {
  std::vector<std::string> named;
  for (int i = 0; i < 50; ++i) {
    named.push_back("f" + std::to_string(100 + i) + ".txt");
    write(root_ / named.back(), "x");
  }
  named.push_back("big.txt");
  write(root_ / "big.txt", std::string(8u << 20, 'b'));
  struct Case {
    int at;
    std::size_t files;
  };
  // The first question comes before any path, the next one before each.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{11, 10}, Case{70, 50}}) {
    SCOPED_TRACE(c.at);
    int asked = 0;
    std::stop_source stop;
    const PathsCheck check = testing::check_paths_looking(root_, named, stop.get_token(), [&] {
      if (++asked > c.at) stop.request_stop();
    });
    EXPECT_TRUE(check.walk.stopped);
    EXPECT_EQ(check.walk.files.size(), c.files);  // the large file is never hashed whole here
    EXPECT_TRUE(check.refused.empty());
    EXPECT_TRUE(check.gone.empty());
    EXPECT_LE(asked, c.at + 1) << "asked again after the stop";
  }
  const PathsCheck whole = check_paths(root_, named, {}, std::stop_source().get_token());
  EXPECT_FALSE(whole.walk.stopped);
  EXPECT_EQ(whole.walk.files.size(), 51u);
}

// ---- deep folders

// Peak resident memory a walk of `root` adds, in a child process of its own (so nothing the
// test held before counts), and the bytes of the paths its result hands back. The child may
// open no more than kChildOpenFiles files at once, far fewer than the chains are deep (the
// system's usual limit is 1,024, below what a user's folder may be deep).
constexpr rlim_t kChildOpenFiles = 64;
struct WalkMemory {
  bool ran = false;
  std::size_t files = 0, skipped = 0;
  std::uint64_t peak_kib = 0, path_bytes = 0;
};
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}
WalkMemory walk_memory(const fs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_cur, kChildOpenFiles);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS:");
    WalkMemory m;
    {
      const WalkResult w = walk_folder(root, {}, WalkContent::SizeOnly);
      m.peak_kib = status_kib("VmHWM:") - std::min(before, status_kib("VmHWM:"));
      m.files = w.files.size();
      m.skipped = w.skipped.size();
      for (const auto& f : w.files) m.path_bytes += f.path.size() + f.relative_path.size();
      for (const auto& e : w.skipped) m.path_bytes += e.path.size();
      m.ran = true;
    }
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  WalkMemory m;
  if (child < 0 || ::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.ran = false;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return m;
}

// A chain of `depth` folders "d", each with a file, an ignored file and (when given) an ignore
// file, made through descriptors: the deepest paths pass what one system call takes.
void make_chain(const fs::path& root, int depth, std::string_view ignore) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int d = 0; d < depth && fd >= 0; ++d) {
    for (const char* name : {"f.txt", "x.o", ".gitignore"}) {
      if (std::string_view(name) == ".gitignore" && ignore.empty()) continue;
      const int file = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string_view text = std::string_view(name) == ".gitignore" ? ignore : "x";
      EXPECT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(file);
    }
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// Removes what make_chain made, from the bottom up through descriptors, two at a time (`rm -r`
// takes seconds on such a chain, a path-based removal cannot reach its bottom, and a descriptor
// a level would pass the open-file limit).
void remove_chain(const fs::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  for (; levels < depth && fd >= 0; ++levels) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
  }
  for (; fd >= 0; --levels) {
    for (const char* name : {"f.txt", "x.o", ".gitignore"}) ::unlinkat(fd, name, 0);
    ::unlinkat(fd, "d", AT_REMOVEDIR);
    if (levels == 0) {
      ::close(fd);
      break;
    }
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A chain thousands of folders deep, far deeper than the walk may open files at once, is walked
// whole, in memory within a small multiple of the paths it hands back (the walk keeps one running
// path, not a copy for every level), with and without an ignore file at every level.
TEST_F(WalkTest, DeepChainsCostWhatTheirPathsCost) {
  constexpr int kDepth = 2000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t kTimes = 8, kSlackKib = 64 * 1024;
#else
  constexpr std::uint64_t kTimes = 2, kSlackKib = 16 * 1024;
#endif
  for (const std::string_view ignore : {std::string_view(), std::string_view("*.o\n")}) {
    SCOPED_TRACE(ignore.empty() ? "no ignore files" : "an ignore file at every level");
    const fs::path chain = root_ / (ignore.empty() ? "plain" : "ignoring");
    make_chain(chain, kDepth, ignore);
    const WalkMemory m = walk_memory(chain);
    remove_chain(chain, kDepth);
    ASSERT_TRUE(m.ran);
    EXPECT_EQ(m.files, 2u * kDepth);  // f.txt and x.o, or f.txt and the ignore file
    EXPECT_EQ(m.skipped, ignore.empty() ? 0u : static_cast<std::size_t>(kDepth));
    EXPECT_LE(m.peak_kib, kTimes * m.path_bytes / 1024 + kSlackKib) << m.path_bytes << " bytes of paths";
  }
}


// A directory moved out of the folder while the walk is below it, past the directories whose
// descriptors it keeps: the walk climbs back into the directory it left by name from the root, not
// into the ".." the moved one now has outside the folder, and reads the rest of the folder's
// files, never the outside folder's same-named ones. When the directory it climbs back into was
// replaced too, what is left of it is reported once instead of walked.
fs::path g_move_at, g_move_from, g_move_to, g_replace;
void move_entry(const fs::path& path) {
  if (path != g_move_at) return;
  fs::rename(g_move_from, g_move_to);
  if (!g_replace.empty()) {
    fs::rename(g_replace, g_move_to.parent_path() / "replaced-away");
    write(g_replace / "later.txt", "a file the walk never listed");
  }
}

TEST_F(WalkTest, FoldersMovedWhileTheWalkIsBelowThemLeadItNowhereElse) {
  constexpr int kDepth = 40;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the folder climbed into was replaced" : "a folder below it was moved out");
    const fs::path tree = root_ / (replaced ? "replaced" : "moved");
    const fs::path outside = root_ / (replaced ? "outside-r" : "outside-m");
    fs::path level = tree;
    std::vector<fs::path> levels;
    for (int i = 1; i <= kDepth; ++i) {
      level /= "d";
      levels.push_back(level);
    }
    write(level / "f.txt", "bottom");
    write(levels[1] / "z.txt", "inside");  // listed with level 2, read after the walk climbs back
    write(tree / "z.txt", "top");
    write(outside / "z.txt", "outside the folder");
    g_move_at = level / "f.txt";
    g_move_from = levels[2];
    g_move_to = outside / "d";
    g_replace = replaced ? levels[1] : fs::path();
    const WalkResult w = testing::walk_folder_calling(tree, &move_entry);
    g_move_at.clear();
    ASSERT_EQ(w.files.size(), replaced ? 2u : 3u) << ::testing::PrintToString(files(w));
    EXPECT_EQ(w.files.front().content_hash, sha256_hex("bottom"));
    for (const WalkedFile& f : w.files) EXPECT_NE(f.content_hash, sha256_hex("outside the folder")) << f.relative_path;
    if (replaced) {
      EXPECT_EQ(w.files.back().relative_path, "z.txt");
      ASSERT_EQ(w.skipped.size(), 1u);
      EXPECT_EQ(w.skipped[0].path, levels[1].string());
      EXPECT_EQ(w.skipped[0].detail, kFolderMoved);
    } else {
      EXPECT_EQ(w.files[1].relative_path, "d/d/z.txt");
      EXPECT_EQ(w.files[1].content_hash, sha256_hex("inside"));
      EXPECT_TRUE(w.skipped.empty());
    }
  }
}

// ---- ignore decisions against git itself

std::string random_pattern(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "b", "ab", "x.log", "*", "?", "**", "*.log", "[ab]", "[!a]", "c*"};
  std::string p;
  const int segments = 1 + static_cast<int>(rng() % 3);
  if (rng() % 4 == 0) p += "/";
  for (int s = 0; s < segments; ++s) {
    if (s) p += "/";
    p += kPieces[rng() % std::size(kPieces)];
  }
  if (rng() % 5 == 0) p += "/";
  if (rng() % 4 == 0) p = "!" + p;
  return p;
}

TEST_F(WalkTest, IgnoreDecisionsAgreeWithGit) {
  if (run("git --version").find("git version") == std::string::npos) GTEST_SKIP() << "git is not installed";
  static const char* const kNames[] = {"a", "b", "ab", "x.log", "c1", "cab", "b.log"};
  std::size_t ignored_total = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    const fs::path tree = root_ / ("t" + std::to_string(seed));
    fs::create_directories(tree);
    // A random tree three levels deep; some directories carry ignore files.
    std::vector<fs::path> dirs = {tree};
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<fs::path> next;
      for (const fs::path& d : dirs) {
        for (const char* n : kNames) {
          if (rng() % 3 == 0) write(d / n, "content");
          if (rng() % 4 == 0 && depth < 2) {
            fs::create_directories(d / (std::string(n) + "d"));
            next.push_back(d / (std::string(n) + "d"));
          }
        }
        for (const char* file : {".gitignore", ".ignore"}) {
          if (rng() % 2) continue;
          std::string text;
          const int lines = 1 + static_cast<int>(rng() % 4);
          for (int i = 0; i < lines; ++i) text += random_pattern(rng) + "\n";
          write(d / file, text);
        }
      }
      dirs = std::move(next);
    }
    WalkResult w = walk_folder(tree);
    // Git sees the same patterns: each directory's two files as one .gitignore, in a copy.
    const fs::path repo = root_ / ("git" + std::to_string(seed));
    fs::copy(tree, repo, fs::copy_options::recursive);
    std::vector<fs::path> repo_dirs = {repo};
    for (const auto& entry : fs::recursive_directory_iterator(repo)) {
      if (entry.is_directory()) repo_dirs.push_back(entry.path());
    }
    for (const fs::path& d : repo_dirs) {
      std::string merged;
      for (const char* file : {".gitignore", ".ignore"}) {
        std::ifstream in(d / file);
        std::stringstream ss;
        ss << in.rdbuf();
        merged += ss.str();
      }
      std::error_code ec;
      fs::remove(d / ".ignore", ec);
      if (!merged.empty()) write(d / ".gitignore", merged);
    }
    run("cd '" + repo.string() + "' && git init -q . 2>&1");
    // Every path the walk reached, files and skipped entries alike.
    std::vector<std::string> reached;
    std::set<std::string> ours_ignored;
    for (const auto& f : w.files) reached.push_back(f.relative_path);
    for (const auto& s : w.skipped) {
      const std::string rel = fs::path(s.path).lexically_relative(tree).string();
      reached.push_back(rel);
      if (s.reason == SkipReason::GitIgnored) ours_ignored.insert(rel);
    }
    std::string input;
    for (const auto& r : reached) input += r + "\n";
    write(root_ / "paths.txt", input);
    const std::string out = run("cd '" + repo.string() +
                                "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -c core.ignorecase=false "
                                "-c core.excludesFile=/dev/null check-ignore --no-index --stdin < '" +
                                (root_ / "paths.txt").string() + "'");
    std::set<std::string> git_ignored;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) git_ignored.insert(line);
    EXPECT_EQ(ours_ignored, git_ignored) << "seed " << seed;
    ignored_total += ours_ignored.size();
  }
  EXPECT_GT(ignored_total, 20u);  // the trees really exercise the matcher
}

// Thousands of ordinary ignore lines ("*.tmpN", "generated-N.log") among lines of every keyed
// shape and a few that are tried one by one, over thousands of files: every file is decided,
// exactly as git decides it, at the pattern count of an ordinary project and at the cap.
TEST_F(WalkTest, ManyOrdinaryIgnoreLinesAreMatchedAsGitMatchesThem) {
  if (run("git --version").find("git version") == std::string::npos) GTEST_SKIP() << "git is not installed";
  // Order matters: each later line overrides an earlier one that matches the same entry.
  const std::string table =
      "*.log\n!keep.log\nscratch\nout/\n/top.txt\ndocs/draft.md\ntmp*\n!tmp-keep*\n*.bak\n!important.bak\n"
      "important.bak\n[ab].gen\n!a.gen\ncache/\n!cache\n*.o\n!*.o/\n**/deep.txt\nsub/only-here.txt\n"
      "generated-7.log\n!generated-7.log\n";
  const std::vector<std::string> shaped = {
      "a.log", "keep.log", "out", "sub/out/x.txt", "top.txt", "sub/top.txt", "docs/draft.md", "docs/final.md",
      "sub/docs/draft.md", "tmp1.txt", "tmp-keep.txt", "tmpdir/x.txt", "x.bak", "important.bak", "a.gen",
      "b.gen", "c.gen", "cache/x.txt", "lib.o/x.txt", "y.o", "deep.txt", "q/deep.txt", "sub/a.log",
      "sub/keep.log", "sub/x.bak", "sub/scratch/x.txt", "sub/only-here.txt", "sub/sub/only-here.txt",
      "x.tmp0", "x.tmp1", "generated-1.log", "generated-7.log", "generated-9.txt", "sub/tmp-keep.txt"};
  // With the table and the deeper file's two lines, the larger count fills the cap exactly.
  const int table_lines = static_cast<int>(std::ranges::count(table, '\n')) + 2;
  for (const int lines : {4000, static_cast<int>(kIgnorePatterns) - table_lines}) {
    SCOPED_TRACE(std::to_string(lines) + " ordinary lines");
    const fs::path tree = root_ / ("t" + std::to_string(lines));
    std::string ordinary[2];
    for (int i = 0; i < lines; ++i) {
      ordinary[i < lines / 2] += i % 2 ? "generated-" + std::to_string(i) + ".log\n" : "*.tmp" + std::to_string(i) + "\n";
    }
    write(tree / ".gitignore", ordinary[1] + table + ordinary[0]);
    // The deeper file decides below it: logs come back, one of them goes again.
    write(tree / "sub/.gitignore", "!*.log\nkeep.log\n");
    for (const std::string& f : shaped) write(tree / f, "x");
    for (int f = 0; f < 6000; ++f) write(tree / ("notes-" + std::to_string(f) + ".txt"), "x");

    const WalkResult w = walk_folder(tree, {}, WalkContent::SizeOnly);
    for (const auto& s : w.skipped) EXPECT_NE(s.detail, kIgnoreRulesTooCostly) << s.path;
    EXPECT_TRUE(w.cut_ignore_files.empty());
    run("cd '" + tree.string() + "' && git init -q . 2>&1");
    const std::string out = run("cd '" + tree.string() +
                                "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -c core.ignorecase=false "
                                "-c core.excludesFile=/dev/null ls-files --others --exclude-standard");
    std::set<std::string> git_kept;
    std::istringstream listed(out);
    for (std::string line; std::getline(listed, line);) git_kept.insert(line);
    const std::vector<std::string> kept = files(w);
    const std::set<std::string> ours(kept.begin(), kept.end());
    std::vector<std::string> only_ours, only_git;
    std::ranges::set_difference(ours, git_kept, std::back_inserter(only_ours));
    std::ranges::set_difference(git_kept, ours, std::back_inserter(only_git));
    EXPECT_THAT(only_ours, ElementsAre()) << "kept here, ignored by git";
    EXPECT_THAT(only_git, ElementsAre()) << "kept by git, not here";
    EXPECT_GE(kept.size(), 6000u + 2);  // the notes and both ignore files, at least
  }
}

}  // namespace
}  // namespace velmorrith::folder_index
