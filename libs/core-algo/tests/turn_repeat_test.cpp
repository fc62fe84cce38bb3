// Repeat cues and the contrast test.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/turn/repeat_contrast_lists.hpp"
#include "policy/turn/repeat_cue_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_contrast.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"

namespace velmorrith {
namespace {

using turn_policy::testing::expect_word_list;
using turn_policy::testing::Strings;

// Changing one of these word tables means changing its count here as well.
TEST(RepeatLists, Counts) {
  expect_word_list(repeat_cue::lists::kRestateCues, 11, "restate cues");
  expect_word_list(repeat_cue::lists::kRepeatRequestCues, 23, "repeat request cues");
  // std::size yields an unsigned value, so the literals carry a u suffix to keep the comparison
  // free of mixed signs.
  EXPECT_EQ(std::size(repeat_contrast::lists::kAntonymPairs), 23u);
  EXPECT_EQ(std::size(repeat_contrast::lists::kNumberWords), 30u);
  expect_word_list(repeat_contrast::lists::kTechVerbs, 32, "tech verbs");
  expect_word_list(repeat_contrast::lists::kFeatureNouns, 15, "feature nouns");
  expect_word_list(repeat_contrast::lists::kChoiceStopwords, 20, "choice stop words");
  expect_word_list(repeat_contrast::lists::kSpecificWords, 25, "specific words");
  expect_word_list(repeat_contrast::lists::kRelativeUnits, 13, "relative units");
  expect_word_list(repeat_contrast::lists::kBareNegations, 14, "bare negations");
}

// Words come out in lower case, cut at white space and sentence punctuation, and runs of
// separators leave no empty words.
TEST(RepeatCue, CueWords) {
  EXPECT_EQ(repeat_cue::cue_words("I didn't catch that."), (Strings{"i", "didn't", "catch", "that"}));
  EXPECT_EQ(repeat_cue::cue_words("say, that again"), (Strings{"say", "that", "again"}));
  EXPECT_EQ(repeat_cue::cue_words("a\u00A0b\u3000c;;d \"e\" (f) you\u2019re"),
            (Strings{"a", "b", "c", "d", "\"e\"", "(f)", "you\u2019re"}));
  EXPECT_TRUE(repeat_cue::cue_words(" ?!., ").empty());
}

// Matching ignores case and punctuation between words but not the apostrophe: "you're asking"
// matches, while the form without one and the form with a curly one do not. "the question" fails
// because it is only the start of the phrase that matches in the row before.
TEST(RepeatCue, Restatements) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"YOU'RE ASKING about limits", true},   {"youre asking about limits", false},
                        {"you\u2019re asking", false},          {"if I understood you", true},
                        {"if I understand you", true},          {"so, the question is: why?", true},
                        {"the question", false},                {"", false}};
  for (const Case& c : cases) EXPECT_EQ(repeat_cue::has_repeat_cue(c.text), c.expected) << c.text;
}

// The result is what remains of the question once the cue is taken out, built from lower-case
// words joined by single spaces, so the original punctuation is lost. No value covers two
// situations: no cue at all, as in "What is sharding?", and a cue with nothing to look up beside
// it, as in "Can you say, that again?".
TEST(RepeatCue, RepeatRequests) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Every "again" goes, so "Again and again, what is sharding?" keeps its "and". A hyphen does not
  // separate words, so in "say-that again" only the last word is removed.
  const Case cases[] = {
      {"Sorry?", std::nullopt},
      {"What is sharding?", std::nullopt},
      {"Can you explain the cache again?", "can you explain the cache"},
      {"Again and again, what is sharding?", "and what is sharding"},
      {"Can you say, that again?", std::nullopt},
      {"Can you say, that again about the cache?", "about the cache"},
      {"say-that again", "say-that"},
      {"I did not catch that, what was that about?", std::nullopt},
      {"Sorry, could you say that again about the retry policy?", "about the retry policy"},
      {"i didn't catch that part", "part"},
      {"again again again x", "x"},
      {"", std::nullopt},
  };
  // Comparing optionals keeps "no value" apart from an empty string, so returning "" for a bare
  // cue would fail.
  for (const Case& c : cases) EXPECT_EQ(repeat_cue::detect_repeat_cue(c.text), c.expected) << c.text;
}

TEST(RepeatContrast, Tokens) {
  using repeat_contrast::contrast_tokens;
  // Tokens break where letters meet digits, and the possessive and the ordinal endings are
  // dropped: "gpt4o's" gives three tokens and "21st" gives "21".
  EXPECT_EQ(contrast_tokens("gpt4o's 2nd 21st"), (Strings{"gpt", "4", "o", "2", "21"}));
  // A rate becomes one token with a singular unit, so "a day" and "every days" compare equal.
  EXPECT_EQ(contrast_tokens("a day, every days, per seconds"), (Strings{"per day", "per day", "per second"}));
  // "one" after "best" or "that" stands for a thing and stays a word; the last one is a number and
  // becomes "1".
  EXPECT_EQ(contrast_tokens("the best one, that one, one"), (Strings{"the", "best", "one", "that", "one", "1"}));
  // Only the singular "second" is read as the ordinal 2; "seconds" and "ones" stay as they are.
  EXPECT_EQ(contrast_tokens("max seconds ones second"), (Strings{"maximum", "seconds", "ones", "2"}));
  // "last" and "next" join the unit after them into one token, while "this" with nothing after it
  // stays alone.
  EXPECT_EQ(contrast_tokens("last weeks next sprint this"), (Strings{"last week", "next sprint", "this"}));
  // Two negations cancel out, so the pair does not count as negated.
  EXPECT_TRUE(repeat_contrast::is_negated(Strings{"not", "can't"}) == false);
  EXPECT_TRUE(repeat_contrast::is_negated(Strings{"dont"}));
  EXPECT_TRUE(repeat_contrast::negation_explained(Strings{"unclear"}, Strings{"not", "clearly"}));
  // The prefixed word may stand on either side: here it is in the second list, above it is in the
  // first.
  EXPECT_TRUE(repeat_contrast::negation_explained(Strings{"not", "safe"}, Strings{"unsafe"}));
  EXPECT_FALSE(repeat_contrast::negation_explained(Strings{"unclear"}, Strings{"not", "obvious"}));
  // The shared run may fall two characters short of the shorter word, no more.
  EXPECT_TRUE(repeat_contrast::negation_explained(Strings{"unclearer"}, Strings{"not", "clearly"}));
  // Without their prefixes, "clearer" and "clearly" share five of seven letters, which is just
  // enough. "confirmed" and "confident" also share five, but of nine, where seven would be needed.
  EXPECT_FALSE(repeat_contrast::negation_explained(Strings{"unconfirmed"}, Strings{"not", "confident"}));
  EXPECT_FALSE(repeat_contrast::negation_explained(Strings{"unclear"}, Strings{}));
}

// True means the newer question differs from the earlier one in a way that changes what is asked.
// Order of arguments matters in the negation rows, since the negation is added by the newer text.
TEST(RepeatContrast, Pairs) {
  struct Case {
    const char* earlier;
    const char* newer;
    bool expected;
  };
  // Equal values in different spelling are no contrast: "3" and "three" give the same token, while
  // 3 against 5 differ. A detail present on one side only, such as "per second" or "shared", is no
  // contrast either. Swapping two names counts when the wording gives them a direction, as with
  // "over", "to" or "rather than", but not when "and" joins them.
  const Case cases[] = {
      {"", "", false},
      {"", "Should we not retry?", true},
      {"How do we read the config?", "How do we write the config?", true},
      {"How does the client retry?", "How do the client and server retry?", true},
      {"What are the top 3 risks?", "What are the top three risks?", false},
      {"What are the top 3 risks?", "What are the top 5 risks?", true},
      {"What about the second option?", "What about the 2nd option?", false},
      {"What about the second option?", "What about the third option?", true},
      {"Can it take 100 requests a second?", "Can it take 100 requests per second?", false},
      {"How many requests per second?", "How many requests per minute?", true},
      {"How many requests per second?", "How many requests?", false},
      {"Can I deploy one service?", "Can I deploy a service?", false},
      {"What did we ship last week?", "What did we ship this week?", true},
      {"Is the launch on Monday?", "Is the launch on Friday?", true},
      {"Is it secure?", "Is it insecure?", true},
      // The prefix pair cancels against the negation, then the unexplained negation decides.
      {"Is it secure?", "Is it not insecure?", true},
      {"Is it insecure?", "Is it not secure?", false},
      {"Is the output unclear?", "Is the output not clear?", false},
      {"Should we use a queue?", "Should we not use a queue?", true},
      {"Would you pick Postgres over MySQL?", "Would you pick MySQL over Postgres?", true},
      {"Would you pick Postgres over MySQL?", "Would you pick Postgres over MySQL?", false},
      {"Compare Redis and Memcached", "Compare Memcached and Redis", false},
      {"convert csv to json", "convert json to csv", true},
      {"How do you test the API?", "How do you deploy the API?", true},
      {"How does chat work?", "How does billing work?", true},
      {"How does the cache work?", "What are the downsides of the cache?", true},
      {"What is the cache?", "What is the shared cache?", false},
      {"How do we encrypt the disk?", "How do we decrypt the disk?", true},
      {"Why use Kafka rather than RabbitMQ?", "Why use RabbitMQ rather than Kafka?", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeat_contrast::resolve_reference(c.earlier, c.newer), c.expected) << c.earlier << " | " << c.newer;
  }
}

TEST(RepeatContrast, LongTexts) {
  // Many distinct words on both sides: the token comparisons use sets, so this stays quick.
  std::string a;
  // The running number supplies the distinct tokens: "shard12" splits into "shard" and "12". With
  // 5000 rounds each side has tens of thousands of tokens, so comparing every token with every
  // other would be slow.
  for (int i = 0; i < 5000; ++i) a += "how do we scale shard" + std::to_string(i) + " unclear cache ";
  EXPECT_FALSE(repeat_contrast::resolve_reference(a, a));
  // The only difference is the last word, so the contrast must be found at the very end of the
  // text.
  EXPECT_TRUE(repeat_contrast::resolve_reference(a + " read", a + " write"));
  // "unclear" occurs on both sides, but no form of "clear" stands beside the added "not", so
  // nothing explains the negation and it decides the result.
  EXPECT_TRUE(repeat_contrast::resolve_reference(a, a + " not"));
}

}  // namespace
}  // namespace velmorrith
