// Random ignore files and rule patterns: parsing and matching never throw or hang, and the
// wildcard matcher agrees with a slow reference on the simple patterns both understand.

#include <gtest/gtest.h>

#include <random>

#include "ignore.hpp"
#include "velmorrith/folder-index/walk.hpp"

namespace velmorrith::folder_index {
namespace {

// Reference for patterns of literals, "?" and single "*" (no "/" in text or pattern).
bool reference(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') return reference(p.substr(1), t) || (!t.empty() && reference(p, t.substr(1)));
  if (t.empty()) return false;
  return (p[0] == '?' || p[0] == t[0]) && reference(p.substr(1), t.substr(1));
}

TEST(IgnoreFuzz, RandomTextsNeverFailAndSimplePatternsAgree) {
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
    (void)ignore::wildmatch(text, path);

    std::string simple, subject;
    for (int k = 0, n = static_cast<int>(rng() % 8); k < n; ++k) simple.push_back("ab*?"[rng() % 4]);
    for (int k = 0, n = static_cast<int>(rng() % 8); k < n; ++k) subject.push_back("ab"[rng() % 2]);
    ASSERT_EQ(ignore::wildmatch(simple, subject), reference(simple, subject)) << simple << " " << subject;
  }
}

TEST(IgnoreFuzz, AdversarialStarsStayFast) {
  // A backtracking matcher would try each way to split 5,000 characters among a dozen stars and
  // never come back within the test run's hang bound; a linear one answers at once.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(5000, 'a');
  EXPECT_FALSE(ignore::wildmatch(pattern, text));
  EXPECT_FALSE(rule_matches("**/**/**/**/**/**/**/**/x", std::string(2000, 'a').insert(0, "a/b/c/d/e/f/g/")));
}

}  // namespace
}  // namespace velmorrith::folder_index
