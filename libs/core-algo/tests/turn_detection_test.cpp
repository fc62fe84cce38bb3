/*
 * Pins the tier that classify_question gives to spoken utterances, then the stages behind it. Most
 * tests fill a table of Case rows and hand it to expect_verdicts, where near-identical texts with
 * different tiers mark the edge of a rule. StageTests calls the stage predicates directly, mostly
 * on words prepared by words_of, so a broken rule can be told apart from a wrong order of stages.
 * The last test uses the counting entry point to check how often classification calls itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/detection_internal.hpp"
#include "policy/turn/detection_stage_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"

namespace velmorrith::detection {
namespace {

constexpr QuestionTier Q = QuestionTier::LikelyQuestion;
constexpr QuestionTier NotQ = QuestionTier::LikelyNotQuestion;
constexpr QuestionTier Unsure = QuestionTier::Uncertain;

// Normalizes before splitting because the stage predicates are given lowercase words without edge
// punctuation: "If the node fails, what happens" arrives as if, the, node, fails, what, happens.
std::vector<std::string> words_of(std::string_view text) { return word_list(normalize_utterance(text)); }

TEST(Detection, StageWordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kLogisticsFillers, 17, "logistics fillers");
  expect_word_list(lists::kDeviceWords, 12, "device words");
  expect_word_list(lists::kDeviceStates, 16, "device states");
  expect_word_list(lists::kLogisticsPhrases, 12, "logistics phrases");
  expect_word_list(lists::kTrailingAcknowledgements, 16, "trailing acknowledgements");
  expect_word_list(lists::kBareAcknowledgements, 17, "bare acknowledgements");
  expect_word_list(lists::kCodingImperatives, 16, "coding imperatives");
}

struct Case {
  // A view, so a row must point at text that outlives the table; the string literals used here do.
  std::string_view text;
  QuestionTier expected;
};

void expect_verdicts(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Comparing wire values puts the wire form of both tiers in a failure message, and the
    // streamed text names the row. EXPECT keeps the loop going, so one wrong row doesn't hide the
    // rest.
    EXPECT_EQ(turn_policy::wire_value(classify_question(c.text)), turn_policy::wire_value(c.expected)) << c.text;
  }
}

// A text made only of whitespace, including the ideographic space U+3000, counts as empty and is
// not a question. The Japanese rows differ in their endings: the one closing with か is a question,
// while the one closing with です stays uncertain although it contains 何.
TEST(Detection, EmptyAndJapanese) {
  const Case cases[] = {
      {"", NotQ},
      {" \t\n\u3000", NotQ},
      {"これは何ですか", Q},
      {"ありがとうございます", NotQ},
      {"何がいいです", Unsure},
      {"hello？", Unsure},  // no kana, and a fullwidth question mark is not "?"
      {"hello?", Q},
  };
  expect_verdicts(cases);
}

// A closing question mark doesn't rescue a check of sound or screen, unless a real question
// follows it, as with Kafka. Length matters too: the same opening is dismissed at ten words and
// accepted at eleven.
TEST(Detection, MeetingLogistics) {
  const Case cases[] = {
      {"Can you hear me?", NotQ},
      {"Is my mic working?", NotQ},
      {"Is your audio okay?", Q},
      {"Is your audio okay on your end?", NotQ},
      {"Can you hear me? What is Kafka?", Q},
      {"Can you hear what I said?", Q},
      {"Can you hear me from the back of the room?", NotQ},     // 10 words
      {"Can you hear me from the back of the big room?", Q},    // 11 words
      {"Can you hear me? Great, let's start.", NotQ},
      {"Hi, sorry, can everyone see my screen?", NotQ},
      {"Okay, is the screen coming through for everyone?", NotQ},
      {"Am I on mute? Can you see me?", NotQ},
  };
  expect_verdicts(cases);
}

// A tag after the comma hands the decision to the words before it. "We should shard by tenant, you
// know?" gets the same tier as the bare statement, while "Is that right, you know?" stays a
// question because its head is one.
TEST(Detection, QuestionMarkAndTags) {
  const Case cases[] = {
      {"We should shard by tenant, you know?", NotQ},
      {"We should shard by tenant", NotQ},
      {"Is that right, you know?", Q},
      {"Really, why not?", Q},
      {"So what is a closure in this language, why not?", Q},
      {"Whatever it is, I think?", Q},
      {"Что это такое?", Q},
  };
  expect_verdicts(cases);
}

// Words after the question can overturn it when they answer it, as "Because it scales." does. An
// answer that speaks to the listener ("Yes, you ran it twice.") or offers a choice ("a win or a
// loss.") leaves the question standing, and these are the two signals has_choice_or_second_person
// looks for.
TEST(Detection, QuestionFollowedByMore) {
  const Case cases[] = {
      {"What is a closure? Okay.", Q},
      {"What is a closure? Yeah, right.", Q},
      {"What is a closure? Okay, so next topic.", Q},  // the acknowledgement does not decide; the opener does
      {"You know? Okay.", Unsure},
      {"Why Postgres? Because it scales.", NotQ},
      {"Why Postgres? Well because it scales.", NotQ},
      {"Why Postgres? Well, because it scales.", Q},  // the raw token is "well," and is not skipped
      {"Why, you ask? Because it scales.", Q},  // "why," is not the raw token "why"
      {"Did we test it? Yes, we ran it twice.", NotQ},
      {"Did we test it? Yes, you ran it twice.", Q},
      {"What was the result, a big speed-up.", NotQ},
      {"What was the result, a win or a loss.", Q},
  };
  expect_verdicts(cases);
}

// A conditional needs a clause between "if" and the question word: "If it fails what happens"
// passes even without a comma, but "If what happens" has nothing there and stays uncertain.
TEST(Detection, AcknowledgementsAndConditionals) {
  const Case cases[] = {
      {"Okay.", NotQ},
      {"Thanks!", NotQ},
      {"makes sense", NotQ},
      {"Mm-hmm.", NotQ},
      {"okay then", Unsure},
      {"If the node fails, what happens", Q},
      {"If it fails what happens", Q},
      {"If what happens", Unsure},
  };
  expect_verdicts(cases);
}

// The opening word alone isn't enough. "Explain, please" lacks content and stays uncertain, and
// "So does John's team use it" loses its certainty to the possessive, while "the team" keeps it.
// "right a function" is accepted as a misheard "write a function".
TEST(Detection, FirstTokenAndContentWords) {
  const Case cases[] = {
      {"Explain the CAP theorem", Q},
      {"So explain the CAP theorem", Q},
      {"Explain, please", Unsure},
      {"So, what's the plan", Q},
      {"Was completed yesterday", Unsure},
      {"Let's say you have a sorted array", Q},
      {"How does sharding work", Q},
      {"Is the cache warm", Q},
      {"What we did was migrate the data.", NotQ},
      {"right a function that reverses a list", Q},
      {"i will you show me the logs", Q},
      {"Could you tell me about the design", Q},
      {"Okay so tell me how it scales", Q},
      {"Reverse a linked list", Q},
      {"Given an array of integers, return the pairs", Q},
      {"So does John's team use it", Unsure},
      {"So does the team use it", Q},
      // Spoken contractions without their apostrophe open a question after the fillers.
      {"so hows the rollout going", Q},
      {"so whos on call tonight", Q},
      {"so whats the plan for the rollout", Q},
      {"so wheres the config kept", Q},
  };
  expect_verdicts(cases);
}

// Letter case can decide: "The build is green." is uncertain, but the same words starting in
// lowercase are taken as a statement. A trailing "right", "is it" or "or" turns a statement into a
// question without any question mark.
TEST(Detection, IndirectShapeAndStatements) {
  const Case cases[] = {
      {"i'm curious how you scaled it", Q},
      {"I want to understand the trade-off", Q},
      {"I'd love an example", Q},
      {"Honestly I wonder about the rollout", Q},
      {"I'm sure it works", NotQ},
      {"Is also important", NotQ},
      {"Which is faster than Redis", NotQ},
      {"The meeting is at ten, right", Q},
      {"It's not ready, is it", Q},
      {"We could meet monday or", Q},
      {"we shipped it last week.", NotQ},
      {"I built the ingestion service last year", NotQ},
      {"He asked me what we used", NotQ},
      {"The build is green.", Unsure},
      {"the build is green.", NotQ},
      {"i think the build is green.", NotQ},
  };
  expect_verdicts(cases);
}

TEST(Detection, StageTests) {
  EXPECT_TRUE(is_conditional_question(words_of("If the node fails, what happens")));
  EXPECT_FALSE(is_conditional_question(words_of("If what happens")));
  EXPECT_FALSE(is_conditional_question(words_of("If it fails, then what")));

  // The result is what remains after the fillers, so size 0 means all five words were skipped, and
  // size 2 leaves "what now".
  EXPECT_EQ(skip_opening_fillers(words_of("So, um, sorry, next question")).size(), 0u);
  EXPECT_EQ(skip_opening_fillers(words_of("So what now")).size(), 2u);

  EXPECT_TRUE(is_copula_statement(words_of("was completed")));
  EXPECT_TRUE(is_copula_statement(words_of("is like")));
  // A contraction after the copula counts as the start of a clause, but a bare 's with no word
  // before it does not.
  EXPECT_TRUE(is_copula_statement(words_of("is he's")));
  EXPECT_TRUE(is_copula_statement(words_of("were we've")));
  EXPECT_FALSE(is_copula_statement(words_of("is 's")));
  // "red" ends in "ed" like a participle, yet must not be taken for one as "completed" is.
  EXPECT_FALSE(is_copula_statement(words_of("is red")));
  EXPECT_FALSE(is_copula_statement(words_of("does it")));

  EXPECT_TRUE(is_indirect_question(words_of("So I am interested in caching")));
  EXPECT_TRUE(is_indirect_question(words_of("I was wondering")));
  EXPECT_TRUE(is_indirect_question(words_of("I would like to hear more")));
  // "would like to" is not enough by itself; "hear" makes it a request and "go" does not.
  EXPECT_FALSE(is_indirect_question(words_of("I would like to go")));
  EXPECT_FALSE(is_indirect_question(words_of("I'm")));

  // This predicate takes the text, not a word list. Two words ahead of "tell me" are tolerated,
  // four are not.
  EXPECT_TRUE(has_tell_me_prompt("so yeah tell me about it"));
  EXPECT_FALSE(has_tell_me_prompt("so yeah okay then tell me about it"));
  EXPECT_TRUE(has_tell_me_prompt("tell me, what's new"));
  // The misheard phrases need something after them: "i will you" and "right a" stop too early to
  // be requests.
  EXPECT_FALSE(is_i_will_you_request("i will you"));
  EXPECT_TRUE(is_misheard_write_request("ride an essay"));
  EXPECT_FALSE(is_misheard_write_request("right now"));
  EXPECT_FALSE(is_misheard_write_request("right a"));

  EXPECT_TRUE(is_hypothetical_setup(words_of("Lets assume a cache")));
  EXPECT_FALSE(is_hypothetical_setup(words_of("Let's say")));

  EXPECT_TRUE(is_lowercase_statement("we shipped it."));
  EXPECT_FALSE(is_lowercase_statement("i shipped it."));
  // The pronoun "i" is excluded even inside a contraction; the neighbouring rows show that the
  // closing period is required and that an accented first letter doesn't qualify.
  EXPECT_FALSE(is_lowercase_statement("i'd ship it."));
  EXPECT_FALSE(is_lowercase_statement("we shipped it"));
  EXPECT_FALSE(is_lowercase_statement("éte."));

  EXPECT_TRUE(is_possessive("john's"));
  // "its" counts without an apostrophe, whereas "it's." fails because the period hides the ending.
  EXPECT_TRUE(is_possessive("its"));
  EXPECT_FALSE(is_possessive("it's."));
  EXPECT_TRUE(has_choice_or_second_person(words_of("tea or coffee")));
  EXPECT_TRUE(has_choice_or_second_person(words_of("a yours")));
  EXPECT_FALSE(has_choice_or_second_person(words_of("a yo")));
}

// The head of a tag question is classified by a second call, so a count of 2 means one recursion
// and 1 means none.
TEST(Detection, RecursesOnlyForTagQuestions) {
  int calls = 0;
  EXPECT_EQ(internal::classify_question_counted("We should shard by tenant, you know?", calls), NotQ);
  EXPECT_EQ(calls, 2);
  // The counter belongs to the caller, so it restarts at 0 to make the next count cover one
  // utterance only.
  calls = 0;
  // The head itself ends with "?": its last piece is empty, so there is no second call.
  EXPECT_EQ(internal::classify_question_counted("Is it sharded by tenant?, you know?", calls), Q);
  EXPECT_EQ(calls, 1);
  calls = 0;
  // The verdict is ignored on purpose; this row only checks that "why not" also leads to the
  // second call.
  internal::classify_question_counted("Surely we should shard by tenant, why not?", calls);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velmorrith::detection
