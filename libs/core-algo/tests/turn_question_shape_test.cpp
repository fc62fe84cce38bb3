/*
 * Checks the rules that decide whether an utterance reads as a question from its word order alone,
 * using tables of phrases with expected verdicts. The whole-utterance test, has_question_shape,
 * takes raw text plus a statement flag. The smaller tests take words already cut up by split, and
 * some also take the positions to look at. Many rows are near twins that differ in one word, comma
 * or flag, so a change to a rule tends to flip one of the pair.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/question_shape_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/question_shape.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::testing::Strings;
using turn_policy::testing::split;

// The number beside each list is its expected entry count, so adding or removing a word means
// changing it here too.
TEST(QuestionShape, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kShapeLeadFillers, 30, "lead fillers");
  expect_word_list(lists::kClauseFillers, 23, "clause fillers");
  expect_word_list(lists::kNegatedAuxiliaries, 14, "negated auxiliaries");
}

// One row: the raw utterance, the flag handed over with it, and the verdict. The views point at
// string literals, so they stay valid for the whole test.
struct ShapeCase {
  std::string_view text;
  bool statement_flag;
  bool expected;
};

// A row's twin shows what decides it. "Nice isn't it" fails but passes with a comma after "Nice",
// or without one when a fuller clause stands before the tag, as in "This is nice isn't it". Text
// already ending in a question mark gives false here, and so does text with no words. Case counts
// as well: the upper-case "MONDAY OR" row fails where the other passes.
TEST(QuestionShape, HasQuestionShape) {
  const ShapeCase cases[] = {
      {"Is it ready", false, true},
      {"Does it work", false, false},
      {"Is it ready?", false, false},
      {"So, um, what do you think", false, true},
      {"I was wondering, is it ready", true, true},
      {"Is it ready", true, false},
      {"Is there any update on the build", false, true},
      {"I know there is any number of ways", false, false},
      {"Okay any questions", false, true},
      {"I have any questions", false, false},
      {"I don't know what you mean", false, false},
      {"Tell me, what do you think about it", false, true},
      {"The main thing how would you fix it", false, true},
      {"She asked where should you park", false, false},
      {"I forgot, what is it called", false, true},
      {"I forgot the name what is it called", false, false},
      {"The meeting is at ten, right", false, true},
      {"You did it right", false, false},
      {"That's right", false, false},
      // The "..., right" tag looks at the five words before "right": "got" at the sixth is out
      // of reach.
      {"we got the build green again right", false, false},
      {"we got the new build green again right", false, true},
      {"It's not ready, is it", false, true},
      {"This is nice isn't it", false, true},
      {"Nice isn't it", false, false},
      {"Nice, isn't it", false, true},
      {"What happened to the build", false, true},
      {"I asked what happened to the build", false, false},
      {"We could meet monday or", false, true},
      {"WE COULD MEET MONDAY OR", false, false},
      {"wh what is it", false, true},
      {"the the the build is green", false, false},
      // A repeated word keeps the clause punctuation of the run it ends.
      {"Nice, isn't isn't it", false, true},
      {"Which database would you use", false, true},
      {"What time is it leaving", false, true},
      {"Do you think we should", false, true},
      {"So what about you", false, true},
      {"Have you ever been there", false, true},
      {"What have you done", true, false},
      {"Any thoughts", false, true},
      {"", false, false},
      {"... , ;", false, false},
      {"so um okay", false, false},
  };
  for (const ShapeCase& c : cases) {
    // The flag is printed because "Is it ready" appears with both values, and the text alone would
    // not tell which row failed.
    EXPECT_EQ(has_question_shape(c.text, c.statement_flag), c.expected)
        << c.text << " (statement flag " << c.statement_flag << ")";
  }
}

TEST(QuestionShape, AuxQuestionAt) {
  // The word after the pair can matter: "do you know" passes while "can you know" does not. A lone
  // "is" has no following word, and the test must then return false.
  const std::pair<std::string_view, bool> cases[] = {
      {"can you know", false}, {"do you know", true}, {"have you know", false}, {"has he", false},
      {"is this", true},       {"does it", false},    {"don't you", true},      {"have we", true},
      {"is", false},           {"the cat", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(aux_question_at(split(text), 0), expected) << text;
}

TEST(QuestionShape, WhQuestionAt) {
  // The two numbers are zero-based positions of the wh-word and of the auxiliary, so 0 and 2 pick
  // "which" and "would".
  EXPECT_TRUE(wh_question_at(split("which database would you use"), 0, 2));
  EXPECT_TRUE(wh_question_at(split("what time is it leaving"), 0, 2));
  // "does" inverts only with a personal subject.
  EXPECT_FALSE(wh_question_at(split("what time does the train leave"), 0, 2));
  EXPECT_TRUE(wh_question_at(split("what is it"), 0, 1));
  // Here "we did" stands between the two positions. Unlike the noun "database" above, it forms a
  // clause of its own, so the later "would you" does not belong to "what".
  EXPECT_FALSE(wh_question_at(split("what we did would you"), 0, 3));
  EXPECT_FALSE(wh_question_at(split("which one works is it"), 0, 3));
}

TEST(QuestionShape, WhOpensStatement) {
  // No position is passed: the verdict concerns the start of the word list. "which is why" opens a
  // statement, while "which is better for you" still asks for a choice.
  const std::pair<std::string_view, bool> cases[] = {
      {"what we did was", true},
      {"which is why", true},
      {"which is better for you", false},
      {"when you think about it", true},
      {"what a day", true},
      {"which means", true},
      {"which was great fun", true},
      {"which is a shame", false},
      {"which is the greatest", false},
      {"what is the plan", false},
      {"how do you do it", false},
      {"when is it", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(wh_opens_statement(split(text)), expected) << text;
}

TEST(QuestionShape, SmallWordTests) {
  EXPECT_TRUE(has_superlative(split("the fastest one")));
  // "best" is not counted as a superlative, but the choice-word test below does accept it, so
  // neither test stands in for the other.
  EXPECT_FALSE(has_superlative(split("the best one")));
  EXPECT_TRUE(has_choice_word(split("the best one")));
  EXPECT_TRUE(has_choice_word(split("for yourself")));
  EXPECT_FALSE(has_choice_word(split("great fun")));
}

}  // namespace
}  // namespace velmorrith::detection
