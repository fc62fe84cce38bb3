// Clarification, self-correction and restatement tests, the follow-up and back-reference
// relations, and the word helpers they share.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/turn/clarify_lists.hpp"
#include "policy/turn/reply_cues_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::clarify {
namespace {

using turn_policy::testing::expect_word_list;
using turn_policy::testing::split;
using turn_policy::testing::Strings;

TEST(ClarifyLists, CountsAndForms) {
  // The stop words hold "of" twice; every other entry once.
  EXPECT_EQ(std::size(lists::kContentStopWords), 74u);
  std::set<std::string_view> stops(std::begin(lists::kContentStopWords), std::end(lists::kContentStopWords));
  EXPECT_EQ(stops.size(), 73u);
  EXPECT_EQ(std::count(std::begin(lists::kContentStopWords), std::end(lists::kContentStopWords), "of"), 2);
  // The number beside each list is its expected length and has to be updated together with the
  // list.
  expect_word_list(lists::kClarifyFillers, 15, "fillers");
  expect_word_list(lists::kConditionOpeners, 16, "condition openers");
  expect_word_list(lists::kClarifyAuxiliaries, 20, "auxiliaries");
  expect_word_list(lists::kPersonalPronouns, 11, "pronouns");
  expect_word_list(lists::kTopicChangeWords, 21, "topic change");
  expect_word_list(lists::kQualifierOpeners, 22, "qualifier openers");
  expect_word_list(lists::kClarificationMarkers, 29, "markers");
  expect_word_list(lists::kLeadInPhrases, 34, "lead-in phrases");
  expect_word_list(lists::kTrailingMarkers, 9, "trailing markers");
  expect_word_list(lists::kLowercaseOpeners, 60, "lowercase openers");
  expect_word_list(lists::kNewQuestionOpeners, 40, "new question openers");
  expect_word_list(lists::kRestatementCues, 8, "restatement cues");
  expect_word_list(lists::kSequenceLeadWords, 9, "sequence lead words");
  expect_word_list(lists::kDemonstratives, 5, "demonstratives");
  expect_word_list(lists::kBackReferenceCues, 10, "back-reference cues");
  expect_word_list(lists::kBackReferenceExtraDrops, 14, "back-reference drops");
  // The lower-case openers are exactly the three lists and seventeen more.
  std::set<std::string_view> union_set(std::begin(lists::kQualifierOpeners), std::end(lists::kQualifierOpeners));
  union_set.insert(std::begin(lists::kConditionOpeners), std::end(lists::kConditionOpeners));
  union_set.insert(std::begin(lists::kPersonalPronouns), std::end(lists::kPersonalPronouns));
  for (std::string_view w : lists::kLowercaseOpeners) union_set.insert(w);
  EXPECT_EQ(union_set.size(), 60u);
}

TEST(ClarifyWords, SplitContentAndPhrases) {
  // Letters are lower-cased and punctuation at the edges is dropped, but hyphens stay even at the
  // edge of a word.
  EXPECT_EQ(words("Hello, WORLD!  it's -ok-"), (Strings{"hello", "world", "it's", "-ok-"}));
  EXPECT_TRUE(words("...").empty());
  EXPECT_EQ(words("Ünïcode ÉTÉ"), (Strings{"ünïcode", "été"}));
  // A curly apostrophe is kept inside a word and removed at its ends, where it acts as a quotation
  // mark.
  EXPECT_EQ(words("\u2019quoted\u2019 it\u2019s"), (Strings{"quoted", "it\u2019s"}));
  // Stop words go after the possessive is removed, so "it's" disappears as "it". "classes" loses
  // one s, while the short "bus" is left whole.
  EXPECT_EQ(content_words(Strings{"the", "team's", "classes", "bus", "it's"}), (Strings{"team", "classe", "bus"}));
  // The results are rough stems, not dictionary words. "proce" is useful just for comparison with
  // another word treated the same way.
  EXPECT_EQ(content_words(Strings{"process", "limits"}), (Strings{"proce", "limit"}));
  EXPECT_EQ(strip_possessive("team's's"), "team");
  EXPECT_TRUE(contains_phrase(Strings{"i", "mean", "it"}, "i mean"));
  // The phrase is compared word by word, so "meant" does not match "mean" even though it begins
  // with it.
  EXPECT_FALSE(contains_phrase(Strings{"i", "meant", "it"}, "i mean"));
  EXPECT_FALSE(contains_phrase(Strings{"i"}, "i mean"));
  // The double space in the phrase prevents a match. Phrases have to be written with single spaces
  // between words.
  EXPECT_FALSE(contains_phrase(Strings{"i", "mean"}, "i  mean"));
  EXPECT_TRUE(contains_phrase(words("well I mean it"), "i mean"));
}

TEST(ClarifyWords, SentenceEndsAndApostrophes) {
  EXPECT_TRUE(ends_like_sentence("It works fine.", false));
  // The full stop is there, but eight characters are too few to count as a sentence.
  EXPECT_FALSE(ends_like_sentence("Ok fine.", false));
  EXPECT_FALSE(ends_like_sentence("It works fine", false));
  // A closing bracket ends a sentence as well as a full stop does.
  EXPECT_TRUE(ends_like_sentence("(see the appendix)", false));
  // The flag decides by itself, even for empty text.
  EXPECT_TRUE(ends_like_sentence("", true));
  // Ten characters, not ten bytes.
  EXPECT_FALSE(ends_like_sentence("éééééééé.", false));
  EXPECT_TRUE(ends_like_sentence("ééééééééé.", false));
  EXPECT_TRUE(ends_with_any("Really?", U'?', U'.', U'!'));
  EXPECT_FALSE(ends_with_any("Really", U'?', U'.', U'!'));
  EXPECT_EQ(detection::replace_curly_apostrophes("I\u2019m sure it\u2019s fine"), "I'm sure it's fine");
  // The right-hand mark is replaced because it doubles as an apostrophe. The left-hand one never
  // does and is kept.
  EXPECT_EQ(detection::replace_curly_apostrophes("\u2018quoted\u2019"), "\u2018quoted'");
}

TEST(ClarifyMerge, Examples) {
  struct Case {
    const char* utterance;
    const char* previous;
    bool quick;
    std::optional<std::string> expected;
  };
  // An expected value is the utterance without its fillers, markers and final full stop; an empty
  // one means that it does not narrow the question. The quick flag widens what is accepted: the
  // "if" clause and the nine-word phrase pass just with it, and 17 words fail even so. A phrase
  // that repeats words of the previous question adds nothing and is refused, as is one ending in a
  // question mark. An opening "For" or "I" is lower-cased, while "Staging" keeps its capital.
  const Case cases[] = {
      {"for the marketing team", "What's the deadline for the project?", false, "for the marketing team"},
      {"for the marketing team", "What's the deadline for the marketing team?", false, std::nullopt},
      {"I mean the staging one", "Which database do we back up?", false, "the staging one"},
      {"if we use Postgres", "How do we back up the data?", true, "if we use Postgres"},
      {"if we use Postgres", "How do we back up the data?", false, std::nullopt},
      {"when is it due", "What's the plan?", true, std::nullopt},
      {"okay next one", "What's the plan?", true, std::nullopt},
      {"cool, thanks", "What's the plan?", true, std::nullopt},
      {"for staging?", "What's the plan?", true, std::nullopt},
      {"for a b c d e f g h i j k l m n o p", "What's the plan?", true, std::nullopt},
      {"for the very big blue marketing team over there", "What's the plan?", false, std::nullopt},
      {"for the very big blue marketing team over there", "What's the plan?", true,
       "for the very big blue marketing team over there"},
      {"so, um, actually for staging", "What's the plan?", true, "for staging"},
      {"Staging environment, i mean", "What's the plan?", false, "Staging environment"},
      {"I need the staging one, I mean", "What's the plan?", false, "i need the staging one"},
      {"For the EU region.", "Where is the data stored?", false, "for the EU region"},
      {"um uh", "What's the plan?", true, std::nullopt},
      {"", "What's the plan?", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utterance);
    EXPECT_EQ(merge_clarification(c.utterance, c.previous, c.quick), c.expected);
  }
}

TEST(ClarifyMerge, StripLeadPhrase) {
  EXPECT_EQ(strip_lead_phrase("so, for staging", "so"), "for staging");
  // The phrase must end where a word ends, so "so" is not stripped from "some".
  EXPECT_EQ(strip_lead_phrase("some thing", "so"), std::nullopt);
  // Text that consists of the phrase alone gives an empty string, which is different from the
  // empty optional for no match.
  EXPECT_EQ(strip_lead_phrase("sorry", "sorry"), "");
  // Case is ignored, and the colon, dash and spaces after the phrase go with it.
  EXPECT_EQ(strip_lead_phrase("I mean: - the one", "i mean"), "the one");
  EXPECT_EQ(strip_lead_phrase("x", "so"), std::nullopt);
}

TEST(ClarifySelfCorrection, Examples) {
  // The unfinished question and the fragment are joined by a space, and a full stop is added when
  // the fragment has no end mark.
  EXPECT_EQ(self_correction("the second phase", "What's the deadline for"), "What's the deadline for the second phase.");
  // A question mark shows that the earlier utterance was finished, so nothing is appended, even
  // after "for".
  EXPECT_EQ(self_correction("the second phase", "What's the deadline for?"), std::nullopt);
  // The reply is a clause with its own subject and verb, so it stands alone and does not complete
  // the question.
  EXPECT_EQ(self_correction("we need it by Friday", "What's the deadline for"), std::nullopt);
  // Thirteen words are too many for a missing ending.
  EXPECT_EQ(self_correction("a b c d e f g h i j k l m", "What's the deadline for"), std::nullopt);
  // The earlier text has no verb and the fragment supplies it. In the next case the verb is
  // already there and the reply is a question of its own.
  EXPECT_EQ(self_correction("is invalidated", "how the cache"), "how the cache is invalidated.");
  EXPECT_EQ(self_correction("is it invalidated", "how is the cache"), std::nullopt);
  EXPECT_EQ(self_correction("what about it", "how the cache"), std::nullopt);
  // The trailing comma is removed before joining, and the fragment keeps its own "!" instead of
  // gaining a full stop.
  EXPECT_EQ(self_correction("the phase!", "What's the deadline for,"), "What's the deadline for the phase!");
  EXPECT_EQ(self_correction("その次", "What's the deadline for"), std::nullopt);
  // Closed by "." or "!": completed only when it broke off after a function word.
  EXPECT_EQ(self_correction("the second phase", "What's the deadline for."), "What's the deadline for the second phase.");
  EXPECT_EQ(self_correction("the second phase", "When does it start for!"), "When does it start for the second phase.");
  // "work" is not a function word, so the sentence counts as complete and the reply as a new
  // remark.
  EXPECT_EQ(self_correction("Downtown mostly.", "Where do you work."), std::nullopt);
  EXPECT_EQ(self_correction("Bye.", "Can we talk again next week!"), std::nullopt);
}

TEST(ClarifyPleasantry, GreetingsThanksAndGoodbyes) {
  // A greeting, thanks or goodbye may follow an opening such as "Okay" or "yeah" and may have a
  // name or a few words after it. Case and end punctuation do not matter.
  for (const char* yes : {"Bye-bye.", "Okay, bye.", "All right, take care now.", "Nice talking to you, Bob.",
                          "Hi, this is John from accounts", "Good morning everyone", "yeah see you tomorrow",
                          "Thanks a lot", "You too.", "Alright, have a good one", "HELLO?"}) {
    EXPECT_TRUE(is_pleasantry(yes)) << yes;
  }
  // Greeting words elsewhere than at the opening, and words that only look alike.
  for (const char* no : {"for the marketing team", "I mean the staging one", "the hello world sample",
                         "have a look at staging", "good point", "seeing you later", "all the right ones",
                         "okay", "", "Goodbyes are hard"}) {
    EXPECT_FALSE(is_pleasantry(no)) << no;
  }
}

TEST(ClarifyReply, ListCounts) {
  expect_word_list(lists::kReplySubjects, 26, "reply subjects");
  expect_word_list(lists::kSpeakerMeaningMarkers, 12, "speaker meaning markers");
  expect_word_list(lists::kAnswerOpeners, 20, "answer openers");
  expect_word_list(lists::kWideningWords, 25, "widening words");
  expect_word_list(lists::kFocusWords, 4, "focus words");
  expect_word_list(lists::kApproximations, 5, "approximations");
}

// Answers that followed a question on a telephone line, and the words that narrow a question.
TEST(ClarifyReply, AnswersAreNotClarifications) {
  // These share words with real clarifications, such as "just", "only", "especially" and "in".
  // What makes them answers is the way they open: with yes, a hedge, an approximation or a
  // statement with its own subject.
  for (const char* reply : {"i think probably the greatest cause is, uh, vehicles, especially around cities",
                            "just about any kind of music", "i usually only go about a mile or two",
                            "well i guess especially in the summer", "Well, it's mostly the traffic, especially downtown",
                            "yeah, we only go on weekends", "Yes, especially in winter", "probably the traffic",
                            "only about a mile", "just about everything", "mostly just whatever is on the radio",
                            "There's only the one near the river", "You just go to the office"}) {
    EXPECT_TRUE(reads_as_reply(reply)) << reply;
  }
  // The counterpart of the list above, with near pairs: "only the sales team" narrows while "only
  // about a mile" answers. "To be clear, it's the staging one" has a subject and verb like an
  // answer, but its opening marks it as explaining what was meant. Empty text and a bare filler
  // are not replies either.
  for (const char* narrows : {"for the marketing team", "I mean the staging one", "if we use Postgres",
                              "so, um, actually for staging", "Staging environment, i mean",
                              "I need the staging one, I mean", "I mean for the Windows build", "just the staging one",
                              "only the sales team", "when we deploy to production", "the second phase",
                              "not the staging one", "without the cache", "To be clear, it's the staging one", "",
                              "um"}) {
    EXPECT_FALSE(reads_as_reply(narrows)) << narrows;
  }
}

TEST(ClarifyRestates, Examples) {
  const char* previous = "What's the deadline for the migration?";
  // Two things are needed: a cue that the speaker is repeating, and content shared with the
  // previous question, here "migration" and "deadline".
  EXPECT_TRUE(restates_previous("I was asking about the migration deadline", previous));
  EXPECT_FALSE(restates_previous("I was asking about the budget", previous));
  // The cue alone leaves no content to compare, so it does not count.
  EXPECT_FALSE(restates_previous("I was asking", previous));
  // The curly apostrophe hides the cue that the same words reveal with a straight one below. Text
  // has to pass through replace_curly_apostrophes before it gets here.
  EXPECT_FALSE(restates_previous("I\u2019m asking about the migration", previous));
  EXPECT_TRUE(restates_previous("I'm asking about the migration", previous));
}

TEST(ClarifyRelations, SameQuestionAndAcronyms) {
  // The three spelled-out words have the initials a, p, i and are folded into the acronym, after
  // which both questions hold the same words.
  EXPECT_TRUE(same_question("what is the API rate limit", "what is the application programming interface rate limit"));
  EXPECT_TRUE(same_question("what are the API limits", "what is the API limit"));
  // The rewording is the same as in the pair above, but with no acronym in either question the
  // function does not claim a match.
  EXPECT_FALSE(same_question("what is the rate limit", "what are the rate limits"));
  // A shared acronym is not enough; the remaining words, "uptime" and "latency", must agree as
  // well.
  EXPECT_FALSE(same_question("the API uptime", "the API latency"));
  // Brackets are ignored and the results are lower-cased. One capital is too short for an acronym
  // and six are too long.
  EXPECT_EQ(acronyms("the (API) and SDK, not A or ABCDEF"), (Strings{"api", "sdk"}));
  // The run of three words becomes one token, so five words shrink to three and the rest keep
  // their order.
  EXPECT_EQ(fold_acronyms(split("application programming interface rate limit"), Strings{"api"}),
            (Strings{"api", "rate", "limit"}));
}

TEST(ClarifyRelations, SequenceMarkers) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The marker has to open the text, apart from fillers before it: "okay so next question" counts,
  // "the next step" does not. "last" and "moving" need the right word after them, as "last year"
  // and "moving forward" show. Fillers with nothing behind them give no marker.
  const Case cases[] = {{"okay so next question", true}, {"finally", true},       {"last topic, budgets", true},
                        {"last year we grew", false},    {"let's go", true},      {"lets", false},
                        {"so moving on to hiring", true}, {"moving forward", false}, {"the next step", false},
                        {"", false},                     {"ok so", false},        {"on to the budget", true}};
  for (const Case& c : cases) EXPECT_EQ(has_sequence_marker(c.text), c.expected) << c.text;
}

TEST(ClarifyRelations, BackReferences) {
  // The terms are the content words next to the cue, after "back to" or before "you mentioned".
  // The question behind the comma adds none.
  EXPECT_EQ(back_reference_terms("going back to the pricing model, how does it scale?"), (Strings{"pricing", "model"}));
  EXPECT_EQ(back_reference_terms("the retention policy you mentioned"), (Strings{"retention", "policy"}));
  // A cue without content words gives an empty optional, not an empty list, so callers can tell
  // that nothing was referred to.
  EXPECT_EQ(back_reference_terms("you said"), std::nullopt);
  // "throwback to" contains the letters of "back to", but cues match whole words.
  EXPECT_EQ(back_reference_terms("the throwback to pricing"), std::nullopt);
  EXPECT_EQ(back_reference_terms("you referred to it"), std::nullopt);
  EXPECT_EQ(back_reference_terms("going back to the budget"), (Strings{"budget"}));
  // Repeated terms are listed once, so a repeated word cannot weigh more in the score.
  EXPECT_EQ(back_reference_terms("back to cache cache, back to cache"), (Strings{"cache"}));
  // The score is the share of terms found in the earlier text. "models" matches "model", so 2 of 2
  // gives 1.0; in the next case "budget" is missing and 1 of 2 gives 0.5.
  EXPECT_DOUBLE_EQ(back_reference_score("the pricing models are new", Strings{"pricing", "model"}), 1.0);
  EXPECT_DOUBLE_EQ(back_reference_score("the pricing models are new", Strings{"pricing", "budget"}), 0.5);
  // No terms give 0.0, which avoids dividing zero by zero.
  EXPECT_DOUBLE_EQ(back_reference_score("the pricing models are new", Strings{}), 0.0);
  // The possessive and the plural both reduce to "team", so the two forms match.
  EXPECT_DOUBLE_EQ(back_reference_score("the team's budget", Strings{"teams"}), 1.0);
}

TEST(ClarifyRelations, LinksAndEllipsis) {
  // The link needs an opening "why" and a shared content word, here "cache". Each of the next two
  // cases lacks one of them.
  EXPECT_TRUE(why_links("why is the cache slow", "we rebuilt the cache last week"));
  EXPECT_FALSE(why_links("why not", "anything at all"));
  EXPECT_FALSE(why_links("is the cache slow", "we rebuilt the cache"));
  EXPECT_TRUE(demonstrative_links("what about that caching layer", "our caching layer is new"));
  // The same words as above in an eleven-word question: a long question can stand alone and is not
  // linked.
  EXPECT_FALSE(demonstrative_links("so what about that caching layer we talked about just now", "our caching layer is new"));
  // One adjective between "that" and the shared word does not break the link.
  EXPECT_TRUE(demonstrative_links("what about that old caching layer", "our caching layer is new"));
  EXPECT_FALSE(demonstrative_links("what about that big old caching layer", "our caching is new"));
  // A closing "then" needs more before it than a single question word.
  EXPECT_FALSE(ends_with_then("what then"));
  EXPECT_TRUE(ends_with_then("and the budget then"));
  EXPECT_TRUE(is_elliptical_follow_up("why that"));
  // Four words are already too many for an elliptical question, while the three in "how about
  // this" are accepted.
  EXPECT_FALSE(is_elliptical_follow_up("why is that so"));
  EXPECT_FALSE(is_elliptical_follow_up("whom does that help"));
  EXPECT_TRUE(is_elliptical_follow_up("how about this"));
  EXPECT_TRUE(is_self_reference("  Like I said, the cache"));
  EXPECT_FALSE(is_self_reference("I said the cache"));
}

}  // namespace
}  // namespace velmorrith::clarify
