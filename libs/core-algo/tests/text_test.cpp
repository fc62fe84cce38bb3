/*
 * Checks helpers that trim text, look up whole words, pick out distinctive words and choose the
 * best-scored candidate. The trims share one signature, so a single table drives them through
 * function pointers; they differ in which characters they spare and at which end they cut. They
 * return views into their argument, so that text has to outlive the result. The scoring tests tie
 * the selection to a total order of doubles, in which equal scores go to the later candidate and
 * NaN ranks highest.
 */
#include "velmorrith/core-algo/extract/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmorrith::text {
namespace {

using ::testing::ElementsAre;

// The input is an owning string because the trim returns a view into it, which must stay valid
// while the result is compared.
struct TrimCase {
  std::string_view (*trim)(std::string_view);
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Trims, TableOfCases) {
  // Rows for one function are chosen to show its limits. trim_word_edges spares hyphens, so "--"
  // stays while ".." is emptied. trim_punctuation removes ASCII marks and leaves guillemets and
  // curly quotes: from a closing curly quote and a full stop, the stop alone goes.
  // trim_start_list_marks takes "+" as a mark and trim_start_bullets does not. The functions with
  // start or end in their name leave the other end alone, as in "...hi!?" giving "...hi".
  const TrimCase cases[] = {
      {trim_word_edges, "word_edges", "(don't-stop)", "don't-stop"},
      {trim_word_edges, "word_edges", "--", "--"},
      {trim_word_edges, "word_edges", "..", ""},
      {trim_punctuation, "punctuation", "(what?)", "what"},
      {trim_punctuation, "punctuation", "\u00abwhat?\u00bb", "\u00abwhat?\u00bb"},
      {trim_punctuation, "punctuation", "\u201chi\u201d.", "\u201chi\u201d"},
      {trim_alnum_quotes, "alnum_quotes", "\u2019tis\u2019", "\u2019tis\u2019"},
      {trim_alnum_apostrophe, "alnum_apostrophe", "\u2019tis\u2019", "tis"},
      {trim_alnum_apostrophe, "alnum_apostrophe", "\"don't!\"", "don't"},
      {trim_alnum_apostrophe, "alnum_apostrophe", "  caf\u00e9,", "caf\u00e9"},
      {trim_alnum_hyphen, "alnum_hyphen", "(-x-)", "-x-"},
      {trim_alnum_ampersand, "alnum_ampersand", "\"R&D\"?", "R&D"},
      {trim_alnum_underscore_hash, "alnum_underscore_hash", "`__init__`", "__init__"},
      {trim_alnum_underscore_hash, "alnum_underscore_hash", "(#tag)", "#tag"},
      {trim_separators, "separators", ";,a, b;,", "a, b"},
      {trim_quotes_brackets, "quotes_brackets", "(\"x.\"):", "x."},
      {trim_end_non_alnum, "end_non_alnum", "...hi!?", "...hi"},
      {trim_end_space_comma_hyphen, "end_space_comma_hyphen", ", so - ,\u00a0", ", so"},
      {trim_start_list_marks, "start_list_marks", "+ - * item", "item"},
      {trim_start_bullets, "start_bullets", "+ - * item", "+ - * item"},
      {trim_start_bullets, "start_bullets", " * - item -", "item -"},
      {trim_start_to_word, "start_to_word", "**`parse`**", "`parse`**"},
      {trim_start_to_word, "start_to_word", "(#1)", "#1)"},
      {trim_start_space_punct, "start_space_punct", " ,-: and then:", "and then:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trim(c.input), c.expected) << c.name << " of " << c.input;
}

TEST(Trims, ReturnSlicesOfTheInput) {
  const std::string input = "  (word)  ";
  std::string_view r = trim_alnum_apostrophe(input);
  EXPECT_EQ(r, "word");
  // Two spaces and a bracket make three bytes, so the view must begin at offset 3 of the original
  // buffer. A returned copy would fail this.
  EXPECT_EQ(r.data(), input.data() + 3);
  EXPECT_TRUE(trim_alnum_apostrophe("").empty());
}

TEST(Trims, EndOfSet) {
  EXPECT_EQ(trim_end_of_set("Done.!,", ".!,"), "Done");
  // Characters come off one at a time while they belong to the set: ")", "." and ")" go, and the
  // cut stops at "a".
  EXPECT_EQ(trim_end_of_set("(a).)", ".)"), "(a");
  EXPECT_EQ(trim_end_of_set("x = 1 \t ", " \t"), "x = 1");
  EXPECT_EQ(trim_end_of_set("line\r", "\r"), "line");
  // The last character is the line feed, which is not in the set, so the carriage return before it
  // is out of reach.
  EXPECT_EQ(trim_end_of_set("line\r\n", "\r"), "line\r\n");
  // The set is read as characters, not bytes: the three-byte quote is removed and the two-byte "é"
  // stays whole.
  EXPECT_EQ(trim_end_of_set("caf\u00e9\u2019", "\u2019"), "caf\u00e9");
}

TEST(ContainsWord, Cases) {
  // An underscore separates words here, so both halves of an identifier can be found.
  EXPECT_TRUE(contains_word("parse_config()", "parse"));
  EXPECT_TRUE(contains_word("parse_config()", "config"));
  EXPECT_FALSE(contains_word("parser", "parse"));
  EXPECT_FALSE(contains_word("Parse it", "parse"));  // case-sensitive
  // The empty word is never found, not even in the gap between two spaces.
  EXPECT_FALSE(contains_word("a  b", ""));
  // A non-ASCII letter is part of the word and does not split it.
  EXPECT_TRUE(contains_word("na\u00efve-x", "na\u00efve"));
}

TEST(DistinctiveWords, CountsListsWithTolerantMatch) {
  // "Go" is there for the length rule: with two characters it is missing from each expected
  // result.
  const std::vector<std::string_view> candidates = {"Go", "Brindle", "servers", "tower"};
  // One list: every candidate of 3 or more characters survives.
  const std::vector<std::vector<std::string>> one = {{"brindle", "server"}};
  // "Brindle" and "servers" both match the single list and are still kept, since one list says
  // nothing about how common a word is.
  EXPECT_THAT(distinctive_words(candidates, one), ElementsAre("Brindle", "servers", "tower"));
  // Four lists: "brindle" in 2 (kept), "servers" in 3 through the plural rule (dropped),
  // "tower" in none (kept).
  const std::vector<std::vector<std::string>> four = {
      {"brindle", "server"}, {"brindles", "server"}, {"servers"}, {"other"}};
  EXPECT_THAT(distinctive_words(candidates, four), ElementsAre("Brindle", "tower"));
  EXPECT_THAT(distinctive_words(candidates, {}), ElementsAre("Brindle", "servers", "tower"));
}

TEST(FindCapitalisedMissingWord, Cases) {
  // Each word fails or passes for a different reason. "alpha" is absent from both lists in b but
  // is not capitalised, "Brindle" is in both, and "Korvath" is missing from the second, so it is
  // the one returned.
  const std::vector<std::string_view> words = {"alpha", "Brindle", "Korvath"};
  const std::vector<std::string> a = {"alpha", "Brindle", "Korvath"};
  const std::vector<std::vector<std::string>> b = {{"Brindle", "Korvath"}, {"Brindle"}};
  EXPECT_EQ(find_capitalised_missing_word(words, a, b), "Korvath");
  // With no lists to compare against, no word can be missing from one.
  EXPECT_EQ(find_capitalised_missing_word(words, a, {}), std::nullopt);
  const std::vector<std::vector<std::string>> all_have = {{"Brindle", "Korvath"}};
  EXPECT_EQ(find_capitalised_missing_word(words, a, all_have), std::nullopt);
  const std::vector<std::string> not_in_a = {"Korvath"};
  EXPECT_EQ(find_capitalised_missing_word(std::vector<std::string_view>{"Brindle"}, not_in_a, b), std::nullopt);
}

TEST(BestScored, LaterEqualScoreWinsAndFailuresAreSkipped) {
  const std::vector<ScoredText<int>> candidates = {{"a", 1}, {"b", 2}, {"c", 3}, {"fail", 4}};
  // An empty optional marks a candidate that could not be scored. It is passed over, not treated
  // as a score of zero.
  auto scorer = [](std::string_view text, std::string_view) -> std::optional<double> {
    if (text == "fail") return std::nullopt;
    return text == "a" ? 0.9 : 0.5;
  };
  auto best = best_scored(candidates, "ref", scorer, std::optional<BestScore<int>>{});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->value, 1);
  EXPECT_DOUBLE_EQ(best->score, 0.9);

  auto flat = [](std::string_view, std::string_view) -> std::optional<double> { return 0.5; };
  // The starting best also has 0.5, and it is replaced too: a tie goes to the newcomer at each
  // step, from 0 through 1, 2 and 3 to 4.
  auto tie = best_scored(candidates, "ref", flat, std::optional<BestScore<int>>{BestScore<int>{0, 0.5}});
  EXPECT_EQ(tie->value, 4);  // equal scores: the last candidate wins
}

TEST(BestScored, AllFailuresKeepTheStartingBest) {
  const std::vector<ScoredText<int>> candidates = {{"a", 1}, {"b", 2}};
  auto failing = [](std::string_view, std::string_view) -> std::optional<double> { return std::nullopt; };
  auto best = best_scored(candidates, "ref", failing, std::optional<BestScore<int>>{BestScore<int>{7, 0.25}});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->value, 7);
  EXPECT_DOUBLE_EQ(best->score, 0.25);
  // With no starting best and no usable score the result is empty, so callers have to test it
  // before reading.
  EXPECT_FALSE(best_scored(candidates, "ref", failing, std::optional<BestScore<int>>{}));
}

TEST(BestScored, TotalOrderPutsNanOnTopAndNegativeZeroBelowZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(total_order_less(-1.0, 1.0));
  // The built-in comparison treats the two zeros as equal; this order separates them.
  EXPECT_TRUE(total_order_less(-0.0, 0.0));
  EXPECT_TRUE(total_order_less(std::numeric_limits<double>::infinity(), nan));
  EXPECT_FALSE(total_order_less(nan, 5.0));

  const std::vector<ScoredText<int>> candidates = {{"nan", 1}, {"big", 2}};
  auto scorer = [&](std::string_view text, std::string_view) -> std::optional<double> {
    return text == "nan" ? nan : 1e300;
  };
  auto best = best_scored(candidates, "", scorer, std::optional<BestScore<int>>{});
  EXPECT_EQ(best->value, 1);  // 1e300 is below NaN, so the NaN candidate stays best
}

TEST(BestScored, NanRanksAboveEverythingWhateverItsSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double negative_nan = -nan;  // what 0.0/0.0 gives on x86
  // Confirms that negation really set the sign bit. Without it, the cases below would test the
  // same NaN twice.
  ASSERT_TRUE(std::signbit(negative_nan));
  const double inf = std::numeric_limits<double>::infinity();
  // Each value is compared in both directions, so NaN must be strictly above, not merely
  // unordered. The IEEE total order would put a negative NaN below minus infinity, so it cannot be
  // swapped in here.
  for (double n : {nan, negative_nan}) {
    for (double x : {-inf, -1.0, -0.0, 0.0, 0.5, inf}) {
      EXPECT_TRUE(total_order_less(x, n)) << x;
      EXPECT_FALSE(total_order_less(n, x)) << x;
    }
  }
  // NaNs tie with each other, so the later one wins as with any equal scores.
  EXPECT_FALSE(total_order_less(nan, negative_nan));
  EXPECT_FALSE(total_order_less(negative_nan, nan));

  const std::vector<ScoredText<int>> candidates = {{"nan", 1}, {"half", 2}};
  auto scorer = [&](std::string_view text, std::string_view) -> std::optional<double> {
    return text == "nan" ? negative_nan : 0.5;
  };
  EXPECT_EQ(best_scored(candidates, "", scorer, std::optional<BestScore<int>>{})->value, 1);
  // The order is reversed to show that NaN wins by rank and not by position: listed first it must
  // hold its place, listed last it must take over.
  const std::vector<ScoredText<int>> nan_last = {{"half", 2}, {"nan", 1}};
  EXPECT_EQ(best_scored(nan_last, "", scorer, std::optional<BestScore<int>>{})->value, 1);
}

}  // namespace
}  // namespace velmorrith::text
