// Random ignore files and rule patterns: parsing and matching never throw or hang; the matcher
// agrees with the recursive matcher it replaced on many random small patterns and paths; the
// patterns that made that one take exponential time cost a bounded number of steps; and random
// ignore files, one a level of a folder, give a walk the verdicts of their last matching lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "ignore.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

namespace velmorrith::folder_index {
namespace {

// The recursive matcher the program used before, kept as the reference of what a match means.
// It tries every way to share the path among "**" and can take time exponential in their
// number, so it only ever sees small inputs here.
namespace reference {
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// A POSIX class name's verdict for `c`; none for an unknown name.
std::optional<bool> posix_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  return std::nullopt;
}

// A bracket class; `p` is at its "[" and ends on its closing "]". AbortAll for a class that is
// not terminated or names an unknown POSIX class: such a pattern never matches.
Wild match_class(std::string_view pat, std::size_t& p, unsigned char t) {
  ++p;
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  unsigned char prev = 0;
  for (bool first = true;; first = false, ++p) {
    if (p >= pat.size()) return Wild::AbortAll;
    unsigned char c = static_cast<unsigned char>(pat[p]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++p >= pat.size()) return Wild::AbortAll;
      c = static_cast<unsigned char>(pat[p]);
      if (t == c) matched = true;
    } else if (c == '-' && prev != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
      ++p;
      unsigned char hi = static_cast<unsigned char>(pat[p]);
      if (hi == '\\') {
        if (++p >= pat.size()) return Wild::AbortAll;
        hi = static_cast<unsigned char>(pat[p]);
      }
      if (t >= prev && t <= hi) matched = true;
      c = 0;
    } else if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      const std::size_t close = pat.find(']', p + 2);
      if (close == std::string_view::npos) return Wild::AbortAll;
      if (close < p + 3 || pat[close - 1] != ':') {
        if (t == c) matched = true;  // no ":]": a plain "["
      } else {
        auto verdict = posix_class(pat.substr(p + 2, close - 1 - (p + 2)), t);
        if (!verdict) return Wild::AbortAll;
        if (*verdict) matched = true;
        p = close;
        c = 0;
      }
    } else if (t == c) {
      matched = true;
    }
    prev = c;
  }
  if (matched == negated || t == '/') return Wild::NoMatch;
  return Wild::Match;
}

Wild old_dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  for (; p < pat.size(); ++p, ++t) {
    const unsigned char pc = static_cast<unsigned char>(pat[p]);
    if (t >= text.size() && pc != '*') return Wild::AbortAll;
    const unsigned char tc = t < text.size() ? static_cast<unsigned char>(text[t]) : 0;
    switch (pc) {
      case '\\':
        if (++p >= pat.size()) return Wild::AbortAll;  // a trailing backslash never matches
        if (tc != static_cast<unsigned char>(pat[p])) return Wild::NoMatch;
        break;
      case '?':
        if (tc == '/') return Wild::NoMatch;
        break;
      case '[': {
        Wild r = match_class(pat, p, tc);
        if (r != Wild::Match) return r;
        break;  // p is on the "]"
      }
      case '*': {
        bool match_slash = false;
        if (p + 1 < pat.size() && pat[p + 1] == '*') {
          const std::size_t first = p;
          while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
          const bool at_start = first == 0 || pat[first - 1] == '/';
          const bool at_end = p + 1 == pat.size() || pat[p + 1] == '/';
          if (at_start && at_end) {
            // "**/" may also match no directory at all.
            if (p + 1 < pat.size() && old_dowild(pat, p + 2, text, t) == Wild::Match) return Wild::Match;
            match_slash = true;
          }
        }
        // From here `p + 1` is the first pattern character after the stars.
        if (p + 1 == pat.size()) {
          // A trailing "**" matches everything; a trailing "*" only what has no more "/".
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::AbortToStarStar;
          return Wild::Match;
        }
        if (!match_slash && pat[p + 1] == '/') {
          // One "*" before a "/": the rest of this segment, then that "/".
          const std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::AbortAll;
          ++p;
          t = slash;
          break;
        }
        for (; t < text.size(); ++t) {
          const Wild r = old_dowild(pat, p + 1, text, t);
          if (r != Wild::NoMatch) {
            if (!match_slash || r != Wild::AbortToStarStar) return r;
          } else if (!match_slash && text[t] == '/') {
            return Wild::AbortToStarStar;
          }
        }
        return Wild::AbortAll;
      }
      default:
        if (tc != pc) return Wild::NoMatch;
        break;
    }
  }
  return t >= text.size() ? Wild::Match : Wild::NoMatch;
}

bool wildmatch(std::string_view pattern, std::string_view text) {
  return old_dowild(pattern, 0, text, 0) == Wild::Match;
}
}  // namespace reference

TEST(IgnoreFuzz, RandomTextsNeverFail) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab*?/[]!^-\\:# \n.";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    std::string path;
    const int plen = static_cast<int>(rng() % 12);
    for (int k = 0; k < plen; ++k) path.push_back("ab/."[rng() % 4]);
    ignore::Matcher m = ignore::Matcher::parse(text);
    (void)m.decide(path, rng() % 2 == 0);
    (void)rule_matches(text, path);
    ASSERT_EQ(ignore::wildmatch(text, path), reference::wildmatch(text, path)) << text << " | " << path;
  }
}

// Small random patterns built from the pieces that carry meaning, against small random paths:
// the linear matcher answers as the recursive one did, every time.
TEST(IgnoreFuzz, AgreesWithTheRecursiveMatcherOnRandomPatterns) {
  static constexpr std::string_view kPieces[] = {
      "a",  "b",   "ab", "*",      "**",  "***",   "?",  "/",   "/",       "**/", "/**", "[ab]", "[!a]", "[^b]",
      "[a-b]", "[]a]", "[a-]", "[[:alpha:]]", "[[:nope:]]", "[", "\\*", "\\/", "\\", "\\a", ".", "-"};
  static constexpr std::string_view kSegments[] = {"", "a", "b", "ab", "ba", "aab", "*", ".", "a.b", "[", "-"};
  std::mt19937 rng(83);
  std::size_t matched = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string pattern;
    for (int k = 0, n = static_cast<int>(rng() % 7); k < n; ++k) pattern += kPieces[rng() % std::size(kPieces)];
    std::string path;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) {
      if (k > 0) path += '/';
      path += kSegments[rng() % std::size(kSegments)];
    }
    const bool want = reference::wildmatch(pattern, path);
    matched += want ? 1 : 0;
    ASSERT_EQ(ignore::wildmatch(pattern, path), want) << "pattern \"" << pattern << "\" path \"" << path << "\"";
  }
  // The generator reaches both answers often enough for the comparison to mean something.
  EXPECT_GT(matched, 3000u);
  EXPECT_LT(matched, 190000u);
}

TEST(IgnoreFuzz, WorkedExamples) {
  struct Case {
    std::string_view pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {"**/zz", "zz", true},           {"**/zz", "a/b/zz", true},        {"**/zz", "a/zz/b", false},
      {"**/**/**/zz", "zz", true},     {"**/**/zz", "a/b/c/zz", true},   {"a/**", "a", false},
      {"a/**", "a/", true},            {"a/**", "a/b/c", true},          {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},     {"a/**/b", "a/xb", false},        {"a/**/**", "a/b", true},
      {"a/**/**", "a", false},         {"**", "", true},                 {"**", "a/b", true},
      {"a**b", "a/b", false},          {"a**b", "axxb", true},           {"**a", "x/a", false},
      {"x/**a", "x/ba", true},         {"**\\/a", "b/a", true},          {"**\\/a", "b/c/a", false},
      {"\\/**/a", "/a", true},         {"*", "a/b", false},              {"*/b", "a/b", true},
      {"*/b", "/b", true},             {"a*", "ab/c", false},            {"a?c", "a/c", false},
      {"a[/]c", "a/c", false},         {"[!a]", "/", false},             {"[!a]", "b", true},
      {"a\\", "a", false},             {"[ab", "a", false},              {"[[:nope:]]", "a", false},
      {"[[:digit:]]x", "7x", true},    {"*a*a*a*a*b", "aaaab", true},     {"*a*a*a*a*b", "aaab", false},
      {"a*b*c", "abbbc", true},        {"a*b*c", "acb", false},          {"", "", true},
      {"", "a", false},                {"a//b", "a//b", true},           {"a/b", "a//b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ignore::wildmatch(c.pattern, c.path), c.matches) << c.pattern << " | " << c.path;
    EXPECT_EQ(reference::wildmatch(c.pattern, c.path), c.matches) << "reference: " << c.pattern << " | " << c.path;
  }
}

std::size_t steps(std::string_view pattern, std::string_view text) {
  ignore::Budget budget(static_cast<std::size_t>(-1));
  (void)ignore::wildmatch(pattern, text, budget);
  return budget.used();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The shapes that made the recursive matcher take exponential time, and random mixtures of
// their pieces: one match never takes more than a few steps per pattern character per path
// character, and nested "**/" costs what one does.
TEST(IgnoreFuzz, HostilePatternsCostBoundedSteps) {
  const std::string deep = repeat("d/", 40) + "file.txt";
  const std::size_t ten = steps(repeat("**/", 10) + "zz", deep);
  const std::size_t twenty = steps(repeat("**/", 20) + "zz", deep);
  EXPECT_EQ(twenty, ten);
  EXPECT_LE(twenty, 20u);
  EXPECT_FALSE(ignore::wildmatch(repeat("**/", 20) + "zz", deep));
  EXPECT_TRUE(ignore::wildmatch(repeat("**/", 20) + "zz", repeat("d/", 40) + "zz"));

  const std::string stars = repeat("*a", 15) + "*b";  // 16 stars
  for (const std::string& name : {std::string(200, 'a'), std::string(199, 'a') + "b", std::string(199, 'x') + "b",
                                  repeat("ab", 100), std::string(200, 'b')}) {
    EXPECT_LE(steps(stars, name), 2 * (stars.size() + name.size())) << name;
  }
  // A long part between stars against a path that almost holds it everywhere: the worst shape
  // for this matcher, still within pattern x path.
  const std::string part = "*" + std::string(30, 'a') + "b*";
  EXPECT_LE(steps(part, std::string(200, 'a')), part.size() * 200);

  std::mt19937 rng(1983);
  static constexpr std::string_view kPieces[] = {"**/", "*a", "*", "a", "?", "/", "[ab]", "b*", "**", "aa"};
  for (int i = 0; i < 2000; ++i) {
    std::string pattern;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 60); k < n; ++k) pattern += kPieces[rng() % std::size(kPieces)];
    std::string path;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 300); k < n; ++k) path.push_back("aab/"[rng() % 4]);
    ASSERT_LE(steps(pattern, path), 4 * (pattern.size() + 1) * (path.size() + 1)) << pattern << " | " << path;
  }
}

// Lines of every shape the matcher finds by key (names, "*" endings, beginnings and "*",
// literal paths) and of shapes it tries one by one.
constexpr std::string_view kMixedLines[] = {
    "a", "ab", "a.log", "*.log", "*b", "*", "a*", "ab*", "x*", "d/a", "/a", "/ab", "d/a.log", "d",
    "a?", "[ab]", "*.l*", "**/a", "d/**", "d/*.log", "\\a", "a\\*", "[!a]*", "x/a", "/x", "d/x/a", "xa"};

// An ignore file of a few random lines of kMixedLines, negated and directory-only at random.
std::string random_ignore_file(std::mt19937& rng, std::size_t lines_of_kinds = std::size(kMixedLines)) {
  std::string text;
  for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) {
    if (rng() % 3 == 0) text += "!";
    text += kMixedLines[rng() % lines_of_kinds];
    if (rng() % 4 == 0) text += "/";
    text += "\n";
  }
  return text;
}

// The verdict of the last of `m`'s lines that matches, every line tried from the last, as git
// reads them.
ignore::Matcher::Verdict last_matching_line(const ignore::Matcher& m, std::string_view path, bool is_dir) {
  const ignore::Subject subject(path);
  const ignore::Subject name = subject.last();
  const auto& patterns = m.patterns();
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    ignore::Budget unbounded(static_cast<std::size_t>(-1));
    if (it->glob.match(it->basename ? name : subject, unbounded) == ignore::Outcome::Match) {
      return it->negated ? ignore::Matcher::Verdict::Include : ignore::Matcher::Verdict::Ignore;
    }
  }
  return ignore::Matcher::Verdict::None;
}

// Ignore files mixing every shape the matcher finds by key with patterns it tries one by one:
// each verdict is the last matching line's.
TEST(IgnoreFuzz, KeyedPatternsKeepTheLastMatchingLine) {
  static constexpr std::string_view kSegments[] = {"a", "b", "ab", "a.log", "b.log", "d", "x", "xa"};
  std::mt19937 rng(4242);
  std::size_t decided[4] = {0, 0, 0, 0};
  for (int file = 0; file < 3000; ++file) {
    // The lines this test was first written with: the seed's cases stay what they were.
    const std::string text = random_ignore_file(rng, 23);
    const ignore::Matcher m = ignore::Matcher::parse(text);
    for (int q = 0; q < 20; ++q) {
      std::string path;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
        if (k > 0) path += '/';
        path += kSegments[rng() % std::size(kSegments)];
      }
      const bool is_dir = rng() % 2 == 0;
      const auto want = last_matching_line(m, path, is_dir);
      const auto got = m.decide(path, is_dir);
      ASSERT_EQ(got, want) << "patterns:\n" << text << "path " << path << (is_dir ? " (directory)" : "");
      ++decided[static_cast<int>(got)];
    }
  }
  // Both verdicts and no verdict come up often.
  EXPECT_GT(decided[0], 5000u);
  EXPECT_GT(decided[1], 5000u);
  EXPECT_GT(decided[2], 5000u);
}

// Random ignore files, one a level of a folder chain d/d/d, each level holding files of every
// name the lines speak of and a folder "x" with a file: the walk keeps exactly the entries that
// the last matching line of the deepest ignore file with one, level by level from the entry's
// own, leaves in, and nothing below a folder left out. The walk asks the levels' keyed patterns
// merged over the chain and the others level by level, so a keyed shape that one side of it
// leaves out makes some file here come out wrong.
TEST(IgnoreFuzz, AWalkOfRandomIgnoreFilesKeepsTheLastMatchingLines) {
  constexpr int kLevels = 4;
  static constexpr std::string_view kFiles[] = {"a", "b", "ab", "a.log", "b.log", "xa"};
  const velmorrith::testing::TempDir dir("ignore-walk");
  const std::filesystem::path root = dir.path();
  // Every entry of the tree below the root, as its relative path, a folder marked so.
  std::vector<std::pair<std::string, bool>> entries;
  std::string level_path;
  for (int level = 0; level < kLevels; ++level) {
    const std::string prefix = level_path.empty() ? "" : level_path + "/";
    std::filesystem::create_directories(root / prefix / "x");
    for (const std::string_view name : kFiles) {
      std::ofstream(root / prefix / std::string(name)) << "words\n";
      entries.emplace_back(prefix + std::string(name), false);
    }
    std::ofstream(root / prefix / "x" / "a") << "words\n";
    entries.emplace_back(prefix + "x", true);
    entries.emplace_back(prefix + "x/a", false);
    entries.emplace_back(prefix + ".gitignore", false);
    if (level + 1 < kLevels) entries.emplace_back(prefix + "d", true);
    level_path = prefix + "d";
  }

  std::mt19937 rng(2718);
  std::size_t kept = 0, left_out = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<ignore::Matcher> matchers;
    level_path.clear();
    for (int level = 0; level < kLevels; ++level) {
      const std::string text = random_ignore_file(rng);
      std::ofstream(root / level_path / ".gitignore", std::ios::trunc) << text;
      matchers.push_back(ignore::Matcher::parse(text));
      level_path = level_path.empty() ? "d" : level_path + "/d";
    }
    // An entry's own verdict: the deepest level with a matching line decides, each level asked
    // with the path below its folder (level i's folder is the first i "d" segments).
    const auto left_out_itself = [&](const std::string& path, bool is_dir) {
      const auto depth = static_cast<int>(std::count(path.begin(), path.end(), '/'));
      for (int level = std::min(depth, kLevels - 1); level >= 0; --level) {
        // Only a level whose folder holds the entry: its first `level` segments are "d".
        std::size_t at = 0;
        bool below = true;
        for (int i = 0; i < level && below; ++i, at += 2) below = path.compare(at, 2, "d/") == 0;
        if (!below) continue;
        const auto verdict = last_matching_line(matchers[static_cast<std::size_t>(level)], path.substr(at), is_dir);
        if (verdict != ignore::Matcher::Verdict::None) return verdict == ignore::Matcher::Verdict::Ignore;
      }
      return false;
    };
    std::set<std::string> want;
    for (const auto& [path, is_dir] : entries) {
      if (is_dir) continue;
      bool out = left_out_itself(path, false);
      for (std::size_t slash = path.find('/'); !out && slash != std::string::npos; slash = path.find('/', slash + 1)) {
        out = left_out_itself(path.substr(0, slash), true);
      }
      if (!out) want.insert(path);
    }
    const WalkResult walked = walk_folder(root, {}, WalkContent::SizeOnly);
    std::set<std::string> got;
    for (const WalkedFile& f : walked.files) got.insert(f.relative_path);
    std::string files;
    for (int level = 0; level < kLevels; ++level) {
      files += "level " + std::to_string(level) + ":\n";
      for (const auto& p : matchers[static_cast<std::size_t>(level)].patterns()) {
        files += std::string(p.negated ? "!" : "") + p.glob.text() + (p.dir_only ? "/" : "") + "\n";
      }
    }
    ASSERT_EQ(got, want) << "round " << round << ", ignore files:\n" << files;
    kept += want.size();
    left_out += entries.size() - want.size();
  }
  // Both kept and left-out files come up often.
  EXPECT_GT(kept, 1000u);
  EXPECT_GT(left_out, 1000u);
}

// A budget stops a match that would take longer, and says so.
TEST(IgnoreFuzz, AnExhaustedBudgetIsToldApart) {
  const std::string part = "*" + std::string(30, 'a') + "b*";
  ignore::Budget small(100);
  EXPECT_EQ(ignore::wildmatch(part, std::string(200, 'a'), small), ignore::Outcome::OverBudget);
  EXPECT_TRUE(small.exhausted());

  ignore::Matcher m = ignore::Matcher::parse("*.log\n" + part + "\n");
  ignore::Budget tight(100);
  EXPECT_EQ(m.decide(std::string(200, 'a'), false, tight), ignore::Matcher::Verdict::TooCostly);
  ignore::Budget enough(100000);
  EXPECT_EQ(m.decide(std::string(200, 'a'), false, enough), ignore::Matcher::Verdict::None);
  ignore::Budget cheap(100);
  EXPECT_EQ(m.decide("x.log", false, cheap), ignore::Matcher::Verdict::Ignore);  // too short to cost much
}

TEST(IgnoreFuzz, AdversarialStarsStayFast) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(5000, 'a');
  EXPECT_FALSE(ignore::wildmatch(pattern, text));
  EXPECT_FALSE(rule_matches("**/**/**/**/**/**/**/**/x", std::string(2000, 'a').insert(0, "a/b/c/d/e/f/g/")));
}

}  // namespace
}  // namespace velmorrith::folder_index
