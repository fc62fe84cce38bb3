// Bridge phrases and the answer-check word filter; practice word sets and number tokens.
#include <gtest/gtest.h>

#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/word_filters.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/quiz/word_set.hpp"

using namespace velmorrith;
using V = std::vector<std::string>;

namespace {

TEST(Bridge, WholeWordsCapsAndTokens) {
  // A hyphen counts as part of a word, so "api" is not found in "api-two", while the comma in
  // "api," ends one. A failed hit must not stop the search: in "apiapi api" only the third
  // occurrence stands alone.
  EXPECT_FALSE(bridge::contains_whole_word("api-two ready", "api"));
  EXPECT_TRUE(bridge::contains_whole_word("the api, then", "api"));
  EXPECT_TRUE(bridge::contains_whole_word("apiapi api", "api"));
  EXPECT_FALSE(bridge::contains_whole_word("Api", "api"));
  EXPECT_FALSE(bridge::contains_whole_word("abc", ""));
  // The test is for the absence of lower-case letters, not the presence of capitals, so digits and
  // even empty text pass. The accented capitals show that it is not limited to ASCII.
  for (auto t : {"UNESCO", "Q3 OKR", "\xC3\x89T\xC3\x89", "2024", ""}) EXPECT_TRUE(bridge::is_all_caps(t)) << t;
  EXPECT_FALSE(bridge::is_all_caps("Acme"));
  EXPECT_EQ(bridge::trim_term_token("(Acme's"), "Acme");
  EXPECT_EQ(bridge::trim_term_token("\xE2\x80\x94"), "");
  EXPECT_EQ(bridge::trim_term_token("self-service,"), "self-service");
  // A capital or an inner hyphen can make a term, which is why "e-mail" passes and "atlas" does
  // not. The refused list adds capitalised everyday words, lone characters, bare numbers and
  // tokens with an empty part beside a hyphen.
  for (auto t : {"Atlas", "McAllister", "Q3", "self-service", "e-mail", "GPT-4"}) EXPECT_TRUE(bridge::is_term_token(t)) << t;
  for (auto t : {"The", "When", "Monday", "the", "atlas", "", "2024", "-", "A", "self--service", "-abc", "x-"}) {
    EXPECT_FALSE(bridge::is_term_token(t)) << t;
  }
}

TEST(Bridge, RunsAndPhrases) {
  EXPECT_EQ(bridge::question_term_words("Who owns Atlas?"), V{"atlas"});
  // A capital on the first word may come from its position alone, so "Atlas" is not taken here,
  // while the hyphen in "E-mail" below still qualifies it.
  EXPECT_EQ(bridge::question_term_words("Atlas owner?"), V{});
  EXPECT_EQ(bridge::question_term_words("E-mail setup for Acme?"), (V{"e-mail", "acme"}));
  EXPECT_EQ(bridge::term_runs("Jane Doe owns Atlas, with help from the Platform Team."), (V{"Jane Doe", "Atlas", "Platform Team"}));
  // A number may continue a run but not start one.
  EXPECT_EQ(bridge::term_runs("Release 2024 notes"), V{"Release 2024"});
  EXPECT_EQ(bridge::term_runs("2024 Release"), V{"Release"});
  EXPECT_EQ(bridge::term_runs("The Board"), V{"Board"});
  EXPECT_EQ(bridge::term_runs("Atlas and Atlas"), V{"Atlas"});
  EXPECT_EQ(bridge::term_runs("Atlas. Board (Acme) Team: Zed"), (V{"Atlas", "Board Acme", "Team", "Zed"}));
  EXPECT_EQ(bridge::strip_parenthesized("a (b (c) d) e"), "a  e");
  EXPECT_EQ(bridge::strip_parenthesized("a) b (c"), "a(c");
  EXPECT_EQ(bridge::bridge_phrases("Jane Doe owns Atlas, with help from the Platform Team.", "Who owns the Atlas rollout?"),
            (V{"Jane Doe", "Platform Team"}));
  EXPECT_EQ(bridge::bridge_phrases("UNESCO runs it.", "Who runs it?"), V{});
  // The question's own "Atlas" is dropped as a phrase, yet "Atlas 2" stays because the number adds
  // to it.
  EXPECT_EQ(bridge::bridge_phrases("It ships as Atlas 2 soon", "When does Atlas ship?"), V{"Atlas 2"});
  EXPECT_EQ(bridge::bridge_phrases("nothing capitalised here", "Who?"), V{});
  // List mode: only the item that names the question's term gives phrases.
  EXPECT_EQ(bridge::bridge_phrases("Jane Doe - Atlas Team, John Roe - Billing Team", "Who leads Atlas?"),
            (V{"Jane Doe"}));
}

TEST(Bridge, ScopeAndMissingTerms) {
  std::vector<bridge::ScopePassage> first{{"a", "x"}}, second{{"b", "Atlas here"}, {"c", "Atlas too"}, {"d", "none"}};
  V phrases{"Atlas"};
  // "a" is in the first list and needs no phrase; "c" is in the second and qualifies by its text.
  EXPECT_TRUE(bridge::scope_has_passage(first, second, 0, phrases, "a"));
  EXPECT_TRUE(bridge::scope_has_passage(first, second, 0, phrases, "c"));
  EXPECT_FALSE(bridge::scope_has_passage(first, second, 2, phrases, "c"));
  EXPECT_FALSE(bridge::scope_has_passage(first, second, 0, phrases, "d"));
  EXPECT_FALSE(bridge::scope_has_passage(first, second, 0, {}, "b"));
  EXPECT_EQ(answer_check::missing_terms_filter(V{"release notes", "build 42", "SLA", "Release"}, V{"release", "notes"}),
            V{"build 42"});
  EXPECT_EQ(words::hyphen_words_lower("Co-op -x- A,b"), (V{"co-op", "-x-", "a", "b"}));
  EXPECT_EQ(words::alnum_words_lower("Co-op \xC3\x89t\xC3\xA9"), (V{"co", "op", "\xC3\xA9t\xC3\xA9"}));
}

TEST(Quiz, WordSetsAndNumbers) {
  using S = std::unordered_set<std::string>;
  EXPECT_EQ(quiz::word_set(""), S{});
  EXPECT_EQ(quiz::word_set("?!, ..."), S{});
  EXPECT_EQ(quiz::word_set("Don't self-service_x 3.5 DON"), (S{"don", "t", "self", "service", "x", "3", "5"}));
  // Case folding here covers ASCII only, unlike alnum_words_lower, so the two spellings stay
  // separate members.
  EXPECT_EQ(quiz::word_set("\xC3\x89t\xC3\xA9 \xC3\xA9t\xC3\xA9"), (S{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}));
  V tokens;
  std::vector<bool> numeric;
  std::uint64_t thousands = 2000, current = 15;
  bool pending = false;
  quiz::flush_spelled_number(tokens, numeric, thousands, current, pending);
  // With nothing pending the sum 2015 is discarded, but both counters are still cleared.
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(thousands + current, 0u);
  thousands = 2000, current = 15, pending = true;
  quiz::flush_spelled_number(tokens, numeric, thousands, current, pending);
  // The flush before this left both counters at zero, so the pending flag alone must produce "0";
  // a spelled zero would otherwise be lost.
  pending = true;
  quiz::flush_spelled_number(tokens, numeric, thousands, current, pending);
  EXPECT_EQ(tokens, (V{"2015", "0"}));
  EXPECT_EQ(numeric, (std::vector<bool>{true, true}));
  EXPECT_FALSE(pending);
}

}  // namespace
