/*
 * Tests the verdict that check_subject reaches for a question, an answer, the passage it came from
 * and the other passages. Table rows go through one runner that compares the returned mismatch, or
 * its absence, with the expected one. Later tests call the smaller steps directly, from label
 * removal and token extraction to heading and possessor lookup, so a wrong verdict can be traced
 * to the step behind it. The last test pins the word lists and then feeds listed words back
 * through the checks. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/answer_word_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::subject_check {
namespace {

using K = SubjectMismatchKind;

// One row of a verdict table. The row is passed straight to check_subject, so the passage must
// repeat the answer's exact text when the row is meant to reach the checks that depend on where
// the answer stands.
struct Case {
  // Shown in the failure message and never passed to the check, so it can say in plain words what
  // the row proves.
  std::string_view name;
  // Owned strings, so a row can copy a local such as `office` below.
  std::string question, answer, passage;
  // These are views: whatever they point to must outlive the call to run. The rows use string
  // literals, which do; a temporary std::string here would dangle.
  std::vector<std::string_view> others;
  // nullopt means that no check may fire, which is a stronger claim than that one particular check
  // stays silent.
  std::optional<SubjectMismatch> expected;
};

// Wraps the mismatch in an optional so that it fits the expected column and compares directly with
// check_subject's result. Leave the term out for kinds that report no word, such as
// PriceWithoutAmount; the expected term is then the empty string.
std::optional<SubjectMismatch> m(K kind, std::string term = {}) { return SubjectMismatch{kind, std::move(term)}; }

// Uses EXPECT rather than ASSERT, so one failing row doesn't hide the results of the rows after
// it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto got = check_subject(c.question, c.answer, c.passage, c.others);
    // The message gives the kind as its integer value followed by the term, or "none" when nothing
    // fired. The conditional operator guards the dereference, because got may be empty exactly
    // when a row fails.
    EXPECT_EQ(got, c.expected) << c.name << ": got "
                               << (got ? std::to_string(static_cast<int>(got->kind)) + " " + got->term : "none");
  }
}

// Each row has to stay silent for the checks that run before its own, since a single verdict comes
// back. The term isn't always the question's word: rows 5 and 13 report the missing "Brindle",
// while rows 12 and 17 report what stands in its place, "Q4" and "Korvath".
TEST(CheckSubject, EveryKindByItsOwnExample) {
  // The name stands only after the answer's sentence, and that order matters: "The Apollo project.
  // Dana leads it." gives no mismatch in a later table.
  const std::string office = "Dana leads it. The Apollo project started in May.";
  // Rows 1 and 2 differ in one detail. Both passages mention Q3 after the answer, but the first
  // answer also holds the competing "Q4" and gives TokenOutsideAnswer; the second answer has no
  // such value and gives TokenInOtherProse.
  run({
      {"0 entity after the answer", "Who leads the Apollo project?", "Dana leads it.", office, {}, m(K::EntityAfterAnswer, "Apollo")},
      {"1 token outside the answer", "What is the budget for Q3?", "The budget for Q4 is 40 units.",
       "The budget for Q4 is 40 units. Q3 planning starts soon.", {}, m(K::TokenOutsideAnswer, "Q3")},
      {"2 token in other prose", "What is the budget for Q3?", "The budget is 40 units.",
       "The budget is 40 units. Q3 planning starts soon.", {}, m(K::TokenInOtherProse, "Q3")},
      {"3 price without amount", "How much does the plan cost?", "40 per seat.", "40 per seat.", {}, m(K::PriceWithoutAmount)},
      {"4 count without number", "How many seats are there?", "Several seats.", "Several seats.", {}, m(K::CountWithoutNumber)},
      {"5 unmatched name", "How tall is the Brindle building?", "It is 300 m tall.",
       "The Korvath building. It is 300 m tall.", {}, m(K::UnmatchedName, "Brindle")},
      {"6 noun only in names", "Who runs a bank in town?", "The Northfield Bank Group runs it.",
       "The Northfield Bank Group runs it.", {}, m(K::NounOnlyInNames, "bank")},
      {"7 time frame", "Who is the current owner?", "The previous owner sold it.", "The previous owner sold it.", {},
       m(K::TimeFrameMismatch, "previous")},
      {"8 heading subject", "What is the refund window?", "Refunds take 30 days.",
       "## Enterprise Plan\nRefunds take 30 days.", {"The Enterprise Plan is for big teams."},
       m(K::HeadingSubject, "Enterprise Plan")},
      {"9 comment line only", "What does the loader do?", "// Config loader", "// Config loader\n\nfn load() {}", {},
       m(K::CommentLineOnly)},
      {"10 unsupported word", "Does the contract allow subletting?", "The contract allows pets.",
       "The contract allows pets.", {"Rent is due monthly."}, m(K::UnsupportedWord, "subletting")},
      {"11 entity in a sibling bullet", "What does Orla run?", "- Venn runs ops", "- Venn runs ops\n- Orla runs sales", {},
       m(K::EntityInSiblingBullet, "Orla")},
      {"12 substituted token", "What were Q3 sales?", "Q4 sales rose 8%.", "Q4 sales rose 8%.", {},
       m(K::SubstitutedToken, "Q4")},
      {"13 substituted name", "How big is the Brindle Tower?", "The Korvath Tower is 300 m tall.",
       "The Korvath Tower is 300 m tall.", {"Brindle Tower is 200 m.", "Unrelated text about parks.", "Another note."},
       m(K::SubstitutedName, "Brindle")},
      {"14 possessor missing", "What is Korvath Labs's headcount?", "The headcount is 40.", "The headcount is 40 people here.",
       {}, m(K::PossessorMissing, "Korvath Labs")},
      {"15 terms not in passages", "Zephyr onboarding checklist", "Welcome aboard.", "Welcome aboard.", {"Lunch menu."},
       m(K::TermsNotInPassages, "zephyr")},
      {"16 topic elsewhere", "What is Korvath's parental leave policy?", "Korvath offers a gym.",
       "Korvath offers a gym and leave.", {"Brindle has parental leave of 12 weeks."}, m(K::TopicElsewhere, "parental leave")},
      {"17 heading name instead", "How tall is the Brindle building?", "It is 300 m tall.",
       "# Korvath Tower\nThe Korvath building. It is 300 m tall.", {"We met Brindle staff there.", "Other text here."},
       m(K::HeadingNameInstead, "Korvath")},
      {"passes", "Who leads the Apollo project?", "Dana leads the Apollo project.", "Dana leads the Apollo project.", {},
       std::nullopt},
  });
}

// Many rows sit one step from a row that fires. "What is the fee?" is a price question and "Which
// fee applies?" is not; a comment followed by one line feed passes, while row 9 above, with a
// blank line, fires. "Zephyr checklist" lacks support for one word only and passes, whereas row 15
// above has three unsupported words.
TEST(CheckSubject, ShapeTestsEdgeCases) {
  // The passage "x" marks rows settled by the question and answer alone. It doesn't contain the
  // answer, so nothing that needs the answer's position can influence them.
  run({
      {"costs is a money word", "How much does the plan cost?", "It costs 40 per seat.", "x", {}, std::nullopt},
      {"currency symbol", "How much does the plan cost?", "$40 per seat.", "x", {}, std::nullopt},
      {"free", "How much does the plan cost?", "It is free.", "x", {}, std::nullopt},
      {"what is the fee", "What is the fee?", "Ask sales.", "Ask sales.", {}, m(K::PriceWithoutAmount)},
      {"which fee is no price question", "Which fee applies?", "Ask sales.", "Ask sales.", {}, std::nullopt},
      {"twelve", "How many seats are there?", "Twelve seats.", "x", {}, std::nullopt},
      {"digits", "How many seats are there?", "12 seats.", "x", {}, std::nullopt},
      {"a dozen", "How many seats are there?", "A dozen.", "x", {}, std::nullopt},
      {"empty answer", "How many seats are there?", "", "x", {}, m(K::CountWithoutNumber)},
      {"label dropped first", "Q2: How many seats?", "Several.", "Several.", {}, m(K::CountWithoutNumber)},
      {"lower-case bank", "Who runs a bank in town?", "Our bank, Northfield, runs it.", "Our bank, Northfield, runs it.", {},
       std::nullopt},
      {"a Ford", "Who owns a Ford here?", "The Ford Motor Group.", "The Ford Motor Group.", {}, std::nullopt},
      {"comment followed by one line feed", "What does the loader do?", "// Config loader", "// Config loader\nfn load()", {},
       std::nullopt},
      {"would is no yes-no opener", "Would the contract allow subletting?", "Yes.", "Yes.", {}, std::nullopt},
      {"capitalised, digits and short words are no content words", "Does Zephyr need v2beta keys?", "Yes.", "Yes.", {},
       std::nullopt},
      {"a supported word", "Does the contract allow subletting?", "Yes.", "The contract does allow sublease.", {},
       std::nullopt},
      {"one rare word never fires", "Zephyr checklist", "Welcome.", "The checklist.", {"x"}, std::nullopt},
      {"topic needs another passage", "What is Korvath's parental leave policy?", "Korvath offers a gym.",
       "Korvath offers a gym and leave.", {}, std::nullopt},
  });
}

// A time frame clashes only when the periods match: asked about next quarter, "last quarter" fires
// and "last year" doesn't. An answer naming both the asked and the opposite state, such as
// "current and previous", also passes.
TEST(CheckSubject, NamesTimeFramesAndPlacement) {
  // The possessor rows turn on what surrounds the answer. Row 14 above fires because its passage
  // continues with "people here"; here the passage is the answer and nothing more, and the check
  // stays silent. In the last row "Dana (lead)" is not found in the passage, so there is no
  // position from which to judge Apollo as coming after it.
  run({
      {"current and previous", "Who is the current owner?", "The current and previous owners agreed.", "x", {}, std::nullopt},
      {"no status word", "Who is the current owner?", "The owner sold it.", "x", {}, std::nullopt},
      {"last quarter", "What is the plan for next quarter?", "Last quarter the plan was cut.", "x", {},
       m(K::TimeFrameMismatch, "last quarter")},
      {"last year", "What is the plan for next quarter?", "Last year the plan was cut.", "x", {}, std::nullopt},
      {"next quarter", "What is the plan for next quarter?", "Next quarter the plan grows.", "x", {}, std::nullopt},
      {"non-profit", "Which non-profit partners do we have?", "Our profit partners are Korvath and Brindle.",
       "Our profit partners are Korvath and Brindle.", {}, m(K::TimeFrameMismatch, "profit")},
      {"non-profit named", "Which non-profit partners do we have?", "Our non-profit and profit partners are Korvath.",
       "Our non-profit and profit partners are Korvath.", {}, std::nullopt},
      {"status before a period word", "What is the next month target?", "The previous quarter rose.", "x", {},
       std::nullopt},
      {"possessor in the whole passage", "What is Korvath Labs's headcount?", "The headcount is 40.", "The headcount is 40.",
       {}, std::nullopt},
      {"possessor named by the other passage holding the answer", "What is Korvath Labs's headcount?",
       "The headcount is 40.", "Intro. The headcount is 40.", {"Korvath Labs: The headcount is 40."}, std::nullopt},
      // The substituted-token check passes over a token the passage holds in any case; the
      // placement then finds it before the answer, beside a competing value of the answer.
      {"token in the passage in another case", "What were Q3 sales?", "Q4 sales rose 8%.", "q3 and Q4 sales rose 8%.", {},
       m(K::TokenOutsideAnswer, "Q3")},
      {"plain word never substitutes", "What were Q3 sales?", "Sales rose.", "Sales rose.", {}, std::nullopt},
      {"name only before the answer", "Who leads the Apollo project?", "Dana leads it.",
       "The Apollo project. Dana leads it.", {}, std::nullopt},
      {"name in a heading never fires", "Who leads the Apollo project?", "Dana leads it.",
       "## Apollo\nDana leads it. The Apollo project started in May.", {}, std::nullopt},
      {"not verbatim: only name tests", "Who leads the Apollo project?", "Dana (lead)",
       "Dana leads it. The Apollo project started.", {}, std::nullopt},
  });
}

// Order is part of the behaviour, because callers receive one mismatch. Both inputs are built to
// satisfy two checks: "Several." has neither an amount nor a number, and "previous ... Q4" clashes
// with both "current" and "Q3". Reordering the checks would change these verdicts even if each
// check stayed correct.
TEST(CheckSubject, FirstTestThatFiresWins) {
  // A price question with a missing number and a count question at once: the price check comes
  // first.
  const auto got = check_subject("How much does a seat cost and how many seats?", "Several.", "Several.", {});
  EXPECT_EQ(got, m(K::PriceWithoutAmount));
  // The time frame before the substituted token.
  EXPECT_EQ(check_subject("Who is the current owner in Q3?", "The previous owner in Q4.", "The previous owner in Q4.", {}),
            m(K::TimeFrameMismatch, "previous"));
}

// A label goes only when a space and some text follow its mark: "Q3.What" and "Q3)   " come back
// whole. Two digits are accepted in "question 12:", four are not in "1000.". Leading blanks go
// together with a label, as in "  q1.  What?", but stay when there is none, as in "  plain".
TEST(CheckSubject, PrepareQuestion) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Q3) What is the fee?", "What is the fee?"},
      {"question 12: What is the fee?", "What is the fee?"},
      {"2. What is the fee?", "What is the fee?"},
      {"  q1.  What?", "What?"},
      {"Q3.What", "Q3.What"},
      {"1000. What", "1000. What"},
      {"Quick question: what?", "Quick question: what?"},
      {"Q3)   ", "Q3)   "},
      {"  plain", "  plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepare_question(in), out) << in;
}

// Five words still count as short and six don't. Leading blanks and brackets don't hide an opening
// word, so "  (tell) me more" is refused, and text without words is refused too.
TEST(SubjectSteps, ShortPhrases) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Zephyr onboarding checklist", true}, {"What is Zephyr", false},   {"  (tell) me more", false},
      {"one two three four five", true},     {"one two three four five six", false},
      {"caf\u00e9 hours", false},           {"...", false},              {"", false},
      {"Given the plan", false},             {"Q3 roadmap", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sentence::is_short_phrase(text), expected) << text;
}

TEST(SubjectSteps, EntityTokensAndWordTools) {
  // The flag is true for tokens containing a digit, here "build42", and false for plain names. The
  // capitalised opener "Did" is not reported, though "Q3" in the same position is, as the next
  // case shows.
  EXPECT_EQ(entity_tokens("Did Korvath ship build42 to ACME in March?"),
            (std::vector<EntityToken>{{"Korvath", false}, {"build42", true}, {"ACME", false}, {"March", false}}));
  // The possessive ending is cut from "Korvath's", and the single capital "I" yields no token.
  EXPECT_EQ(entity_tokens("Q3 revenue of Korvath's I team"), (std::vector<EntityToken>{{"Q3", true}, {"Korvath", false}}));
  // One list serves both functions below, to show that they divide the words between them.
  // "previous" is followed by "year", so it belongs to a period and is absent from the status
  // markers.
  const std::vector<std::string> w = {"last", "quarter", "next", "month", "current", "upcoming", "previous", "year"};
  EXPECT_EQ(relative_periods(w), (std::vector<std::string>{"last quarter", "next month", "previous year"}));
  EXPECT_EQ(status_markers(w), (std::vector<std::pair<unsigned char, std::string>>{{0, "current"}, {3, "upcoming"}}));
  EXPECT_EQ(status_class("former"), 2);
  // Status words match whole, not by prefix.
  EXPECT_EQ(status_class("formerly"), std::nullopt);
  EXPECT_TRUE(has_word_pair("Brindle has parental leaves", "parental", "leave"));
  EXPECT_FALSE(has_word_pair("leave parental", "parental", "leave"));
  EXPECT_TRUE(starts_uppercase("(Élan)"));
  EXPECT_FALSE(starts_uppercase("élan"));
  // Traces to "subletting": "Does" and the capitalised "Zephyr" are passed over, "allow" is
  // supported by "allowed", and the question mark is stripped. The evidence "sub" is too little to
  // support the word, whereas "sublease" was enough in the table above.
  const std::string_view qw[] = {"Does", "Zephyr", "allow", "subletting?"};
  const std::vector<std::string> evidence = {"allowed", "sub"};
  EXPECT_EQ(unsupported_content_word(qw, evidence), "subletting");
  EXPECT_EQ(evidence_words("A b", std::vector<std::string_view>{"C"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(content_text("# H\nline\n## I\nmore"), "line\nmore");
  EXPECT_EQ(heading_text("# H\nline\n## I\nmore"), "# H\n## I");
  // The same sentence stands under two headings, so find and rfind pick different copies and the
  // position alone decides the result.
  const std::string passage = "## Billing Team\nDana runs it.\n# Top\nDana runs it.";
  EXPECT_TRUE(answer_heading_matches(passage, "who is in the billing Team", passage.find("Dana")));
  EXPECT_FALSE(answer_heading_matches(passage, "who is in the billing Team", passage.rfind("Dana")));  // level one ends it
}

TEST(SubjectSections, PossessiveSubject) {
  // Hides the namespace-level Case inside this test; these rows feed possessive_subject, which
  // returns a name rather than a mismatch.
  struct Case {
    std::string_view question, answer, passage;
    std::optional<std::string> possessor;
  };
  // A possessor is returned when the answer repeats the thing owned and the passage lacks the
  // name. "revenue rose" qualifies for Korvath's revenue, "profit rose" doesn't. The passage must
  // hold the name in the same case and as a word of its own, so "KORVATH" and "Korvath-based"
  // don't count as holding it. A capitalised opener directly before the name becomes part of it,
  // hence "Is Korvath", while the lower-case "is" in "What is Korvath" is left out.
  const Case cases[] = {
      {"What is Korvath Labs's headcount?", "a headcount of 40", "The team is big.", "Korvath Labs"},
      {"Who's the owner?", "the owner", "x", std::nullopt},
      {"What's the price?", "the price", "x", std::nullopt},
      {"Tell me Korvath's plans", "plans", "x", std::nullopt},
      {"What is Korvath's new office floor count?", "new office floor count", "x", std::nullopt},
      {"Is Korvath's office large?", "the office is large", "x", "Is Korvath"},
      {"What is Korvath\u2019s revenue ?  ", "revenue rose", "x", "Korvath"},
      {"What is Korvath's revenue?", "revenue rose", "Korvath-based firms", "Korvath"},
      {"What is Korvath's revenue?", "revenue rose", "KORVATH revenue", "Korvath"},
      {"What is Korvath's revenue?", "revenue rose", "Korvath revenue", std::nullopt},
      {"What is Korvath's revenue?", "profit rose", "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(possessive_subject(c.question, c.answer, c.passage), c.possessor) << c.question;
}

TEST(SubjectSections, HeadingsAndNames) {
  EXPECT_TRUE(mentions_title_word("what does Billing cost", "Billing Team"));
  EXPECT_FALSE(mentions_title_word("what does billing cost", "Billing Team"));  // case-sensitive word
  EXPECT_FALSE(mentions_title_word("what does Billing cost", "Billing team"));  // not title case

  // Apollo is in two of the three texts and still distinguishes, since "only prose" lacks it. With
  // an empty list there is nothing to tell apart and the result is false.
  const std::vector<std::string_view> all = {"Apollo runs here", "only prose", "Apollo too"};
  EXPECT_TRUE(has_distinguishing_name("Who leads Apollo?", "Apollo runs here", all));
  EXPECT_FALSE(has_distinguishing_name("Who leads apollo?", "apollo runs here", all));
  EXPECT_FALSE(has_distinguishing_name("Who leads Apollo?", "Apollo runs here", {}));
  EXPECT_FALSE(has_distinguishing_name("Who leads Élan?", "Élan", all));

  const std::string passage = "## Enterprise Plan\nRefunds take 30 days.";
  const std::vector<std::string_view> others = {"The Enterprise Plan is for big teams."};
  // Fires because the question names no title word, another passage mentions the title, and no
  // sentence there links it to "window". The position is 19, just past the heading line. The cases
  // below remove one of these conditions at a time.
  EXPECT_EQ(heading_subject("What is the refund window?", passage, passage.find("Refunds"), others), "Enterprise Plan");
  // A level-one heading directly above ends the search.
  const std::string level_one = "## Enterprise Plan\n# Overview\nRefunds take 30 days.";
  EXPECT_EQ(heading_subject("What is the refund window?", level_one, level_one.find("Refunds"), others), std::nullopt);
  // The question names a title word; the first question word is never read; an other
  // passage's sentence naming the title explains the word.
  EXPECT_EQ(heading_subject("What is the enterprise refund window?", passage, passage.find("Refunds"), others), std::nullopt);
  EXPECT_EQ(heading_subject("Window?", passage, passage.find("Refunds"), others), std::nullopt);
  const std::vector<std::string_view> explaining = {"The Enterprise Plan has a refund window. Other."};
  EXPECT_EQ(heading_subject("What is the refund window?", passage, passage.find("Refunds"), explaining), std::nullopt);
  // Without another passage that mentions the title, the heading alone is not enough.
  EXPECT_EQ(heading_subject("What is the refund window?", passage, passage.find("Refunds"), {}), std::nullopt);

  // The second candidate: "Price: 40 units" is found after its ": ".
  const std::string priced = "## Enterprise Plan\n40 units a month.";
  // "Price: 40 units" isn't in the passage as a whole, but "40 units" is, at 19 under the heading,
  // so the heading test has a position to work from.
  EXPECT_EQ(check_second_candidate("What is the monthly price?", "Basic plan", "Price: 40 units", priced, others),
            m(K::HeadingSubject, "Enterprise Plan"));
  // The second argument already names the heading's title, which silences the check.
  EXPECT_EQ(check_second_candidate("What is the monthly price?", "the Enterprise Plan price", "Price: 40 units", priced,
                                    others),
            std::nullopt);
  // "99 units" isn't in the passage either, so there is no position to test.
  EXPECT_EQ(check_second_candidate("What is the monthly price?", "x", "Price: 99 units", priced, others), std::nullopt);
  // An answer ending in ": " finds the empty rest at 0, above every heading.
  EXPECT_EQ(check_second_candidate("What is the monthly price?", "x", "Price: ", priced, others), std::nullopt);
}

// The sizes are pinned so that adding or dropping a word fails here until the count is updated
// deliberately. The loops that follow then show that listed words really change a verdict.
TEST(SubjectCheckLists, CountsAndEffect) {
  using turn_policy::testing::expect_word_list;
  namespace l = answer_words;
  expect_word_list(l::kPriceWords, 10, "price words");
  expect_word_list(l::kMoneyWords, 26, "money words");
  expect_word_list(l::kCountWords, 28, "count words");
  expect_word_list(l::kYesNoOpeners, 14, "yes-no openers");
  expect_word_list(l::kYesNoNonContent, 10, "yes-no non-content words");
  expect_word_list(l::kSectionStopWords, 24, "section stop words");
  expect_word_list(l::kMarginStopWords, 35, "margin stop words");
  expect_word_list(l::kRelativeWords, 4, "relative words");
  expect_word_list(l::kPeriodWords, 5, "period words");
  // The status table holds the eleven words of its four classes (3 + 3 + 3 + 2).
  std::vector<std::string_view> status;
  // Each entry pairs a word with its class, so the words are copied out to fit the helper that
  // takes plain words.
  for (const auto& s : l::kStatusWords) status.push_back(s.word);
  expect_word_list(status, 11, "status words");
  EXPECT_EQ(l::kNeverPossessors.size(), 11u);
  for (std::string_view w : l::kNeverPossessors) {
    // The exclusion applies to the whole captured name, not to its last word: with "Is " in front
    // the name is no longer a listed one and is returned, while the bare word on the next line is
    // rejected.
    EXPECT_EQ(possessive_subject(std::string("Is ") + std::string(w) + "'s plan done?", "plan done", "x"), "Is " + std::string(w));
    EXPECT_EQ(possessive_subject(std::string(w) + "'s plan?", "plan", "x"), std::nullopt) << w;
  }
  // Each listed word flips its test.
  for (std::string_view w : l::kMoneyWords) {
    // The answer holds no digit or currency sign, so the listed word alone must satisfy the price
    // check.
    EXPECT_EQ(check_subject("How much does it cost?", "about " + std::string(w), "x", {}), std::nullopt) << w;
  }
  // The control for the loop above: the same question with an unlisted word still fires, so those
  // passes are due to the list.
  EXPECT_EQ(check_subject("How much does it cost?", "about pay", "x", {}), m(K::PriceWithoutAmount));
  for (std::string_view w : l::kCountWords) {
    EXPECT_EQ(check_subject("How many are there?", std::string(w), "x", {}), std::nullopt) << w;
  }
  for (std::string_view w : l::kYesNoOpeners) {
    // "They allow it." supports "allow" and leaves "subletting" as the word to report. An opener
    // missing from the list would give no mismatch, as "Would" does in the table above.
    EXPECT_EQ(check_subject(std::string(w) + " they allow subletting?", "Yes.", "They allow it.", {}),
              m(K::UnsupportedWord, "subletting"))
        << w;
  }
  for (std::string_view w : l::kPriceWords) {
    EXPECT_EQ(check_subject("What is the " + std::string(w) + "?", "Ask.", "Ask.", {}), m(K::PriceWithoutAmount)) << w;
  }
}

}  // namespace
}  // namespace velmorrith::subject_check
