/*
 * Checks how questions are sorted into classes, and how the separate yes/no checks for multi-part
 * wording, reasoning, negation and talk of one's own codebase answer. Most tests run a table of
 * texts through one function and stream the text into the failure message, so a broken row names
 * itself. One test calls the codebase check from eight threads at once. The last test covers word
 * boundaries and line feeds around non-ASCII letters.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/support/regex.hpp"

namespace velmorrith::question_class {
namespace {

TEST(QuestionClass, AsksOwnCodebase) {
  // Rows come in near pairs that fix the edges of a match. "our" and "my" count in any letter case
  // but only as whole words, so "hour", "yours", "myself" and "our_team" fail. "this project"
  // needs exactly one space, and "apis" is not "api".
  const std::pair<std::string_view, bool> cases[] = {
      {"Is this synced to our repo?", true},
      {"Is this synced to the repo?", false},
      {"why does our build fail", true},
      {"Where is MY config?", true},
      {"Tell me about this project", true},
      {"Tell me about THIS API.", true},
      {"Tell me about this  project", false},
      {"Tell me about this apis", false},
      {"What is the company's policy", true},
      {"what is the companys policy", true},
      {"what is the company policy", false},
      {"what is the company\u2019s policy", false},
      {"an hour ago", false},
      {"is it yours", false},
      {"myself", false},
      {"our_team", false},
      // Word boundaries are judged on ASCII word characters only.
      {"éour", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(asks_own_codebase(text), expected) << text;
}

TEST(QuestionClass, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Starting at -1 makes a slot that no thread filled fail the check for 1 below.
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element, so the vector needs no lock; it must not grow while
    // the threads run.
    threads.emplace_back([&results, i] { results[i] = asks_own_codebase("where is our config") ? 1 : 0; });
  }
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
}


TEST(QuestionClass, ClassifyTheWorkedQuestions) {
  using C = QuestionClass;
  // Several rows show which rule wins when two could apply. "default" alone gives ConfigLookup,
  // but "Compare" turns the same word into Synthesis and "no" turns it into Explanation. A
  // capitalised name after "Why is" gives ConfigLookup with a number behind it, as in MAX_RETRIES
  // 5, and Explanation without one.
  const std::pair<std::string_view, C> cases[] = {
      {"", C::Explanation},
      {"Why is the build failing?", C::DesignDebug},
      {"Compare the default timeout across regions", C::Synthesis},
      {"Why doesn't the export work?", C::Explanation},
      {"Is there no default port?", C::Explanation},
      {"What is the owner and when does it expire", C::Synthesis},
      {"Where is the retry logic implemented?", C::CodeLocation},
      {"Where is the report?", C::ShortFact},
      {"where is the token parsed", C::CodeLocation},
      {"Which module owns retries?", C::CodeLocation},
      {"What is the SLA?", C::ConfigLookup},
      {"What does SLA mean?", C::Definition},
      {"Why is MAX_RETRIES 5?", C::ConfigLookup},
      {"Why is SLA strict?", C::Explanation},
      {"Define idempotence", C::Definition},
      {"What is the default port?", C::ConfigLookup},
      {"Explain the login flow", C::Explanation},
      {"What does this function do", C::ShortFact},
      // 12 words is still short; 13 is not.
      {"what is the name of the person who runs the team here", C::ShortFact},
      {"what is the name of the person who runs the small team here", C::Explanation},
      // Lower-casing comes before the patterns run.
      {"WHY IS THE BUILD FAILING", C::DesignDebug},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(classify(q), expected) << q;
}

TEST(QuestionClass, Flags) {
  EXPECT_TRUE(is_multi_part("What is the owner and when does it expire"));
  EXPECT_FALSE(is_multi_part("and when does it expire"));  // needs a word before "and"
  EXPECT_TRUE(is_reasoning_heavy("Explain the login flow"));
  EXPECT_TRUE(is_reasoning_heavy("What does this function do"));  // pattern 15
  EXPECT_TRUE(is_reasoning_heavy("how do I improve this loop"));
  EXPECT_FALSE(is_reasoning_heavy("What is the SLA?"));
  EXPECT_FALSE(has_negation(""));
  // "nothing" starts with "no" but is no negation, because the word has to stand alone.
  EXPECT_FALSE(has_negation("Is nothing configured?"));
  // Covers contractions, the plain words and upper case; "no longer" counts through its "no".
  const std::string_view negated[] = {"Why doesn't it work", "it won't start", "isn't it", "no default",
                                      "never again", "without a key", "NOT this", "is it no longer valid"};
  for (std::string_view q : negated) EXPECT_TRUE(has_negation(q)) << q;
  EXPECT_TRUE(asks_own_codebase("Is this synced to our repo?"));
  EXPECT_FALSE(asks_own_codebase("Is this synced to the repo?"));
}

TEST(QuestionClass, AsciiWordTestsInsideUnicodePatterns) {
  // Pattern 9's boundary is ASCII: a capitalised run glued to a non-ASCII letter still counts.
  EXPECT_EQ(classify("what is éSLA"), QuestionClass::ConfigLookup);
  // Pattern 3's \w is Unicode: a non-ASCII letter before "and" opens the match.
  EXPECT_TRUE(is_multi_part("é and what é"));
  // "." never crosses a line feed.
  EXPECT_FALSE(is_multi_part("x\nand what y"));
  EXPECT_TRUE(is_multi_part("x and what y"));
  EXPECT_EQ(classify("why is it\nbroken"), QuestionClass::Explanation);
  EXPECT_EQ(classify("why is it broken"), QuestionClass::DesignDebug);
  // The index is a position in the pattern table, so adding or moving a pattern ahead of it
  // changes which one is checked here.
  EXPECT_EQ(patterns()[17].is_match("our"), true);
}

}  // namespace
}  // namespace velmorrith::question_class
