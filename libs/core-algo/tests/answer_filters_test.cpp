// Word filters of the answer checks and the conflicting-passage test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/answer/local_sufficiency.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/word_filters.hpp"

namespace velmorrith {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Words = std::vector<std::string>;

// A word goes when twice the number of passages that have it reaches the number of passages.
// "deploys" counts as an occurrence of "deploy" here.
TEST(RareQuestionWords, HalfOfThePassagesDrops) {
  const std::vector<Words> three = {{"deploy", "cache"}, {"deploys", "other"}, {"cache"}};
  // "deploy" in two of three (2 x 2 >= 3) goes; "other" in one stays; "cache" in two goes.
  EXPECT_THAT(subject_check::rare_question_words({"deploy", "other", "cache"}, three), ElementsAre("other"));
  const std::vector<Words> two = {{"api"}, {"web"}};
  // "api" and "web" each stand in one of two passages, and 1 x 2 >= 2 drops them. "ip", "v2x" and
  // "what" occur in neither, so another filter removes them.
  EXPECT_THAT(subject_check::rare_question_words({"api", "ip", "v2x", "web", "what"}, two), ElementsAre());
  const std::vector<Words> four = {{"api"}, {"x"}, {"y"}, {"z"}};
  // Now 1 x 2 is below 4 and "api" stays, while "ip" and "v2x" still go.
  EXPECT_THAT(subject_check::rare_question_words({"api", "ip", "v2x"}, four), ElementsAre("api"));
  // With one passage the passage test never drops a word.
  const std::vector<Words> one = {{"deploy", "cache"}};
  EXPECT_THAT(subject_check::rare_question_words({"deploy", "cache"}, one), ElementsAre("deploy", "cache"));
  EXPECT_THAT(subject_check::rare_question_words({"caf\u00e9", "\u00fcber"}, {}), ElementsAre("caf\u00e9", "\u00fcber"));
}

TEST(LocalSufficiency, QuestionAndIdentifierWords) {
  // The repeated "deploy" is kept once, at its first place; "k8s" survives despite its digit and
  // "the", "x" and "today" do not.
  EXPECT_THAT(local_sufficiency::question_words({"deploy", "the", "deploy", "x", "k8s", "today", "\u00e9t\u00e9"}),
              ElementsAre("deploy", "k8s", "\u00e9t\u00e9"));
  // The set starts with an entry to show that identifier_words adds to it and does not clear it.
  std::unordered_set<std::string> ids = {"kept"};
  // The underscore holds a word together, while the comma, "=" and ";" separate. Lower-casing "İ"
  // yields an i followed by a combining dot, hence the longer last entry.
  local_sufficiency::identifier_words("max_retries, MaxRetries=3; \u0130D", ids);
  EXPECT_THAT(ids, UnorderedElementsAre("kept", "max_retries", "maxretries", "3", "i\u0307d"));
}

TEST(FactTokens, WhiteSpaceAndEquals) {
  EXPECT_THAT(conflict::fact_tokens("port = 8080"), ElementsAre("port", "8080"));
  EXPECT_THAT(conflict::fact_tokens("port=8080"), ElementsAre("port", "8080"));
  // A run of separators gives no empty piece, and the no-break space separates like a plain one.
  EXPECT_THAT(conflict::fact_tokens("  a==b\u00a0c\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(conflict::fact_tokens(" = "), ElementsAre());
}

// Stands in for the instant answer's fact reader: "key value" pairs of the fact pieces.
std::vector<conflict::Fact> pair_facts(const conflict::SourcedText& t) {
  std::vector<conflict::Fact> out;
  const auto pieces = conflict::fact_tokens(t.text);
  // Steps by one piece, so pairs overlap: in "OLD timeout 45" the pair "OLD timeout" fails to
  // parse and "timeout 45" still becomes a fact.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    double v = 0;
    const auto r = std::from_chars(pieces[i + 1].data(), pieces[i + 1].data() + pieces[i + 1].size(), v);
    // The number must fill the whole piece; "45s" would parse as 45 but leave the end pointer
    // short and is skipped.
    if (r.ec == std::errc() && r.ptr == pieces[i + 1].data() + pieces[i + 1].size()) out.push_back({std::string(pieces[i]), v});
  }
  return out;
}

TEST(ContradictingPassage, OtherFilesWithDifferentValues) {
  // The second reader marks a text as superseded when it starts with "OLD".
  const conflict::FactReaders readers{pair_facts, [](std::string_view t) { return t.starts_with("OLD"); }};
  const conflict::SourcedText answer{"s/a.md", "timeout = 30.0"};
  const std::vector<conflict::Fact> facts = {{"timeout", 30.0}};
  const std::vector<conflict::SourcedText> same_value = {{"s/b.md", "timeout=30"}};
  const std::vector<conflict::SourcedText> other_value = {{"s/b.md", "timeout 45"}};
  const std::vector<conflict::SourcedText> own_file = {{"s/a.md", "timeout 45"}};
  const std::vector<conflict::SourcedText> superseded = {{"s/b.md", "OLD timeout 45"}};
  const std::vector<conflict::SourcedText> other_key = {{"s/b.md", "retries 45"}};
  // "30" and "30.0" parse to the same double, so the spelling of a number is no conflict.
  EXPECT_FALSE(conflict::contradicting_passage(same_value, answer, facts, false, readers));
  EXPECT_TRUE(conflict::contradicting_passage(other_value, answer, facts, false, readers));
  EXPECT_FALSE(conflict::contradicting_passage(own_file, answer, facts, false, readers));
  EXPECT_TRUE(conflict::contradicting_passage(superseded, answer, facts, false, readers));
  // The flag is the sole difference from the call above: when true, a superseded passage no longer
  // counts as a contradiction.
  EXPECT_FALSE(conflict::contradicting_passage(superseded, answer, facts, true, readers));
  EXPECT_FALSE(conflict::contradicting_passage(other_key, answer, facts, false, readers));
  // The tolerance is 2^-52: one step above 1 differs, a smaller difference does not.
  const std::vector<conflict::Fact> one = {{"x", 1.0}};
  // Doubles just above 1 lie 2^-52 apart. This text parses to 1 + 2^-51, beyond the tolerance,
  // while 1.0000000000000002 parses to 1 + 2^-52, which equals it and does not count as different.
  const std::vector<conflict::SourcedText> next_up = {{"s/b.md", "x 1.0000000000000004"}};
  const std::vector<conflict::SourcedText> tiny = {{"s/b.md", "x 1.0000000000000002"}};
  EXPECT_TRUE(conflict::contradicting_passage(next_up, answer, one, false, readers));
  EXPECT_FALSE(conflict::contradicting_passage(tiny, answer, one, false, readers));
}

TEST(MissingTermsFilter, ReferenceWords) {
  const Words reference = {"release", "notes"};
  // "release notes" and "Release" go because the reference has their words, whatever the case.
  // "SLA" and "2024" go without being in it, while a word together with a number stays.
  EXPECT_THAT(answer_check::missing_terms_filter({"release notes", "build 42", "SLA", "Release", "port 8080", "2024"},
                                                 reference),
              ElementsAre("build 42", "port 8080"));
}

}  // namespace
}  // namespace velmorrith
