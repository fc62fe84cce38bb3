// The shared word cuts, word tests and passage features.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "extract/words_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::words {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// The counts are exact, so adding or removing an entry means changing the number here as well.
TEST(SharedWords, Tables) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kTermStopWords, 98, "term stop words");
  EXPECT_EQ(std::size(lists::kNumberWords), 21u);
  EXPECT_EQ(std::size(lists::kUnitAbbreviations), 10u);
  std::set<std::string_view> from;
  for (const auto& [word, digits] : lists::kNumberWords) {
    // The insert reports false for a word already in the set, which makes a repeated number word
    // fail.
    EXPECT_TRUE(from.insert(word).second) << word;
    EXPECT_FALSE(digits.empty());
  }
  // Carries on with the set filled above, so an abbreviation that is also a number word fails just
  // like a repeated one. A word therefore has one replacement at most across both tables.
  for (const auto& [abbreviation, unit] : lists::kUnitAbbreviations) EXPECT_TRUE(from.insert(abbreviation).second);
}

// Terms keep the order of the text and come out normalised: "three" gives "3", "Hrs" gives "hour"
// and "minutes" gives "minute". Stemming is light, so "running" becomes "runn" while "ran" and
// "glass" stay whole. "ab" and "x7" drop out but the single digit "2" stays, and "thirteen" passes
// through as a word.
TEST(SharedWords, ContentTerms) {
  struct Case {
    const char* text;
    Strings terms;
  };
  const Case cases[] = {
      {"The server restarts every three minutes", {"server", "restart", "every", "3", "minute"}},
      {"one 2 ab x7 mb ms Hrs it's cookies passed running ran box glass",
       {"1", "2", "megabyte", "millisecond", "hour", "cookie", "pass", "runn", "ran", "box", "glass"}},
      {"Two hundred MB of RAM; sixty secs, 10 ms.", {"2", "100", "megabyte", "ram", "60", "second", "10", "millisecond"}},
      {"über naïve café ½ thirteen", {"über", "naïve", "café", "thirteen"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(content_terms(c.text), c.terms) << c.text;
}

// Each splitter treats inner marks in its own way, so one cannot replace another. For "co-op",
// hyphen_words_lower gives one word and alnum_words_lower gives two. For "Don't", apostrophe_words
// keeps the word whole and alnum_words leaves "Don" and "t". significant_words keeps inner dots,
// as in "node.js", but cuts at hyphens. coded_identifiers takes "GPT-4" and "S3" but refuses
// "gpt4", "X-ray" and "3D".
TEST(SharedWords, Splitters) {
  EXPECT_EQ(significant_words("Use rel2.1 of node.js, not .NET."), (Strings{"rel2.1", "node.js"}));
  EXPECT_EQ(significant_words("12 a1 ..x.. Über-cool ..."), (Strings{"12", "a1", "über", "cool"}));
  EXPECT_EQ(hyphen_words_lower("co-op -x- A"), (Strings{"co-op", "-x-", "a"}));
  EXPECT_EQ(alnum_words_lower("co-op"), (Strings{"co", "op"}));
  EXPECT_EQ(coded_identifiers("GPT-4 and S3, not gpt4 or Paris; X-ray 3D"), (Strings{"gpt-4", "s3"}));
  EXPECT_EQ(apostrophe_words("Don't stop—it’s Bob's co-op"), (Strings{"Don't", "stop", "it’s", "Bob's", "co", "op"}));
  EXPECT_EQ(alnum_words("Don't stop ÉTÉ"), (Strings{"Don", "t", "stop", "ÉTÉ"}));
}

// "last" passes with "sprint" but not with "day", so both words count. Callers must lower-case the
// words first.
TEST(SharedWords, RelativePeriod) {
  EXPECT_TRUE(is_relative_period("last", "sprint"));
  EXPECT_TRUE(is_relative_period("previous", "quarter"));
  EXPECT_TRUE(is_relative_period("this", "year"));
  EXPECT_FALSE(is_relative_period("past", "week"));
  EXPECT_FALSE(is_relative_period("last", "day"));
  EXPECT_FALSE(is_relative_period("Last", "sprint"));  // the comparison keeps case
}

TEST(SharedWords, CompactKeyAndClausePieces) {
  EXPECT_EQ(compact_key(Strings{"Kuber-Netes", " v1.2", "İ"}), "kubernetesv12i\u0307");
  EXPECT_EQ(compact_key(Strings{}), "");
  // The two given characters and the word "and" all cut alike. In the second call below, "band"
  // stays whole, and "and x" does too because a comma, not a space, stands before it.
  EXPECT_EQ(clause_pieces("a, b and c; d", ',', ';'), (Views{"a", "b", "c", "d"}));
  // " and " needs its spaces; empty pieces go.
  EXPECT_EQ(clause_pieces(" band,,and x ;", ',', ';'), (Views{"band", "and x"}));
}

TEST(SharedWords, ContrastFilterDropsCandidatesNamingTheTarget) {
  const std::string question = "What did we use after Postgres?";
  // Without a target the filter lets every candidate through, so the checks below would fail
  // without showing the cause.
  ASSERT_FALSE(contrast::contrast_targets(question).empty());
  const Views candidates = {"We ran Postgres for years.", "Then we moved to DynamoDB.", "Postgres was slow."};
  const Views kept = contrast_filter(question, candidates);
  for (std::string_view c : kept) EXPECT_FALSE(contrast::matches_any_phrase(contrast::contrast_targets(question), c));
  // Covers what the loop cannot: if no candidate matched a target, the loop would pass although
  // nothing had been dropped.
  EXPECT_LT(kept.size(), candidates.size());
  EXPECT_EQ(contrast_filter("How do we deploy?", candidates), candidates);  // no targets: all pass
}

// Tags are stripped just from lines that carried a comment marker, so the first line keeps its
// own. A line that is blank, or blank once its marker is gone, gives no entry.
TEST(SharedWords, MarkerLineCleaner) {
  EXPECT_EQ(marker_line_cleaner("  plain <b>line</b>  \r\n// <b>note</b> here\n\n   \n * <p>item</p>\n  //  \nend"),
            (Strings{"plain <b>line</b>", "note here", "item", "end"}));
}

// Words are added to what the set already holds, so "kept" survives and the repeated "beta" is
// stored once.
TEST(SharedWords, WordsOfTextsUsesTheCallersSplitter) {
  std::set<std::string> set{"kept"};
  const Views texts = {"Alpha beta", "beta Gamma"};
  words_of_texts(texts, set, alnum_words_lower);
  EXPECT_EQ(set, (std::set<std::string>{"alpha", "beta", "gamma", "kept"}));
}

TEST(SharedWords, PassageFeatures) {
  const Strings question_terms = {"cluster", "node", "osprey"};  // sorted, distinct
  const std::vector<PassageRef> passages = {
      {"c1", "The Osprey cluster has three nodes."},
      {"c2", "Nothing relevant here."},
      {"c3", "osprey"},
  };
  const std::vector<double> scores = {4.0, 2.0};  // c3 has no score
  const AnswerSignals signals{{{"c2", 1.7}, {"c1", 0.25}}, 0.8};
  const Strings answer_chunks = {"c1"};
  // With an offset of 2, the first value is 1 / (2 + position + 1), giving 1/3, 1/4 and 1/5. The
  // second is the score over the top score: 4/4, 2/4, and 0 for the passage without a score.
  const auto f = passage_features(question_terms, passages, scores, 2, 4.0, signals, answer_chunks);
  ASSERT_EQ(f.size(), 3u);
  // The signal 0.25 is used as it is, while 1.7 is cut to 1 in the next row. The 0.8 goes to c1
  // alone, the passage listed in answer_chunks. All three question terms are found because "nodes"
  // counts as "node"; the text "osprey" has one of three.
  EXPECT_EQ(f[0], (PassageFeatures{1.0 / 3, 1.0, 0.25, 1.0, 1.0, 0.8, 1.0}));
  EXPECT_EQ(f[1], (PassageFeatures{1.0 / 4, 0.5, 1.0, 1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(f[2], (PassageFeatures{1.0 / 5, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0 / 3}));

  // No outcome, a top score that is not positive, no question terms.
  const auto g = passage_features({}, passages, scores, 0, 0.0, std::nullopt, answer_chunks);
  // Position and membership in answer_chunks still count; the other values fall to 0, and a top
  // score of 0 gives 0 instead of a division.
  EXPECT_EQ(g[0], (PassageFeatures{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0}));
  // A score above the top clamps to 1.
  const std::vector<double> high = {9.0};
  // 9 / 4 would be 2.25.
  EXPECT_EQ(passage_features({}, std::span(passages).first(1), high, 0, 4.0, std::nullopt, {})[0][1], 1.0);
}

}  // namespace
}  // namespace velmorrith::words
