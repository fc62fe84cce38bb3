// The cascade's lexical veto: statements and reports are caught, questions and requests pass.

#include <gtest/gtest.h>

#include "policy/turn/lexical_check_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"

namespace velmorrith::detection {
namespace {

TEST(LexicalCheck, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kDeterminers, 13, "determiners");
  expect_word_list(lists::kInversionSubjects, 10, "inversion subjects");
  expect_word_list(lists::kTaskVerbs, 16, "task verbs");
  expect_word_list(lists::kTimeAndQuantityWords, 36, "time and quantity words");
  expect_word_list(lists::kBeAndHaveForms, 7, "be and have forms");
  expect_word_list(lists::kIrregularParticiples, 26, "irregular participles");
}

TEST(LexicalCheck, Verdicts) {
  struct Case {
    const char* text;
    bool statement;
  };
  const Case cases[] = {
      {"Is it ready?", false},              // any "?" passes
      {"The build is green", true},         // determiner opener
      {"My laptop is slow", true},
      {"THE BUILD IS GREEN", true},         // case does not matter
      {"Explain the cache", false},         // request verb
      {"Is it ready", false},               // auxiliary opener and inversion
      {"Fix the login form", false},        // task verb
      {"What is it", false},                // wh-word
      {"whether it works", false},
      {"so the deploy failed if we retry", false},  // "if" after the fillers
      {"2019 was released", true},          // passive report
      {"2019 was sold", true},              // irregular participle
      {"About twenty were sold", true},     // report opener, no inversion
      {"In 2019 was it released", false},   // report opener yields to the inversion
      {"Twenty were sold so was it", true}, // passive report wins over the inversion
      {"three was it", false},              // "it" is no participle: the inversion decides
      {"Okay so next question", true},      // fillers only: the sequence marker holds
      {"Okay so", false},                   // fillers only, no marker
      {"Okay so the build is green", true}, // the opener is read after the fillers
      {"Any update", false},                // nothing holds, no marker
      {"", false},
      {"... !!", false},
      {"moving on to hiring", true},        // decided by the sequence marker
      {"Given an array return the sum", false},
      {"20 servers", true},                 // digits open a report
      {"2019a was released", false},        // not digits only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lexical_question_check(c.text), c.statement) << c.text;
  }
}

}  // namespace
}  // namespace velmorrith::detection
