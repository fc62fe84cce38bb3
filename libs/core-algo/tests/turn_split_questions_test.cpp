/*
 * Checks how a turn that holds several questions is cut into separate ones. A split happens only
 * if the opening piece is itself a question and a later piece opens another; otherwise the turn
 * comes back as a single element. The helpers tested last show the steps: lead_word reduces a word
 * to its bare form, and question_tail skips lead words and looks at what is left.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/split_questions_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"

namespace velmorrith::split_questions {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitQuestions, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kFirstLeadWords, 8, "first lead words");
  expect_word_list(lists::kLaterLeadWords, 11, "later lead words");
  expect_word_list(lists::kQuestionOpeners, 28, "question openers");
}

// Pieces come back trimmed, in their original order, with their lead words and punctuation kept.
TEST(SplitQuestions, Splits) {
  const std::pair<std::string_view, Strings> cases[] = {
      {"So what is the budget? And how does it scale?", {"So what is the budget?", "And how does it scale?"}},
      {"  What's it cost?   And who\u2019s paying for it?  ", {"What's it cost?", "And who\u2019s paying for it?"}},
      {"Okay so what is X? Also, why is Y slow? And when will Z ship?",
       {"Okay so what is X?", "Also, why is Y slow?", "And when will Z ship?"}},
      // A later piece that does not open a question is merged into the one before it.
      {"What is the budget? Right? And how does it scale?",
       {"What is the budget? Right?", "And how does it scale?"}},
      {"What is X? And why? Then how does Y work?", {"What is X? And why?", "Then how does Y work?"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_questions(text), expected) << text;
}

// An unsplit turn is returned exactly as given, outer spaces included, and empty input gives one
// empty string, not an empty list.
TEST(SplitQuestions, StaysWhole) {
  const std::string_view cases[] = {
      "What is the budget? Right?",
      "Thanks? And how does it scale?",
      "What is X? Why is Y? I wonder.",
      "  What is the budget?  ",
      "no question here  ",
      "What is X? And why?",
      "Okay? So? Well?",
      "",
      "??",
  };
  for (std::string_view text : cases) EXPECT_EQ(split_questions(text), (Strings{std::string(text)})) << text;
}

// Leading punctuation, capitals and everything from the apostrophe on are dropped, for both
// apostrophe forms.
TEST(SplitQuestions, LeadWordAndTail) {
  EXPECT_EQ(lead_word("What's"), "what");
  EXPECT_EQ(lead_word("\"Who\u2019d"), "who");
  EXPECT_EQ(lead_word("(And,"), "and");
  EXPECT_EQ(lead_word("?!"), "");

  auto tail = question_tail("And also how does it scale?", LeadWords::Later);
  // A fatal check, because the next lines dereference the optional.
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 4u);
  EXPECT_EQ(tail->front(), "how");
  // Once "And" is skipped only "why" is left, which is too little to count, so such a piece is
  // merged in the split cases above.
  EXPECT_FALSE(question_tail("And why?", LeadWords::Later));
  EXPECT_FALSE(question_tail("And so then?", LeadWords::Later));
  // "also" is a lead word only after the first question.
  EXPECT_FALSE(question_tail("Also how does it scale?", LeadWords::First));
  EXPECT_TRUE(question_tail("Okay so what is X?", LeadWords::First));
}

}  // namespace
}  // namespace velmorrith::split_questions
