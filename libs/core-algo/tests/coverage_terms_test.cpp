// Content tokens, unsupported terms and quantity facts of coverage grading.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"

namespace velmorrith::coverage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using Words = std::vector<std::string>;

// The first trim works on both ends and keeps a leading "#". The second works on the front only
// and stops at a backtick or "#" as well, so a code mark is still there for later checks.
TEST(CoverageWordTrims, WordCharactersAndCodeMarks) {
  const std::pair<std::string_view, std::string_view> to_word[] = {
      {"(`snake_case`),", "snake_case"}, {"#tag!", "#tag"}, {"...", ""}, {"\"Zo\u00eb's\"", "Zo\u00eb's"}, {"", ""}};
  for (const auto& [in, out] : to_word) EXPECT_EQ(sentence::trim_to_word_chars(in), out) << in;
  const std::pair<std::string_view, std::string_view> leading[] = {
      {"(`x`)", "`x`)"}, {"\"#1\"", "#1\""}, {"--abc", "abc"}, {"!?", ""}, {"\u00bfQu\u00e9", "Qu\u00e9"}};
  for (const auto& [in, out] : leading) EXPECT_EQ(sentence::trim_leading_non_word(in), out) << in;
}

TEST(CoverageContentTokens, ScanMapsNumberWordsAndStemsOnce) {
  // Number words become digits, so "ten" and "10" are the same token. The ending is removed once:
  // "meetings" gives "meeting", not "meet". The order of the text is kept.
  EXPECT_THAT(content_tokens("The meetings started at ten"), ElementsAre("meeting", "start", "10"));
  EXPECT_THAT(content_tokens("one 5 ms, it's OK"), ElementsAre("1", "5", "millisecond"));
  EXPECT_THAT(content_tokens(""), IsEmpty());
}

TEST(CoverageNumbers, NormalisedNumbersOfAWord) {
  // Zeros that carry no value go from both ends, and so does a point with nothing behind it, but a
  // zero value keeps one digit: "000" gives "0".
  const std::pair<std::string_view, std::string_view> normal[] = {
      {"3.50", "3.5"}, {"03.5", "3.5"}, {"3.5", "3.5"}, {"0.0", "0"}, {"000", "0"}, {"10", "10"}, {"007.", "7"}};
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize_number(in), out) << in;
  // A comma between digits is removed, so "1,2,3" gives 123, while in "a1,b2" a letter follows it
  // and two numbers remain. Hyphens separate, so a date gives three numbers with their leading
  // zeros gone.
  const std::pair<std::string_view, Words> cases[] = {
      {"1,000", {"1000"}},         {"2024-01-15", {"2024", "1", "15"}}, {"release2.0", {"2"}},
      {"2.0", {"2"}},              {"v1.2.", {"1.2"}},                  {".5", {"5"}},
      {"a1,b2", {"1", "2"}},       {"no digits", {}},                   {"1,2,3", {"123"}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(numbers_in(in), out) << in;
}

TEST(CoverageWordTables, NumberWordsMonthsCodeAndGerman) {
  EXPECT_EQ(number_word_value("Seven"), 7u);
  EXPECT_EQ(number_word_value("hundred"), 100u);
  // The table stops at "hundred". Larger and compound numbers are put together from several words
  // by the quantity facts, where "two thousand and five" gives 2005.
  EXPECT_EQ(number_word_value("thousand"), std::nullopt);
  EXPECT_EQ(number_word_value("twenty-one"), std::nullopt);
  EXPECT_EQ(month_number("March"), 3u);
  EXPECT_EQ(month_number("Sept"), 9u);
  EXPECT_EQ(month_number("Dec"), 12u);
  EXPECT_EQ(month_number("march"), std::nullopt);  // must start upper-case
  // A cut-off month name still counts, while "Mayo" runs past "May" and does not.
  EXPECT_EQ(month_number("Marc"), 3u);
  EXPECT_EQ(month_number("Mayo"), std::nullopt);
  // A number alone is not code, but letters and digits together are, as in "release2.0". A dot
  // needs a name before it and a suffix of fitting length after it, so ".bashrc" and "a.toolong"
  // both fail.
  const std::pair<std::string_view, bool> code[] = {
      {"snake_case", true}, {"camelCase", true}, {"config.yaml", true}, {"gpt-4", true}, {"e.g", false},
      {"release2.0", true}, {"2.0", false},      {".bashrc", false},    {"a.toolong", false}, {"Plain", false},
      {"ABC", false},       {"10-minute", true}};
  for (const auto& [w, expected] : code) EXPECT_EQ(looks_like_code(w), expected) << w;
  // At least two German function words and no English one are needed, so a mixed sentence is not
  // treated as German.
  EXPECT_TRUE(looks_german("Die Regeln sind nicht neu"));
  EXPECT_FALSE(looks_german("Die Regeln sind the same"));   // one English word
  EXPECT_FALSE(looks_german("Regeln sind alt"));             // one German word
  EXPECT_TRUE(looks_german("API und SDK sind neu"));         // acronyms ignored
}

// The expected terms stand in sentence order, each one once, in the spelling of the sentence with
// code marks removed.
struct UnsupportedCase {
  std::string_view sentence;
  Words sources;
  std::string_view question;
  Words expected;
};

TEST(CoverageUnsupportedTerms, FactsTheSourcesDoNotState) {
  // A fact may be stated in another form: "3/14" supports "March", and consecutive initials
  // support "CPU" but not the mixed-case "Cpu". An "of" between the words breaks the run of
  // initials. The number in "10-minute" is enough to support it, yet "gpt 4" does not support
  // "gpt-4". Numbers given in the question count as stated. In a German sentence, capitalised
  // nouns are not taken for names, but acronyms are still checked.
  const UnsupportedCase cases[] = {
      {"We met in March", {"The kickoff was 3/14"}, "", {}},
      {"March we met", {"nothing here"}, "", {}},  // first word: neither month nor name
      {"We met in March", {"nothing here"}, "", {"March"}},
      {"It runs on the CPU", {"the central processing unit"}, "", {}},
      {"It went to the FBI", {"federal bureau of investigation"}, "", {"FBI"}},
      {"It runs on the Cpu", {"the central processing unit"}, "", {"Cpu"}},
      {"We waited one day", {"nothing"}, "", {}},
      {"We waited seven days", {"nothing"}, "", {"seven"}},
      {"We waited seven days", {"a week is 7 days"}, "", {}},
      {"We waited seven days", {"seven of them"}, "", {}},
      {"Try gpt-4 for a 10-minute call", {"nothing"}, "", {"gpt-4", "10-minute"}},
      {"Try gpt-4 for a 10-minute call", {"gpt 4 call of 10"}, "", {"gpt-4"}},
      {"Use release2.0 and 2.0", {"version 2"}, "", {"release2.0"}},
      {"Edit config.yaml and snake_case and camelCase", {"nothing"}, "", {"config.yaml", "snake_case", "camelCase"}},
      {"It is e.g fine", {"nothing"}, "", {}},
      {"Die Regeln sind nicht neu", {"nichts"}, "", {}},
      {"Die Regeln sind nicht API", {"nichts"}, "", {"API"}},
      {"He met Stein there", {"Frankenstein wrote"}, "", {}},
      {"It took 42 seconds", {"nothing"}, "how long, 42?", {}},
      {"It took 42 seconds and 42 more", {"nothing"}, "", {"42"}},
      {"Ask Alice's team", {"alice leads it"}, "", {}},
      {"Run `make` then #build", {"nothing"}, "", {"make", "build"}},
      {"", {"x"}, "", {}},
  };
  for (const auto& c : cases) {
    // The last argument turns on the check of spelled numbers, which the "seven days" rows depend
    // on.
    EXPECT_EQ(unsupported_terms(c.sentence, c.sources, c.question, true), c.expected) << c.sentence;
  }
  // Without the number-word check a spelled number is only a word.
  EXPECT_THAT(unsupported_terms("We waited seven days", Words{"nothing"}, "", false), IsEmpty());
}

TEST(CoverageQuantityFacts, SpellingsOfOneQuantityCompareEqual) {
  // Time units are converted to seconds, so "two hours" and "120 minutes" both give 7200s, while
  // "5 ms" stays a bare 5. A month counts only beside a valid day: "March 31" gives 3 and 31,
  // "March 32" only 32. "twenty twenty four" reads as a year, but a unit after "twenty twenty"
  // separates the two numbers. A value above the 64-bit maximum is dropped instead of wrapping
  // round.
  const std::pair<std::string_view, Words> cases[] = {
      {"", {}},
      {"no quantities here", {}},
      {"5 retries", {"5"}},
      {"five retries", {"5"}},
      {"005 retries", {"5"}},
      {"+5", {"5"}},
      {"two hours", {"7200s"}},
      {"120 minutes", {"7200s"}},
      {"7200 seconds", {"7200s"}},
      {"2 hrs", {"7200s"}},
      {"5 ms", {"5"}},
      {"one hundred and twenty three", {"123"}},
      {"two thousand and five", {"2005"}},
      {"five six", {"5", "6"}},
      {"twenty one two", {"21", "2"}},
      {"a hundred", {"100"}},
      {"5 hundred", {"5", "100"}},
      {"the one that failed", {}},
      {"one of them", {"1"}},
      {"nineteen ninety five", {"1995"}},
      {"twenty twenty four", {"2024"}},
      {"twenty twenty minutes", {"20", "1200s"}},
      {"fourteen hundred hours", {"14", "0"}},
      {"14:00", {"14", "0"}},
      {"March 5", {"3", "5"}},
      {"5 March", {"3", "5"}},
      {"the fifth of March", {"3", "5"}},
      {"march twenty first", {"3", "21"}},
      {"twenty first of march", {"3", "21"}},
      {"march 45", {"45"}},
      {"March 31", {"3", "31"}},
      {"March 32", {"32"}},
      {"the 2 of may", {"5", "2"}},
      {"the 2nd of may", {}},  // "2nd" is neither a number nor an ordinal word
      {"may 3", {"5", "3"}},
      {"wait a second", {"2nd"}},
      {"the first step", {"1st"}},
      {"the sixth step", {}},
      {"3 and 3", {"3"}},
      {"3 days", {"259200s"}},
      {"99999999999999999999 items", {}},
      {"18446744073709551615", {"18446744073709551615"}},
  };
  for (const auto& [text, expected] : cases) {
    // The order of the facts is left open, but their number is not, so "3 and 3" must give a
    // single entry.
    EXPECT_THAT(quantity_facts(text), UnorderedElementsAreArray(expected)) << text;
  }
}

TEST(CoverageQuantityFacts, DayAtTakesTwentyOrThirtyBeforeAnOrdinal) {
  // The result holds the day and the index where it starts, which moves back by one when a 20 or
  // 30 before the ordinal is added. At index 1 this gives 20 + 1 = 21 from index 0, and at index 6
  // it gives 30 + 9 = 39 from index 5.
  const Words tokens = {"20", "first", "thirtieth", "32", "7", "30", "ninth", "march"};
  EXPECT_EQ(day_at(tokens, 1), (DayAt{21, 0}));
  EXPECT_EQ(day_at(tokens, 2), (DayAt{30, 2}));  // value above 9: no sum
  EXPECT_EQ(day_at(tokens, 3), std::nullopt);    // beyond 31
  EXPECT_EQ(day_at(tokens, 4), (DayAt{7, 4}));
  EXPECT_EQ(day_at(tokens, 6), (DayAt{39, 5}));
  EXPECT_EQ(day_at(tokens, 7), std::nullopt);
  // Index 8 is one past the last token and gives no day, so a caller may look beyond a month name
  // at the end of the text without checking the length first.
  EXPECT_EQ(day_at(tokens, 8), std::nullopt);
}

}  // namespace
}  // namespace velmorrith::coverage
