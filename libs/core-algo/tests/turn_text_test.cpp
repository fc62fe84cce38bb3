/*
 * Pins the expected results of four functions over the text of a turn: three yes/no checks and one
 * that rewrites the ending. Each of those tests runs a local table of inputs through one function,
 * and a first test covers the word lists. The tests share no state, so they can run in any order.
 * EXPECT macros let a loop go on after a mismatch, so one run reports every failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "policy/turn/turn_text_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"

namespace velmorrith::turn_text {
namespace {

// The view points into a string literal, which lives as long as the program, so no copy is needed.
struct Case {
  std::string_view text;
  bool expected;
};

TEST(TurnText, WordListsHaveTheirEntries) {
  using turn_policy::testing::expect_word_list;
  // The numbers are written by hand here, not derived from the lists.
  expect_word_list(lists::kQuestionOpeners, 39, "question openers");
  expect_word_list(lists::kFunctionWords, 93, "function words");
  expect_word_list(lists::kPeriodAbbreviations, 10, "period abbreviations");
  expect_word_list(lists::kCourtesyTailWords, 7, "courtesy tail words");
  expect_word_list(lists::kLeadFillerWords, 10, "lead filler words");
  expect_word_list(lists::kWhWords, 9, "wh-words");
  expect_word_list(lists::kClausePronouns, 11, "clause pronouns");
  expect_word_list(lists::kClausePrepositions, 26, "clause prepositions");
  expect_word_list(lists::kWhGapWords, 33, "wh gap words");
  expect_word_list(lists::kWouldForms, 5, "would forms");
}

TEST(TurnText, CompleteTurn) {
  // Final punctuation alone is not enough: "Meet Dr." and "It costs 3." must stay incomplete,
  // while the same abbreviation in mid-sentence, as in "Thanks, Dr. Smith.", does no harm.
  // Whitespace after the mark is ignored.
  const Case cases[] = {
      {"Where is it?", true},
      {"Where is it?   \n", true},
      {"Meet Dr.", false},
      {"No.", false},
      {"Thanks, Dr. Smith.", true},
      {"It costs 3.", false},
      {"Use it e.g.", false},
      {"I was thinking...", true},
      {"Well, I think so,", false},
      {"Well, I think so", false},
      {"会議は三時です\u3002", true},
      {"本当\uFF1F", true},
      {"Stop\uFF01", true},
      {"Wait!", true},
      {".", false},
      {"He said \"yes.\"", false},
      {"", false},
      {"   ", false},
  };
  // The streamed text names the failing row, since all rows share this line.
  for (const Case& c : cases) EXPECT_EQ(is_complete_turn(c.text), c.expected) << c.text;
}

TEST(TurnText, TrailingClause) {
  const Case cases[] = {
      {"tell me about the project", true},
      {"I was going to", false},
      {"what are you working on", true},
      {"who did you talk to", false},
      {"what is it for", true},
      {"can you do this", true},
      {"what is this", true},
      {"what time is that", true},
      {"do you know what this is", false},
      {"what would you like", false},
      {"do you like", true},
      {"I'd like", false},
      {"tell me when and how", true},
      {"and how", false},
      {"what does it look like", true},
      {"what's it like", true},
      {"what do you think about that", true},
      {"I was looking at the", false},
      {"so the problem is", false},
      {"", false},
      {"...", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trailing_clause(c.text), c.expected) << c.text;
}

TEST(TurnText, TrailingClauseWhWordMustBeClose) {
  // "is" closes the clause only when a wh-word stands at most three words before it, with no
  // pronoun or auxiliary in between.
  EXPECT_TRUE(trailing_clause("which big old server is that"));
  // Four words (very, big, old, server) separate "which" from "is", one too many.
  EXPECT_FALSE(trailing_clause("which very big old server is that"));
  // Only two words intervene here, so the pronoun "you" decides.
  EXPECT_FALSE(trailing_clause("what you said is that"));
}

TEST(TurnText, ReadsAsQuestion) {
  const Case cases[] = {
      {"What is the plan? Thanks", true},
      {"What is the plan? I think we start", false},
      {"?", true},
      {"Can you share the deck? Thanks!", true},
      {"So, what is the plan.", true},
      {"I went home. How was it", true},
      {"Tell me about the plan.", false},
      {"Well then, okay, right, could you explain!", true},
      {"and", false},
      {"", false},
      {"Isn't it nice", true},
      {"What's the plan", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reads_as_question(c.text), c.expected) << c.text;
}

TEST(TurnText, MarkQuestion) {
  // Only a single final period is swapped, so ".." stays. Trailing spaces go even when nothing is
  // swapped, but a space before the period is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"What time is it.", "What time is it?"},
      {"What time is it..", "What time is it.."},
      {"What's the plan.", "What's the plan."},
      {"Is it ready .", "Is it ready ?"},
      {"whatever.", "whatever."},
      {"Can you help.   ", "Can you help?"},
      {"We shipped it.  ", "We shipped it."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mark_question(in), out) << in;
}

}  // namespace
}  // namespace velmorrith::turn_text
