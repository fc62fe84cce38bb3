/*
 * Checks the word-level helpers that question detection builds on: splitting and normalizing text,
 * dropping stutters, and recognizing clauses and word forms. Most clause tests pass words cut by
 * split straight to the helper, so they don't depend on the normalizing checked earlier. Accepted
 * and rejected inputs are often one word apart, which shows what each rule turns on.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/detection_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/detection_words.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::testing::Strings;
using turn_policy::testing::split;

TEST(DetectionWords, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kAuxiliaryVerbs, 19, "auxiliary verbs");
  expect_word_list(lists::kWhWords, 9, "wh-words");
  expect_word_list(lists::kRequestVerbs, 50, "request verbs");
  expect_word_list(lists::kCommonFillers, 16, "common fillers");
  expect_word_list(lists::kOpeningFillers, 27, "opening fillers");
  expect_word_list(lists::kIrregularPast, 11, "irregular past forms");
  expect_word_list(lists::kSecondPerson, 8, "second-person words");
  expect_word_list(lists::kReportingVerbs, 5, "reporting verbs");
  expect_word_list(lists::kCleftSubjects, 13, "cleft subjects");
  // The opening fillers are the common fillers and eleven more.
  for (std::string_view filler : lists::kCommonFillers) EXPECT_TRUE(is_opening_filler(filler)) << filler;
  EXPECT_EQ(lists::kRequestVerbs[0], "explain");
  // Index 49 is the last of the 50 entries, so together with index 0 this pins both ends of the
  // list.
  EXPECT_EQ(lists::kRequestVerbs[49], "help");
}

TEST(DetectionWords, Splitting) {
  // Punctuation is stripped at word edges only, so inner apostrophes and hyphens survive, and a
  // piece that is all punctuation yields no word.
  EXPECT_EQ(word_list("  \"Why, what's mm-hmm i'd...  ?! "), (Strings{"Why", "what's", "mm-hmm", "i'd"}));
  EXPECT_EQ(lowercase_words("What's 'twas' ÉTÉ, ?"), (Strings{"what's", "twas", "été"}));
  EXPECT_TRUE(word_list(" \t\n ").empty());
}

TEST(DetectionWords, NormalizeUtterance) {
  EXPECT_EQ(normalize_utterance("  Okay!!  "), "okay");
  // Trimming removes the final period but stops at the space before it, so the comma stays. A
  // question mark also stops it, as the next row shows.
  EXPECT_EQ(normalize_utterance("No, ."), "no, ");
  EXPECT_EQ(normalize_utterance("Is it READY?."), "is it ready?");
  EXPECT_EQ(normalize_utterance("...,!"), "");
}

// A word is dropped when the next one begins with it, so "wh what" becomes "what" and "data
// database" becomes "database". A single letter goes only on an exact repeat: "a api" is kept, "a
// a" is not.
TEST(DetectionWords, DropStutters) {
  EXPECT_EQ(drop_stutters(split("the the cache")), (Strings{"the", "cache"}));
  EXPECT_EQ(drop_stutters(split("wh what is it")), (Strings{"what", "is", "it"}));
  EXPECT_EQ(drop_stutters(split("a api")), (Strings{"a", "api"}));
  EXPECT_EQ(drop_stutters(split("i in the data database")), (Strings{"i", "in", "the", "database"}));
  EXPECT_EQ(drop_stutters(split("a a")), (Strings{"a"}));
}

// The second argument is the index of the question word, here 3 for "how". The reporting verb must
// stand close before it: at index 6 "asked" is too far back, and at index 0 nothing precedes.
TEST(DetectionWords, ReportedQuestion) {
  const Strings asked = split("he asked me how");
  EXPECT_TRUE(is_reported_question(asked, 3));
  const Strings far = split("he asked me about it and how");
  EXPECT_FALSE(is_reported_question(far, 6));
  EXPECT_TRUE(is_reported_question(split("she wanted to know why"), 4));
  EXPECT_FALSE(is_reported_question(split("wanted to know why"), 0));
  EXPECT_FALSE(is_reported_question(split("wanted to see why"), 3));
}

TEST(DetectionWords, ClauseTests) {
  EXPECT_TRUE(is_wh_cleft(split("what i used was a queue")));
  EXPECT_TRUE(is_wh_cleft(split("how we solved it was caching")));
  EXPECT_FALSE(is_wh_cleft(split("what is it")));
  EXPECT_FALSE(is_wh_cleft(split("what i used was it")));
  EXPECT_FALSE(is_wh_cleft(split("what we")));

  EXPECT_TRUE(is_past_time_clause(split("when our team migrated the cluster")));
  EXPECT_TRUE(is_past_time_clause(split("after the big team migrated the cluster")));
  EXPECT_FALSE(is_past_time_clause(split("when our team migrates the cluster")));
  // The past verb sits at index 2 here, right after the pronoun, while the accepted rows have it
  // at 3 and 4.
  EXPECT_FALSE(is_past_time_clause(split("when we migrated the cluster last")));
}

TEST(DetectionWords, PastTenseAndSecondPerson) {
  // "need" passes on its "ed" ending although it is no past form, while "red" and "ed" show that
  // very short words fail. "went" and "broke" have no such ending.
  for (std::string_view w : {"shipped", "went", "need", "broke"}) EXPECT_TRUE(is_past_tense(w)) << w;
  for (std::string_view w : {"red", "want", "ed"}) EXPECT_FALSE(is_past_tense(w)) << w;
  EXPECT_TRUE(is_second_person("you'll"));
  EXPECT_FALSE(is_second_person("youth"));
}

}  // namespace
}  // namespace velmorrith::detection
