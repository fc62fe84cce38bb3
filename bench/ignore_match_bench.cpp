// Ignore matching on the shapes that cost a backtracking matcher exponential time, beside
// literal patterns of the same count in the same run:
//   - one match: "**/" x 20 then "zz" against a path 40 folders deep, and sixteen stars
//     ("*a" x 15 then "*b") against 200-byte names, as time per pattern-path pair and as a ratio
//     to a literal pattern against the same paths (goal: within 10x);
//   - walks: 10,000 lines of "**/" x 10 over 40 nested folders of 5 files, and 10,000 lines of
//     sixteen stars over 2,000 files with 200-byte names, each beside the same tree whose ignore
//     file holds 10,000 literal lines (goal: each hostile walk within a few seconds, or its
//     folder told as too costly);
//   - what one entry's whole budget of matching work takes;
//   - saturated folders: 20,000 files whose every entry costs just under its budget, flat and
//     spread over 14 nested folders, beside the same trees without rules (goal: under 2 s, the
//     costly folders told once each), and a chain of 2,000 nested folders each with a 3-byte
//     ".gitignore", beside the chain with empty ignore files (goal: within a few times it);
//     10,000 folders of one such file each (goal: under 2 s), and 20,000 files under 1,500
//     ordinary suffix rules, which must be walked whole.
// Each time is the best of three runs (one for the saturated folders and the chain); beside it,
// each walk's peak resident memory, from one more walk in a child process of its own.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "best_time.hpp"
#include "child_peak.hpp"
#include "ignore.hpp"
#include "velmorrith/folder-index/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace fi = velmorrith::folder_index;
using Clock = std::chrono::steady_clock;
using velmorrith::bench::best_ms;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ns per pair of each pattern against each path, matched as the walk does (one prepared path).
double ns_per_pair(const std::vector<std::string>& patterns, const std::vector<std::string>& paths) {
  std::vector<fi::ignore::Glob> globs;
  for (const auto& p : patterns) globs.emplace_back(p);
  std::size_t hits = 0;
  const double ms = best_ms([&] {
    for (const auto& path : paths) {
      const fi::ignore::Subject subject(path);
      fi::ignore::Budget budget(static_cast<std::size_t>(-1));
      for (const auto& g : globs) hits += g.match(subject, budget) == fi::ignore::Outcome::Match ? 1 : 0;
    }
  });
  if (hits == static_cast<std::size_t>(-1)) std::puts("");
  return ms * 1e6 / static_cast<double>(patterns.size() * paths.size());
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string lines(const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 0; i < 10000; ++i) out += line(i) + "\n";
  return out;
}

void nested_tree(const fs::path& root, const std::string& ignore) {
  write(root / ".gitignore", ignore);
  fs::path dir = root;
  for (int depth = 0; depth < 40; ++depth) {
    dir /= "d";
    for (int f = 0; f < 5; ++f) write(dir / ("f" + std::to_string(f)), "x");
  }
}

void wide_tree(const fs::path& root, const std::string& ignore) {
  write(root / ".gitignore", ignore);
  for (int f = 0; f < 2000; ++f) {
    const std::string tag = std::to_string(f);
    // Half end in "b" after a run of "a": the sixteen stars match them only at the last pattern
    // tried; half end otherwise.
    write(root / (tag + std::string(199 - tag.size(), f % 2 ? 'a' : 'x') + (f % 2 ? "b" : "c")), "x");
  }
}

// A walk's peak resident memory, in a child of its own; negative when it could not be measured.
double walk_peak_mb(const fs::path& root) {
  return velmorrith::bench::in_child([&] {
           (void)fi::walk_folder(root, {}, fi::WalkContent::SizeOnly);
           return true;
         })
      .peak_mb;
}

void walk_line(const char* what, const fs::path& hostile, const fs::path& literal) {
  fi::WalkResult result;
  const double ours = best_ms([&] { result = fi::walk_folder(hostile, {}, fi::WalkContent::SizeOnly); });
  const double base = best_ms([&] { (void)fi::walk_folder(literal, {}, fi::WalkContent::SizeOnly); });
  std::size_t costly = 0;
  for (const auto& s : result.skipped) costly += s.detail == fi::kIgnoreRulesTooCostly ? 1 : 0;
  std::printf("%-44s %9.1f ms %6.1f MB | literal %8.1f ms %6.1f MB | ratio %6.2f | %zu kept, %zu told too costly\n",
              what, ours, walk_peak_mb(hostile), base, walk_peak_mb(literal), ours / base, result.files.size(), costly);
}

// Patterns under which one 200-byte name costs about 90% of an entry's budget, calibrated.
std::string saturating_patterns(const fs::path& scratch) {
  auto line = [](int i) { return "*" + std::string(150, 'a') + "b" + std::to_string(i) + "*\n"; };
  std::string probe;
  for (int i = 0; i < 100; ++i) probe += line(i);
  write(scratch / ".gitignore", probe);
  write(scratch / std::string(200, 'a'), "x");
  const std::uint64_t before = fi::testing::ignore_steps_spent();
  (void)fi::walk_folder(scratch, {}, fi::WalkContent::SizeOnly);
  const double per_pattern = static_cast<double>(fi::testing::ignore_steps_spent() - before) / 100.0;
  std::string out;
  for (int i = 0; i < static_cast<int>(0.9 * static_cast<double>(fi::kIgnoreStepsPerEntry) / per_pattern); ++i) {
    out += line(i);
  }
  return out;
}

// 20,000 files with 200-byte names in `levels` nested folders (the files shared out evenly).
void saturated_tree(const fs::path& root, const std::string& ignore, int levels) {
  write(root / ".gitignore", ignore);
  fs::path dir = root;
  for (int f = 0; f < 20000; ++f) {
    // The folder below is named to come first, so each level is walked below its own files.
    if (levels > 1 && f > 0 && f % (20000 / levels) == 0 && f / (20000 / levels) < levels) dir /= "0";
    const std::string tag = std::to_string(f);
    write(dir / (std::string(200 - tag.size(), 'a') + tag), "x");
  }
}

// 10,000 folders of one file each, below one ignore file.
void many_folders(const fs::path& root, const std::string& ignore) {
  write(root / ".gitignore", ignore);
  for (int d = 0; d < 10000; ++d) write(root / ("d" + std::to_string(d)) / std::string(200, 'a'), "x");
}

void chain(const fs::path& root, const std::string& ignore, int depth) {
  fs::path dir = root;
  for (int d = 0; d < depth; ++d) {
    write(dir / ".gitignore", ignore);
    dir /= "d";
  }
  write(dir / "file.txt", "x");
}

void timed_walk_line(const char* what, const fs::path& hostile, const fs::path& plain, int runs) {
  fi::WalkResult result;
  const std::uint64_t steps_before = fi::testing::ignore_steps_spent();
  const double ours = best_ms([&] { result = fi::walk_folder(hostile, {}, fi::WalkContent::SizeOnly); }, runs);
  const std::uint64_t steps = (fi::testing::ignore_steps_spent() - steps_before) / static_cast<std::uint64_t>(runs);
  const double base = best_ms([&] { (void)fi::walk_folder(plain, {}, fi::WalkContent::SizeOnly); }, runs);
  std::size_t costly = 0;
  for (const auto& s : result.skipped) costly += s.detail == fi::kIgnoreRulesTooCostly ? 1 : 0;
  std::printf("%-44s %9.1f ms %6.1f MB | plain %8.1f ms %6.1f MB | ratio %6.2f | %zu kept, %zu told too costly, %.1fM steps\n",
              what, ours, walk_peak_mb(hostile), base, walk_peak_mb(plain), ours / base, result.files.size(), costly,
              static_cast<double>(steps) / 1e6);
}

}  // namespace

int main() {
  const std::string deep = repeat("d/", 40) + "file.txt";
  const double nested = ns_per_pair(std::vector<std::string>(1000, repeat("**/", 20) + "zz"), {deep});
  const double nested_literal = ns_per_pair(std::vector<std::string>(1000, "d/d/zz"), {deep});
  std::printf("%-44s %9.1f ns | literal %8.1f ns | ratio %6.2f (goal <= 10)\n", "\"**/\" x 20 + zz, 40 deep (pair)",
              nested, nested_literal, nested / nested_literal);

  std::vector<std::string> names;
  for (int f = 0; f < 2000; ++f) {
    const std::string tag = std::to_string(f);
    names.push_back(tag + std::string(199 - tag.size(), f % 2 ? 'a' : 'x') + (f % 2 ? "b" : "c"));
  }
  std::vector<std::string> stars, literals;
  for (int i = 0; i < 100; ++i) {
    stars.push_back(repeat("*a", 15) + "*b" + (i == 0 ? "" : std::to_string(i)));
    literals.push_back("literal-name-" + std::to_string(i) + ".txt");
  }
  const double star = ns_per_pair(stars, names);
  const double literal = ns_per_pair(literals, names);
  std::printf("%-44s %9.1f ns | literal %8.1f ns | ratio %6.2f (goal <= 10)\n", "16 stars, 200-byte names (pair)", star,
              literal, star / literal);

  // The most one entry may cost: patterns that spend an entry's whole budget and are told too
  // costly.
  std::string costly;
  for (int i = 0; i < 2000; ++i) costly += "*" + std::string(30, 'a') + "b" + std::to_string(i) + "*\n";
  const fi::ignore::Matcher matcher = fi::ignore::Matcher::parse(costly);
  const std::string name(200, 'a');
  const double spent = best_ms([&] {
    fi::ignore::Budget budget(fi::kIgnoreStepsPerEntry);
    if (matcher.decide(name, false, budget) != fi::ignore::Matcher::Verdict::TooCostly) std::puts("not too costly?");
  });
  std::printf("%-44s %9.2f ms (%zu steps)\n", "one entry's whole budget", spent, fi::kIgnoreStepsPerEntry);

  char tmpl[] = "/tmp/ignore-match-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const std::string literal_lines = lines([](int i) { return "some/literal/path-" + std::to_string(i); });
  nested_tree(base / "nested", lines([](int i) { return repeat("**/", 10) + "zz" + std::to_string(i % 10); }));
  nested_tree(base / "nested-literal", literal_lines);
  wide_tree(base / "stars", lines([](int i) { return repeat("*a", 15) + "*b" + (i == 0 ? "" : std::to_string(i)); }));
  wide_tree(base / "stars-literal", lines([](int i) { return "literal-name-" + std::to_string(i) + ".txt"; }));
  walk_line("walk: 10,000 x \"**/\" x 10, 40 x 5 files", base / "nested", base / "nested-literal");
  walk_line("walk: 10,000 x 16 stars, 2,000 files", base / "stars", base / "stars-literal");

  const std::string saturating = saturating_patterns(base / "probe");
  saturated_tree(base / "saturated-flat", saturating, 1);
  saturated_tree(base / "plain-flat", "", 1);
  saturated_tree(base / "saturated-deep", saturating, 14);
  saturated_tree(base / "plain-deep", "", 14);
  timed_walk_line("walk: 20,000 files at ~90% of their budget", base / "saturated-flat", base / "plain-flat", 1);
  timed_walk_line("walk: the same over 14 nested folders", base / "saturated-deep", base / "plain-deep", 1);
  many_folders(base / "saturated-many", saturating);
  many_folders(base / "plain-many", "");
  timed_walk_line("walk: 10,000 folders of one such file", base / "saturated-many", base / "plain-many", 1);
  // Ordinary rules, many of them: 1,500 suffix patterns, none of which matches.
  std::string suffixes;
  for (int i = 0; i < 1500; ++i) suffixes += "*.generated-" + std::to_string(i) + "\n";
  saturated_tree(base / "ordinary", suffixes, 1);
  timed_walk_line("walk: 20,000 files under 1,500 suffix rules", base / "ordinary", base / "plain-flat", 1);
  chain(base / "chain", "*.o", 2000);
  chain(base / "chain-empty", "", 2000);
  timed_walk_line("walk: chain 2,000 deep, 3-byte ignore files", base / "chain", base / "chain-empty", 1);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
