/*
 * Pins down how outdated pages are recognised and how differing numbers are reported as a
 * conflict. The supersession tests go from marks in one passage's text to the choice between two
 * versions, with a question about history reversing or switching off that choice. The conflict
 * tests first fix which name and number pairs a text yields, then compare those pairs across
 * sources. Both halves meet in the answer check, where a superseding mark excuses a difference
 * that would otherwise count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"

namespace velmorrith {
namespace {

using instant_answer::AnswerPassage;

// The order is part of the fixture: index 0 is the outdated page and index 1 the one that
// supersedes it. The tests below expect literal positions, so swapping the entries would change
// their results.
std::vector<AnswerPassage> travel_pages() {
  return {
      {"old", "s/travel-2021.md", "# Travel policy 2021 (outdated)\nEconomy class for every trip.", {}, {}},
      {"new", "s/travel-2022.md", "This policy supersedes the 2021 travel policy. Business class over 6 hours.", {}, {}},
  };
}

TEST(Supersession, PassageMarks) {
  struct Case {
    std::string text;
    bool superseding, superseded;
  };
  // The two flags are independent, so one text may carry both marks or neither. Marks match as
  // whole words, which is why "unsuperseded" and "currently" give nothing. The long rows probe the
  // 400-character head: " superseded" takes 11 characters, so 389 + 11 = 400 just fits, while 395
  // leaves room for the space and "supe" alone.
  const Case cases[] = {
      {"This policy supersedes the old one.", true, false},
      {"Policy (current)", true, false},
      {"We currently allow it.", false, false},
      {"SUPERSEDED by the 2022 page", false, true},
      {"Travel policy 2021 (outdated)", false, true},
      {"This page was replaced by the handbook.", false, true},
      {"This rule is no longer validated.", false, true},
      {"It replaces and is superseded.", true, true},
      {"unsuperseded", false, false},
      {std::string(400, 'x') + " superseded", false, false},   // past the head
      {std::string(395, 'x') + " superseded", false, false},   // cut inside the word
      {std::string(388, 'x') + " superseded", false, true},
      {std::string(389, 'x') + " superseded", false, true},   // ends on the 400th character
      {std::string(390, 'x') + " superseded", false, false},  // its last letter is the 401st
      // Lower-casing a 400-character head that grows ("İ" lower-cases to two characters) cuts
      // no character and keeps the marker within reach.
      {std::string(380, 'x') + "\u0130\u0130 superseded", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instant_answer::is_superseding(c.text), c.superseding) << c.text;
    EXPECT_EQ(instant_answer::is_superseded(c.text), c.superseded) << c.text;
  }
  EXPECT_TRUE(instant_answer::asks_history("was the travel policy changed"));
  // A year inside the question is enough to make it historical, but not just any four digits will
  // do: 2019 counts and 2219 does not.
  EXPECT_TRUE(instant_answer::asks_history("policy in 2019"));
  EXPECT_FALSE(instant_answer::asks_history("policy in 2219"));
  EXPECT_FALSE(instant_answer::asks_history("what is the travel policy"));
}

TEST(Supersession, PreferCurrent) {
  const std::vector<AnswerPassage> pages = travel_pages();
  // "old" is listed twice so that a rank and a page index cannot be confused: "new" is page 1 but
  // rank 2.
  const std::vector<std::string_view> old_first = {"old", "old", "new"};
  const std::vector<std::string_view> new_first = {"new", "old"};
  // The result is a position in the ranked ids, not in the pages, hence 2 for the first entry that
  // is not the outdated page.
  EXPECT_EQ(instant_answer::prefer_current(pages, "what is the travel policy", old_first), 2u);
  // A question about the past turns the preference round: the current page leads, so the older one
  // at rank 1 is returned.
  EXPECT_EQ(instant_answer::prefer_current(pages, "what was the travel policy before 2022", new_first), 1u);
  // The older page already leads, which suits a historical question, so there is nothing to
  // promote.
  EXPECT_EQ(instant_answer::prefer_current(pages, "what was the travel policy before 2022", old_first), std::nullopt);
  EXPECT_EQ(instant_answer::prefer_current(pages, "was the travel policy changed", old_first), std::nullopt);
  // No superseding passage: the ranking stays even when the top one says it is no longer valid.
  const std::vector<AnswerPassage> unmarked = {{"a", "s/a.md", "This rule is no longer valid.", {}, {}},
                                               {"b", "s/b.md", "Plain text.", {}, {}}};
  const std::vector<std::string_view> a_first = {"a", "b"};
  EXPECT_EQ(instant_answer::prefer_current(unmarked, "what is the rule", a_first), std::nullopt);
  EXPECT_EQ(instant_answer::prefer_current(pages, "what is the travel policy", {}), std::nullopt);
  // The ranked ids match no passage here, and the result is an empty optional rather than an
  // error.
  EXPECT_EQ(instant_answer::prefer_current({}, "what is the travel policy", old_first), std::nullopt);
  // Every ranked candidate superseded: nothing to move.
  const std::vector<std::string_view> only_old = {"old"};
  // The superseding page is present among the pages but was not ranked, and it is not brought in
  // from outside the ranking.
  EXPECT_EQ(instant_answer::prefer_current(pages, "what is the travel policy", only_old), std::nullopt);
}

TEST(Supersession, OlderVersionOf) {
  std::vector<AnswerPassage> pages = travel_pages();
  // The last argument is the position of the current page, and the result is the position of the
  // page it replaces: 1 leads back to 0.
  EXPECT_EQ(instant_answer::older_version_of(pages, "what is the travel policy", 1), 0u);
  // A question in the past tense may want the old text, so no older version is singled out.
  EXPECT_EQ(instant_answer::older_version_of(pages, "what was the travel policy", 1), std::nullopt);
  // Position 0 holds the outdated page, which supersedes nothing.
  EXPECT_EQ(instant_answer::older_version_of(pages, "what is the travel policy", 0), std::nullopt);
  // Position 7 lies beyond the two passages and must give an empty result, not an out-of-range
  // read.
  EXPECT_EQ(instant_answer::older_version_of(pages, "what is the travel policy", 7), std::nullopt);
  pages[0].source_path = pages[1].source_path;  // same file never counts
  EXPECT_EQ(instant_answer::older_version_of(pages, "what is the travel policy", 1), std::nullopt);
  // Only positions 0 to 2 are searched.
  std::vector<AnswerPassage> far = {{"p0", "s/0.md", "a", {}, {}}, {"p1", "s/1.md", "b", {}, {}},
                                    {"p2", "s/2.md", "c", {}, {}}, {"p3", "s/3.md", "This supersedes p4.", {}, {}},
                                    {"p4", "s/4.md", "Outdated) superseded page", {}, {}}};
  EXPECT_EQ(instant_answer::older_version_of(far, "what is it", 3), std::nullopt);
  // The swap moves the marked page from index 4 to index 2, the last one searched, while the
  // superseding page stays at 3.
  std::swap(far[2], far[4]);
  EXPECT_EQ(instant_answer::older_version_of(far, "what is it", 3), 2u);
}

TEST(Conflict, ExtractFacts) {
  using conflict::Fact;
  struct Case {
    std::string_view text;
    std::vector<Fact> facts;
  };
  // A fact is a lower-cased name and the number after it, with small words such as "is" skipped:
  // "The limit is 100" gives limit = 100. A number with no name before it yields nothing, and
  // neither does one touched by a minus, a dollar sign or a letter. In "2.5.1" reading stops after
  // 2.5, and the full stop in "build 5." is not a decimal point. A comma joins digits just when
  // exactly three follow, so "1,50" reads as 1.
  const Case cases[] = {
      {"The limit is 100 requests", {{"limit", 100}}},
      {"Timeout: 30s", {{"timeout", 30}}},
      {"retries (5)", {{"retries", 5}}},
      {"version 2.5.1 and build 5.", {{"version", 2.5}, {"build", 5}}},
      {"4 and was the 4", {}},
      {"cost -5 or $5 or rev2", {}},
      {"port=8080", {{"port", 8080}}},
      {"Limit 10", {{"limit", 10}}},
      // Comma-grouped thousands are one number; any other comma ends it.
      {"limit 1,000", {{"limit", 1000}}},
      {"budget 12,500,000", {{"budget", 12500000}}},
      {"items 1,50", {{"items", 1}}},
      {"items 1,0000", {{"items", 1}}},
      {"items 1,000.5", {{"items", 1000.5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflict::extract_facts({"s", c.text}), c.facts) << c.text;
  }
  // 400 nines exceed the largest double, about 1.8e308. The fact is kept with an infinite value
  // rather than dropped.
  const std::string huge = "huge " + std::string(400, '9');
  const auto facts = conflict::extract_facts({"s", huge});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_TRUE(std::isinf(facts[0].value));
}

TEST(Conflict, BetweenPassages) {
  using conflict::SourcedText;
  auto conflicts = [](std::vector<SourcedText> p) { return conflict::conflicting_facts(p); };
  // Values are compared as numbers, not as text, so 30 and 30.0 agree.
  EXPECT_FALSE(conflicts({{"a", "timeout 30"}, {"b", "timeout 30.0"}}));
  EXPECT_TRUE(conflicts({{"a", "timeout 30"}, {"b", "timeout 31"}}));
  // A difference inside one source is no conflict; two sources have to disagree.
  EXPECT_FALSE(conflicts({{"a", "timeout 30"}, {"a", "timeout 31"}}));
  EXPECT_TRUE(conflicts({{"a", "Limit 10"}, {"b", "limit 12"}}));
  EXPECT_FALSE(conflicts({{"a", "limit 1,000"}, {"b", "limit 1000"}}));
  EXPECT_TRUE(conflicts({{"a", "limit 1,000"}, {"b", "limit 1,500"}}));
  EXPECT_FALSE(conflicts({}));
  // The differing pair need not involve the group's first fact.
  EXPECT_TRUE(conflicts({{"a", "port 1"}, {"b", "port 1"}, {"a", "port 2"}}));
  EXPECT_TRUE(conflicts({{"a", "port 1"}, {"a", "port 2"}, {"b", "port 2"}}));

  const SourcedText answer{"s/new.md", "The limit is 100 requests"};
  const std::vector<SourcedText> passages = {
      {"s/new.md", "This page supersedes the old limits. The limit is 100 requests"},
      {"s/old.md", "Outdated) The limit is 50 requests"},
  };
  EXPECT_FALSE(conflict::answer_conflicts(answer, passages));
  // The same two pages without the word "supersedes" in the new one. The old page's own
  // "Outdated)" does not excuse the difference, so 100 against 50 is a conflict again.
  const std::vector<SourcedText> unmarked = {{"s/new.md", "The limit is 100 requests"},
                                             {"s/old.md", "Outdated) The limit is 50 requests"}};
  EXPECT_TRUE(conflict::answer_conflicts(answer, unmarked));
  // The two passages still disagree with each other, but an answer that states no fact cannot
  // conflict with them.
  EXPECT_FALSE(conflict::answer_conflicts({"s/new.md", "no numbers"}, unmarked));
  EXPECT_FALSE(conflict::answer_conflicts({"s/a", "limit 1,000"}, std::vector<SourcedText>{{"s/b", "limit 1000"}}));
  EXPECT_TRUE(conflict::answer_conflicts({"s/a", "limit 1,000"}, std::vector<SourcedText>{{"s/b", "limit 1,500"}}));
}

}  // namespace
}  // namespace velmorrith
