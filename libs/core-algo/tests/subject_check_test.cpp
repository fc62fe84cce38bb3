#include "velmorrith/core-algo/policy/subject_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmorrith::subject_check {
namespace {

using ::testing::ElementsAre;

struct MatchCase {
  std::string text;
  std::string needle;
  bool expected;
};

TEST(ContainsPhrase, Cases) {
  const MatchCase cases[] = {
      {"The Brindle-Corp team", "brindle", true},
      {"Brindleville", "brindle", false},
      {"anything", "", false},
      {"aaa aa", "aa", true},      // the first occurrence is rejected, the search resumes after it
      {"ba a a", "a a", false},    // the overlapping occurrence at byte 3 is never tried
      {"Meet the RELEASE TEAM today", "release team", true},
      {"\u00c9COLE", "\u00e9cole", true},
      {"x\u00e9cole", "\u00e9cole", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_phrase(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
}

TEST(ContainsWord, ContrastWindow) {
  const MatchCase cases[] = {
      {"We moved away from Brindle.", "brindle", true},
      {"They chose Korvath instead of Brindle", "brindle", false},
      {"not really Brindle", "brindle", false},
      {"not in the Brindle lobby", "brindle", true},
      {"not Brindle, but brindle again", "brindle", true},
      {"cheaper than Brindle", "brindle", false},
      {"(not) Brindle", "brindle", false},
      {"Brindle", "brindle", true},
      {"Brindles", "brindle", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word(c.text, c.needle), c.expected) << c.text;
}

TEST(ListHasWord, Cases) {
  const std::vector<std::string> servers = {"servers"};
  const std::vector<std::string> cat = {"cat"};
  const std::vector<std::string> deploy = {"deploy"};
  const std::vector<std::string> capital_cat = {"Cat"};
  const std::vector<std::string> price = {"price"};
  EXPECT_TRUE(list_has_word(servers, "server"));
  EXPECT_TRUE(list_has_word(cat, "cats"));
  EXPECT_TRUE(list_has_word(deploy, "deployment"));
  EXPECT_FALSE(list_has_word(capital_cat, "cat"));
  EXPECT_FALSE(list_has_word(price, "prize"));
  EXPECT_FALSE(list_has_word(std::vector<std::string>{}, "cat"));
  // Five characters, not bytes: "naïve" and "naïvety" share five characters.
  const std::vector<std::string> naive = {"na\u00efve"};
  EXPECT_TRUE(list_has_word(naive, "na\u00efvety"));
  EXPECT_FALSE(list_has_word(std::vector<std::string>{"abcd"}, "abcde"));
}

TEST(Tokens, TrimAndPossessives) {
  EXPECT_THAT(tokens("Brindle's  \u201cnew\u201d \u2014"), ElementsAre("Brindle", "new", ""));
  EXPECT_THAT(tokens("Orla\u2019s 's x's"), ElementsAre("Orla", "s", "x"));  // "'s" trims to "s" first
  EXPECT_THAT(tokens("   "), ElementsAre());
}

TEST(NameWords, CapitalisedRunsOutsideContrast) {
  EXPECT_THAT(name_words("In May we met Orla Venn and ZQX"), ElementsAre("Orla", "Venn"));
  EXPECT_THAT(name_words("It is taller than the Brindle Tower"), ElementsAre());
  EXPECT_THAT(name_words("We went instead of the Brindle Tower"), ElementsAre());
  EXPECT_THAT(name_words("Look at the height of Brindle Tower"), ElementsAre("Brindle", "Tower"));
  EXPECT_THAT(name_words("Ask Jane's R2D2 about I and Bo"), ElementsAre("Jane", "Bo"));
  // A guard that reaches the first token accepts the run.
  EXPECT_THAT(name_words("The Brindle Tower"), ElementsAre("Brindle", "Tower"));
  EXPECT_THAT(name_words("Of Brindle"), ElementsAre("Brindle"));
  EXPECT_THAT(name_words("Than Brindle"), ElementsAre());
}

TEST(IsNameWord, Cases) {
  const std::vector<std::string_view> toks = {"Jane", "Jane", "jane", "J", "UNESCO", "R2D2", "Monday", "Mayfair", "I",
                                               "\u00c9lo\u00efse", "\u4e2d\u6587"};
  const bool expected[] = {false, true, false, false, false, false, false, true, false, true, false};
  for (std::size_t i = 0; i < toks.size(); ++i) EXPECT_EQ(is_name_word(toks, i), expected[i]) << toks[i];
}

TEST(StemWordSet, LightStems) {
  const std::unordered_set<std::string> words = {"naming", "named", "names", "name", "houses", "house",
                                                  "running", "cats", "reports", "released", ""};
  EXPECT_EQ(stem_word_set(words),
            (std::unordered_set<std::string>{"nam", "name", "hous", "runn", "cats", "report", "releas", ""}));
  EXPECT_EQ(stem_word_set({"eses"}), (std::unordered_set<std::string>{"eses"}));
}

}  // namespace
}  // namespace velmorrith::subject_check
