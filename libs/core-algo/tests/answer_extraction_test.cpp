/*
 * Tests how an answer is put together from retrieved passages and when it may replace the current
 * top candidate. The first group feeds small passages through candidate_sentences and
 * extract_answer and inspects the resulting options, each a line paired with a backing context
 * that shares a phrase. The later groups test the choice between sibling list items, the
 * recognition of role questions, and owner_answer, which weighs scored options against the current
 * score. The passages are tiny, so that one changed word, file or score decides the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"

namespace velmorrith::instant_answer {
namespace {

// Locates the first occurrence of the sentence, so its offsets fit the passage text. A missing
// sentence fails the test but does not stop the helper.
AnswerCandidate candidate_of(const AnswerPassage& p, std::string_view sentence) {
  const std::size_t at = p.text.find(sentence);
  EXPECT_NE(at, std::string::npos) << sentence;
  return {p.id, std::string(sentence), at, at + sentence.size(), 0, std::string(sentence), std::nullopt, 0.0, false};
}

// Candidates come from the first three passages at most, while extract_answer sees all of them.
// The identity ranking keeps the candidates in the order they were found.
std::vector<AnswerOption> options_for(const std::vector<AnswerPassage>& passages, std::string_view question) {
  const auto cands = candidate_sentences(std::span(passages).first(std::min<std::size_t>(3, passages.size())),
                                         question, MAX_CANDIDATES);
  std::vector<std::size_t> ranking(cands.size());
  std::iota(ranking.begin(), ranking.end(), std::size_t{0});
  return extract_answer(passages, passages.size(), question, cands, ranking);
}

std::vector<std::string> phrases(const std::vector<AnswerOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.phrase);
  return out;
}

// "Falcon" is the link between these two files: one names the team as the project's leader, the
// other says whom the team reports to.
const AnswerPassage kAtlas{"a", "s/atlas.md", "The Atlas project is led by the Falcon team.", {}, {}};
const AnswerPassage kFalcon{"f", "s/falcon.md", "The Falcon team reports to Dana Reyes.", {}, {}};

TEST(ExtractAnswer, PairsAPhraseWithABackingLineOfAnotherFile) {
  const auto options = options_for({kAtlas, kFalcon}, "Who leads the Atlas project?");
  ASSERT_FALSE(options.empty());
  const auto it = std::find_if(options.begin(), options.end(), [](const AnswerOption& o) {
    return o.phrase == "Falcon" && o.line_source_id == "a" && o.context_source_id == "f";
  });
  // Must be an ASSERT, because the iterator is dereferenced below.
  ASSERT_NE(it, options.end());
  EXPECT_EQ(it->text, "The Atlas project is led by the Falcon team. The Falcon team reports to Dana Reyes.");
  EXPECT_FALSE(it->bridged);
  EXPECT_FALSE(it->context_label);
  // Two options never share both the line and the context text.
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (std::size_t j = i + 1; j < options.size(); ++j) {
      EXPECT_FALSE(options[i].line_text == options[j].line_text && options[i].line_start == options[j].line_start &&
                   options[i].context_text == options[j].context_text);
    }
  }
  // With neither candidates nor a ranking there is no line to build an option from.
  EXPECT_TRUE(extract_answer(std::vector<AnswerPassage>{kAtlas}, 1, "Who leads the Atlas project?", {}, {}).empty());
}

// Here "Falcon" stands in four different files and is dropped as a phrase.
TEST(ExtractAnswer, SpreadAcrossThreeFilesDropsThePhrase) {
  const AnswerPassage c{"c", "s/c.md", "The Falcon team meets on Mondays.", {}, {}};
  const AnswerPassage d{"d", "s/d.md", "Ask the Falcon team for access.", {}, {}};
  const auto spread = phrases(options_for({kAtlas, kFalcon, c, d}, "Who leads the Atlas project?"));
  EXPECT_EQ(std::count(spread.begin(), spread.end(), "Falcon"), 0);
  // The same phrase in three passages of one file is kept.
  AnswerPassage f2 = kFalcon, f3 = kFalcon;
  // Only the id and the text are replaced. The copies keep "s/falcon.md", so the phrase now stands
  // in two files although it is still in four passages.
  f2.id = "f2";
  f2.text = "The Falcon team meets on Mondays.";
  f3.id = "f3";
  f3.text = "Ask the Falcon team for access.";
  const auto one_file = phrases(options_for({kAtlas, kFalcon, f2, f3}, "Who leads the Atlas project?"));
  EXPECT_GE(std::count(one_file.begin(), one_file.end(), "Falcon"), 1);
}

TEST(ExtractAnswer, QuestionCodesMustStandInTheLine) {
  const AnswerPassage fleet{"a", "s/fleet.md", "The A320 fleet is maintained by the Hangar Crew.", {}, {}};
  const AnswerPassage crew{"b", "s/crew.md", "The Hangar Crew works nights.", {}, {}};
  const auto with_code = options_for({fleet, crew}, "Who maintains the A320 fleet?");
  EXPECT_FALSE(with_code.empty());
  for (const auto& o : with_code) EXPECT_NE(o.line_text.find("A320"), std::string::npos) << o.line_text;
  // Same sentence and backing passage with another code, so the code alone empties the result.
  const AnswerPassage other{"a", "s/fleet.md", "The B737 fleet is maintained by the Hangar Crew.", {}, {}};
  EXPECT_TRUE(options_for({other, crew}, "Who maintains the A320 fleet?").empty());
}

// A single passage can supply both halves of an option when they come from different sections; the
// loop at the end checks that no line backs itself.
TEST(ExtractAnswer, SameDocumentOtherSectionBacksAPhraseItOpensWith) {
  const AnswerPassage doc{"a", "s/org.md",
                          "## Projects\n\nThe Atlas project is run by the Falcon team.\n\n"
                          "## Teams\n\nThe Falcon team is led by Dana Reyes.\n",
                          {}, {}};
  const auto options = options_for({doc}, "Who runs the Atlas project?");
  const auto it = std::find_if(options.begin(), options.end(), [](const AnswerOption& o) {
    return o.phrase == "Falcon" && o.context_text == "The Falcon team is led by Dana Reyes.";
  });
  EXPECT_NE(it, options.end());
  for (const auto& o : options) EXPECT_NE(o.context_text, o.line_text);
}

TEST(BetterSiblingItem, AnotherItemWithTheSameKeyCoversMore) {
  // Offsets are half-open and leave one position for the line break: the first item covers 0 to 19
  // and the next starts at 20.
  const std::vector<PassageSegment> pool = {
      {"p", "- payroll lead: Ana", 0, 19, 0, std::nullopt, std::nullopt},
      {"p", "- payroll lead for exports: Ben", 20, 51, 0, std::nullopt, std::nullopt},
      {"p", "- billing lead for exports and payroll: Cy", 52, 94, 0, std::nullopt, std::nullopt},
      {"q", "- payroll lead for exports weekly: Di", 0, 37, 0, std::nullopt, std::nullopt},
  };
  const std::string q = "Who is the payroll lead for exports?";
  // Ana's item covers "payroll" and "lead"; Ben's has the same key and adds "exports", so it is
  // the better sibling.
  EXPECT_TRUE(better_sibling_item(q, "p", "- payroll lead: Ana", pool));
  // Cy's item holds the same question words as Ben's, but starts with "billing" and covers no
  // more.
  EXPECT_FALSE(better_sibling_item(q, "p", "- payroll lead for exports: Ben", pool));
  EXPECT_FALSE(better_sibling_item(q, "p", "payroll lead: Ana", pool));  // not an item
  EXPECT_FALSE(better_sibling_item(q, "r", "- payroll lead: Ana", pool));  // no sibling in that passage
  EXPECT_TRUE(better_sibling_item(q, "q", "- payroll lead: Ana", pool));
  EXPECT_FALSE(better_sibling_item("Who is here?", "p", "- payroll lead: Ana", pool));  // covers nothing
  // Capitalised words never count as covered.
  EXPECT_FALSE(better_sibling_item(q, "p", "- Payroll Lead: Ana", pool));
}

// ---- Owner and role answers.

TEST(RolePatterns, CaseBoundariesLazinessAndStart) {
  // The two expectations are independent: a question may match the role pattern without yielding a
  // phrase, and the other way round.
  struct Case {
    std::string_view question;
    bool role;
    std::optional<std::string> phrase;
  };
  // The rows show that the phrase keeps the question's casing, stops early ("head", not "head of
  // sales") and needs the question to open with its wording, leading spaces aside. "leadership"
  // and "ölead" show that "lead" must stand as a whole word, also next to a non-ASCII letter.
  const Case cases[] = {
      {"Who is the project lead for Atlas?", true, "project lead"},
      {"WHO IS THE Lead OF payments", true, "Lead"},
      {"who is the head of sales for Europe?", true, "head"},
      {"  what was the sign-off owner at Acme", false, "sign-off owner"},
      {"Tell me who is the lead of Atlas", true, std::nullopt},
      {"Who is the team that builds it?", false, "team"},
      {"Is there a person who owns billing?", true, std::nullopt},
      {"Is Ana's manager here?", true, std::nullopt},
      {"Where is the ölead of the unit?", false, std::nullopt},
      {"Who wrote the leadership guide?", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_role_pattern(c.question), c.role) << c.question;
    EXPECT_EQ(role_question_phrase(c.question), c.phrase) << c.question;
  }
}

struct OwnerFixture {
  std::vector<AnswerPassage> passages = {
      {"a", "s/atlas.md", "## Atlas\nThe Atlas project is led by the Falcon team.\nBudget is fine.\n", {}, {}},
      {"f", "s/falcon.md", "The Falcon team lead is Dana Reyes.", {}, {}},
  };
  // Must stay declared after passages, since members are initialized in declaration order and this
  // one reads passages[0].
  AnswerCandidate top = candidate_of(passages[0], "The Atlas project is led by the Falcon team.");
  // Pairs the Atlas line with the whole Falcon passage; the phrase "Falcon team" occurs in both.
  AnswerOption option(bool bridged = false) const {
    AnswerOption o;
    o.line_source_id = "a";
    o.line_text = top.text;
    o.line_start = top.start;
    o.line_end = top.end;
    o.context_source_id = "f";
    o.context_text = passages[1].text;
    o.context_end = passages[1].text.size();
    o.phrase = "Falcon team";
    o.text = top.text + " " + passages[1].text;
    o.bridged = bridged;
    return o;
  }
};

TEST(OwnerAnswer, MarginsSaturationAndCounts) {
  const OwnerFixture f;
  const std::string plain = "Who leads the Atlas project?";
  const std::string role = "Who is the team lead of the Atlas project?";
  auto run = [&](const std::string& q, double current, double score, const AnswerCandidate& top, bool bridged = false) {
    return owner_answer(f.passages, q, {f.option(bridged)}, std::vector<double>{score}, current, top);
  };
  // A plain question asks for a margin of 0.02: 0.51 stays below 0.5 + 0.02, while 0.53 clears it.
  // The role question below accepts 0.51.
  EXPECT_FALSE(run(plain, 0.5, 0.51, f.top));
  EXPECT_TRUE(run(plain, 0.5, 0.53, f.top));
  EXPECT_TRUE(run(role, 0.5, 0.51, f.top));
  EXPECT_TRUE(run(plain, 0.99, 0.995, f.top));  // 0.99 + 0.02 reaches 1: no margin
  // Even without a margin the score must beat the current one; a tie is not enough.
  EXPECT_FALSE(run(plain, 0.99, 0.99, f.top));
  EXPECT_FALSE(run(plain, 0.99, 0.985, f.top));
  // A bridged option without a fit, against another top candidate, needs more than 0.1.
  const AnswerCandidate other_top = candidate_of(f.passages[0], "Budget is fine.");
  EXPECT_FALSE(run(plain, 0.5, 0.59, other_top, true));
  EXPECT_TRUE(run(plain, 0.5, 0.61, other_top, true));
  // 0.53 would clear the ordinary margin, so the refusal comes from the larger one. The unbridged
  // option on the next line passes with the same score and top candidate.
  EXPECT_FALSE(run(plain, 0.5, 0.53, other_top, true));
  EXPECT_TRUE(run(plain, 0.5, 0.53, other_top, false));
  // A NaN score wins (no comparison holds).
  EXPECT_TRUE(run(plain, 0.5, std::nan(""), f.top));
  // Counts that differ, or no options.
  EXPECT_FALSE(owner_answer(f.passages, plain, {f.option()}, std::vector<double>{0.9, 0.8}, 0.1, f.top));
  EXPECT_FALSE(owner_answer(f.passages, plain, {}, std::vector<double>{}, 0.1, f.top));
}

TEST(OwnerAnswer, CompanionIsThePartWhereThePhraseStandsNearerTheStart) {
  const OwnerFixture f;
  AnswerOption weak = f.option();
  weak.phrase = "nothing";
  // The second option wins with 0.9. Its phrase starts at position 32 of the Atlas line and at 4
  // of the Falcon line, so the Falcon line becomes the companion and the Atlas line leads.
  auto got = owner_answer(f.passages, "Who leads the Atlas project?", {weak, f.option()},
                          std::vector<double>{0.7, 0.9}, 0.5, f.top);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 0.9);
  EXPECT_EQ(got->first.text, "The Atlas project is led by the Falcon team.");
  EXPECT_EQ(got->first.passage, 0u);
  ASSERT_TRUE(got->first.companion);
  EXPECT_EQ(got->first.companion->text, "The Falcon team lead is Dana Reyes.");
  EXPECT_EQ(got->first.companion->passage, 1u);
  // Equal best scores: the first option wins; its phrase is absent, so both positions are 0
  // and the context leads.
  auto first = owner_answer(f.passages, "Who leads the Atlas project?", {weak, f.option()},
                            std::vector<double>{0.9, 0.9}, 0.5, f.top);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.text, "The Falcon team lead is Dana Reyes.");
  EXPECT_EQ(first->first.companion->text, "The Atlas project is led by the Falcon team.");
}

}  // namespace
}  // namespace velmorrith::instant_answer
