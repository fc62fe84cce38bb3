// Capitals-only clean-up and follow-up rewriting.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/turn/normalize_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"

namespace velmorrith::normalize {
namespace {

using turn_policy::testing::expect_word_list;

// Checks two steps on a question's text: turning all-capitals input into sentence case, and
// wrapping a follow-up in the question it leans on. The function here builds the wrapped text the
// tests expect, so a change to that wording is made in one place. One table runs through both
// rewriters, and in it whatever the narrow one rewrites the broad one rewrites too. The last test
// covers empty input, a missing previous question and the trimming rules.
std::string in_context(std::string_view previous, std::string_view q) {
  return "In the context of the previous question \"" + std::string(previous) + "\", " + std::string(q);
}

// Changing a list means changing its number here too.
TEST(NormalizeLists, Counts) {
  expect_word_list(lists::kLeadingCueWords, 5, "leading cue words");
  expect_word_list(lists::kCuePhrases, 4, "cue phrases");
  expect_word_list(lists::kOrdinals, 5, "ordinals");
  expect_word_list(lists::kReferentNouns, 19, "referent nouns");
  expect_word_list(lists::kWholeTextCues, 4, "whole-text cues");
  expect_word_list(lists::kThreeWordAuxiliaries, 10, "three-word auxiliaries");
  expect_word_list(lists::kShortQuestionOpeners, 21, "short-question openers");
  expect_word_list(lists::kReferringWords, 9, "referring words");
  expect_word_list(lists::kAuxiliariesBeforeDemonstrative, 14, "auxiliaries before a demonstrative");
  expect_word_list(lists::kWordsBeforeDemonstrative, 20, "words before a demonstrative");
}

TEST(Normalize, FixAllCaps) {
  // Spaced single capitals are joined into one abbreviation and stay capital, while the lone "I"
  // is kept as a word.
  EXPECT_EQ(fix_all_caps("HOW DO I SET UP S S O FOR OUR TEAM?"), "How do I set up SSO for our team?");
  EXPECT_EQ(fix_all_caps("WHAT IS A P I?"), "What is AP i?");
  // One lowercase letter is enough to leave the whole text as it was.
  EXPECT_EQ(fix_all_caps("HOW DO I SET UP SSo?"), "HOW DO I SET UP SSo?");
  EXPECT_EQ(fix_all_caps("123 ?!"), "123 ?!");
  // A capital follows each sentence end, and the double space is kept.
  EXPECT_EQ(fix_all_caps("I'M HERE. WHY  NOT? OK"), "I'm here. Why  not? Ok");
  // The quote mark takes the first position, so the letter after it stays lowercase.
  EXPECT_EQ(fix_all_caps("\"QUOTED\" TEXT"), "\"quoted\" text");
  // Accented letters change case too, so an ASCII-only conversion would fail here.
  EXPECT_EQ(fix_all_caps("ÉTÉ IST DA"), "Été ist da");
}

TEST(Normalize, FollowUps) {
  const std::string prev = "How many seats does the Pro plan include?";
  struct Case {
    const char* question;
    bool obvious;  // rewritten by both
    bool broad;    // rewritten by rewrite_follow_up
  };
  // Near pairs mark the borders: "What about that?" is obvious but "What about pricing?" is only
  // broad, and "last one?" is left alone while "What was the last one?" is rewritten.
  const Case cases[] = {
      {"Why is that?", true, true},          {"go on.", true, true},
      {"and then?", true, true},             {"What about that?", true, true},
      {"What about pricing?", false, true},  {"What is the second option?", true, true},
      {"Tell me more about the last one", true, true}, {"the last time we met", false, false},
      {"Does this work with Falcon?", false, false},   {"does this work offline?", false, true},
      {"last one?", false, false},           {"next one?", false, false},
      {"that one?", true, true},             {"What was the last one?", true, true},
      {"Why not?", true, true},              {"how so?", true, true},
      {"why is it?", false, true},           {"and what about the enterprise one?", false, true},
      {"How does Kafka scale?", false, false}, {"Is each of them ready?", false, true},
      {"What happens in that case?", false, true}, {"But why?", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(looks_like_follow_up(c.question), c.obvious);
    const std::string q(c.question);
    // A question that is no follow-up must come back unchanged, even though a previous one is
    // given.
    EXPECT_EQ(rewrite_obvious_follow_up(q, prev), c.obvious ? in_context(prev, q) : q);
    EXPECT_EQ(rewrite_follow_up(q, prev), c.broad ? in_context(prev, q) : q);
  }
}

TEST(Normalize, EdgeForms) {
  // An empty question stays empty and is not wrapped, though a previous question exists. Blanks
  // alone are trimmed to the same result.
  EXPECT_EQ(rewrite_obvious_follow_up("", std::string_view("Earlier?")), "");
  EXPECT_EQ(rewrite_follow_up("  ", std::string_view("Earlier?")), "");
  // With no previous question there is nothing to wrap, but trimming and the capitals step still
  // run.
  EXPECT_EQ(rewrite_obvious_follow_up("  Why is that?  ", std::nullopt), "Why is that?");
  EXPECT_EQ(rewrite_follow_up("WHY IS THAT?", std::nullopt), "Why is that?");
  // The previous question is cleaned but not trimmed; the question is trimmed.
  EXPECT_EQ(rewrite_follow_up(" WHY NOT? ", std::string_view(" HOW DOES IT SCALE? ")),
            in_context(" How does it scale? ", "Why not?"));
}

}  // namespace
}  // namespace velmorrith::normalize
