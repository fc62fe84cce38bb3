// The answer path's question rewrites: clause split, topic carry, topic shift, context and
// search queries.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/turn/live_pipeline_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/live_pipeline.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::live_pipeline {
namespace {

using Strings = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

TEST(LivePipeline, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kClauseFillers, 11, "clause fillers");
  expect_word_list(lists::kQuestionOpeners, 23, "question openers");
  expect_word_list(lists::kPrepositions, 12, "prepositions");
  expect_word_list(lists::kWhAfterPreposition, 9, "wh-words after a preposition");
  expect_word_list(lists::kClausePronouns, 13, "clause pronouns");
  expect_word_list(lists::kTopicShiftOpeners, 19, "topic-shift openers");
  expect_word_list(lists::kTrailingTopicFillers, 46, "trailing topic fillers");
  expect_word_list(lists::kArticles, 3, "articles");
  expect_word_list(lists::kContentStopWords, 50, "content stop words");
  expect_word_list(lists::kDemonstratives, 4, "demonstratives");
  expect_word_list(lists::kTopicNouns, 54, "topic nouns");
  // These two lists are only counted; the lower-case and white-space rules of expect_word_list are
  // not applied to them.
  EXPECT_EQ(std::size(lists::kSeparators), 4u);
  EXPECT_EQ(std::size(lists::kNeverNames), 5u);
  // These keep their comma and space: "so" is stripped only as "so, " or "so ".
  EXPECT_EQ(std::vector<std::string_view>(std::begin(lists::kTopicLeadFillers), std::end(lists::kTopicLeadFillers)),
            (std::vector<std::string_view>{"okay, ", "so, ", "so ", "and ", "now, "}));
}

TEST(LivePipeline, SplitQuestionClause) {
  // The outer spaces and the joining "and" are dropped and the clause gets a capital, while words
  // holds the same clause in lower case without punctuation. The separator is a comma, so
  // sentence_break stays false.
  const auto split = split_question_clause(
      "  We talked about several options, and which one do you think would work best for us next year?  ");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->question, "Which one do you think would work best for us next year?");
  EXPECT_EQ(split->lead_in, "We talked about several options");
  EXPECT_FALSE(split->sentence_break);
  EXPECT_EQ(split->words, (Strings{"which", "one", "do", "you", "think", "would", "work", "best", "for", "us", "next", "year"}));

  const auto dot = split_question_clause("We moved the billing service last year. So how does it handle refunds now?");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->question, "How does it handle refunds now?");
  EXPECT_EQ(dot->lead_in, "We moved the billing service last year");
  // Callers depend on this flag: the topic carry and topic shift tests below expect nothing when
  // the clause follows a comma.
  EXPECT_TRUE(dot->sentence_break);
  // The rightmost separator is the comma after the fillers.
  const auto comma = split_question_clause("We moved the billing service last year. So, um, how does it handle refunds?");
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->question, "How does it handle refunds?");
  EXPECT_FALSE(comma->sentence_break);

  struct Case {
    const char* text;
    std::optional<std::string> question;
  };
  // No value means the text is not split. Besides the limit of 12 words in the whole text, the
  // clause must begin with a question opener once fillers such as "Okay and" are gone. A
  // preposition counts as an opener only with a wh-word after it, so "By when" passes and "For the
  // record" does not. In the last case "¿" is the first character, so "what" keeps its small
  // letter.
  const Case cases[] = {
      {"one two three four five six seven. eight nine ten what is it?", std::nullopt},
      {"We moved billing last year. So how does it handle refunds?", std::nullopt},  // 11 words
      {"We moved the billing last year. So how does it handle refunds?", "How does it handle refunds?"},  // 12
      {"one two three four five six seven eight. what is it then now", std::nullopt},   // no final "?"
      // The rightmost qualifying separator wins.
      {"alpha beta gamma, how do we start. Okay and what do we do after that?", "What do we do after that?"},
      {"We shipped the new release to everyone last month. In which region did it fail first?",
       "In which region did it fail first?"},
      {"We shipped the new release to everyone last month. For what reason did it fail first?",
       "For what reason did it fail first?"},
      {"We shipped the new release to everyone last month. By when did it fail first?", "By when did it fail first?"},
      {"We shipped the new release to everyone last month. Of whom did it ask first?", "Of whom did it ask first?"},
      {"We shipped the new release to everyone last month. For the record did it fail?", std::nullopt},
      // The accepted clause has 3 words: nothing, even though an earlier one would do.
      {"We talked about what is the plan for the team today, so what is it?", std::nullopt},
      // Two questions in one clause.
      {"one two three four five six. What is it, maybe why is it? really?", std::nullopt},
      {"one two three four five six. What is it maybe why is it? really?", "What is it maybe why is it? really?"},
      {"alpha beta gamma delta epsilon zeta eta theta iota: ärger is what you mean?", std::nullopt},
      {"alpha beta gamma delta epsilon zeta eta theta! ¿what is the plan for us?", "¿what is the plan for us?"},
  };
  for (const Case& c : cases) {
    const auto got = split_question_clause(c.text);
    // Reducing the result to an optional question lets one comparison cover both a missing split
    // and a wrong one.
    EXPECT_EQ(got ? std::optional(got->question) : std::nullopt, c.question) << c.text;
  }
}

TEST(LivePipeline, CapitalisedTerms) {
  // "We" has a capital too, but it opens the sentence and is not taken as a name.
  EXPECT_EQ(capitalised_terms("We migrated Falcon to the new Oslo region last quarter"), (Strings{"Falcon", "Oslo"}));
  EXPECT_EQ(capitalised_terms("Falcon and I'm sure I've seen Falcon's Oslo. Berlin too: Paris, and \"Rome\""),
            (Strings{"Falcon", "Oslo", "Rome"}));
  // The capital may lie outside ASCII.
  EXPECT_EQ(capitalised_terms("we like Élan"), (Strings{"Élan"}));
}

TEST(LivePipeline, StripLeadIn) {
  const std::string clause = "What does the team usually want from the weekly demo session?";
  // The lead-in may go only when nothing is lost with it. A number (2023) or a name (Dana) in it
  // blocks the cut, and so does a clause that leans on it through "it" and "them".
  EXPECT_EQ(strip_lead_in("So we talked with the whole group yesterday. " + clause), clause);
  EXPECT_EQ(strip_lead_in("In 2023 we talked with the whole group yesterday. " + clause), std::nullopt);
  EXPECT_EQ(strip_lead_in("So we talked with Dana and the group yesterday. " + clause), std::nullopt);
  EXPECT_EQ(strip_lead_in("So we talked with the whole group yesterday. How does it usually go for them?"),
            std::nullopt);
  // Too short to be split, so there is no lead-in to remove.
  EXPECT_EQ(strip_lead_in("short one?"), std::nullopt);
}

TEST(LivePipeline, CarryTopic) {
  // The pair holds the clause as spoken and the clause with its pronoun filled in. All names from
  // the lead-in are joined with spaces, so "it" becomes "Falcon Oslo".
  EXPECT_EQ(carry_topic("We migrated Falcon to the new Oslo region last quarter. How does it handle duplicate leads now?"),
            (Pair{"How does it handle duplicate leads now?", "How does Falcon Oslo handle duplicate leads now?"}));
  // Both pronouns are replaced, each in its own form: "their" becomes "Falcon's" inside its
  // brackets and "they" becomes "Falcon".
  EXPECT_EQ(carry_topic("We gave Falcon to the new team over in the spring. What are (their) plans and when did they start?"),
            (Pair{"What are (their) plans and when did they start?",
                  "What are (Falcon's) plans and when did Falcon start?"}));
  // A comma separator, no pronoun, a digit or no name in the lead-in: nothing.
  EXPECT_EQ(carry_topic("We migrated Falcon to the new Oslo region last quarter, so how does it handle leads now?"),
            std::nullopt);
  EXPECT_EQ(carry_topic("We migrated Falcon to the new Oslo region last quarter. How does the region handle leads?"),
            std::nullopt);
  EXPECT_EQ(carry_topic("We migrated Falcon to the new Oslo region in 2023. How does it handle duplicate leads?"),
            std::nullopt);
  EXPECT_EQ(carry_topic("we migrated the service to the new region last quarter. How does it handle duplicate leads?"),
            std::nullopt);
}

TEST(LivePipeline, DetectTopicShift) {
  struct Case {
    const char* lead;
    std::optional<std::string> topic;
  };
  // The question has no separator inside, so the split falls at the mark that ends each lead. Its
  // 11 words plus those of the lead reach the minimum of 12.
  const std::string q = "How much would it cost for a team of ten people?";
  // Only the last sentence of the lead is read. Lead fillers are stripped first, and as the list
  // has "now, " but not "now ", the opener in "so and now moving to billing" is not reached.
  // Trailing fillers such as "for a second" are cut, as is punctuation inside the topic. Nothing
  // is returned when only words like "it" or "the next part" remain, or when the topic is longer
  // than eight words.
  const Case cases[] = {
      {"Okay, so moving on to the pricing model for a second.", "the pricing model"},
      {"We covered hiring already. Okay, so, and moving to billing.", "billing"},
      {"so and now moving to billing.", std::nullopt},
      {"Moving on to it for a minute.", std::nullopt},
      {"moving on to the next part.", std::nullopt},
      {"Let's talk about one two three four five six seven eight nine.", std::nullopt},
      {"Let's talk about one two three four five six seven eight.", "one two three four five six seven eight"},
      {"Now turning to the EU, rollout; now.", "the EU rollout"},
      {"A quick question about Berlin!", "Berlin"},
      {"— Moving to billing.", "billing"},
      {"We covered hiring already, moving to billing.", std::nullopt},  // the last sentence opens otherwise
  };
  for (const Case& c : cases) {
    const auto got = detect_topic_shift(std::string(c.lead) + " " + q);
    EXPECT_EQ(got ? std::optional(got->second) : std::nullopt, c.topic) << c.lead;
    // The question must come back unchanged beside the topic.
    if (got) {
      EXPECT_EQ(got->first, q);
    }
  }
  // After a comma there is no sentence break: nothing.
  EXPECT_EQ(detect_topic_shift("Okay, so moving on to the pricing model for a second, how much would it cost for us?"),
            std::nullopt);
}

TEST(LivePipeline, TopicKeepsItsSpokenSpellingWhenLowerCasingChangesLength) {
  // "İ" lower-cases to three bytes, the Kelvin sign to one: the topic must still start right
  // after the opener in the spoken text.
  const std::string q = " How much would it cost for a team of ten people?";
  struct Case {
    std::string lead;
    std::string topic;
  };
  // An offset found in the lower-cased copy does not fit the spoken text. In the fourth case the
  // opener starts at byte 6 of the copy but at byte 8 of the original, because the Kelvin sign
  // takes three bytes there. Using the copy's end of the opener, 16, instead of 18 would give "o
  // billing".
  const Case cases[] = {
      {"Okay, moving to İzmir and İstanbul offices.", "İzmir and İstanbul offices"},
      {"Okay, moving to the \u212A team.", "the \u212A team"},
      {"So moving to \u212Aelvin and İzmir labs.", "\u212Aelvin and İzmir labs"},
      // The Kelvin sign before the opener: the lower-cased copy is shorter there.
      {"O\u212Aay, moving to billing.", "billing"},
      {"O\u212Aay, so moving to the \u212A team.", "the \u212A team"},
  };
  for (const Case& c : cases) {
    const auto got = detect_topic_shift(c.lead + q);
    // Stops the test here, since the next line reads the value.
    ASSERT_TRUE(got) << c.lead;
    EXPECT_EQ(got->second, c.topic);
    // A cut at a wrong byte could also land inside a multi-byte character.
    EXPECT_TRUE(unicode::is_valid_utf8(got->second));
  }
}

TEST(LivePipeline, ContentWordsAndSelfContained) {
  // Quotes are stripped, a hyphen separates two words, and contractions such as "We've" and "it's"
  // are dropped along with the stop words. Accented letters stay part of their word.
  EXPECT_EQ(content_words("We've moved 'Falcon' into the Oslo régions; it's über-fast, okay"),
            (Strings{"moved", "falcon", "oslo", "régions", "über", "fast"}));
  const std::string_view spoken =
      "We moved Falcon to the new region. How does the pipeline handle refunds now?";
  const std::string_view clause = "How does the pipeline handle refunds now?";
  const std::vector<std::string_view> none;
  // With no mentions to tie the clause to its lead-in, the clause stands alone.
  EXPECT_TRUE(is_self_contained(spoken, clause, none));
  const std::vector<std::string_view> mentions = {"Falcon handles refunds in the pipeline."};
  // Falcon, a word found only in the lead-in, appears in this mention beside the clause's
  // "refunds" and "pipeline", so dropping the lead-in would lose a link. The next mention has the
  // clause's words but none from the lead-in.
  EXPECT_FALSE(is_self_contained(spoken, clause, mentions));
  const std::vector<std::string_view> unrelated = {"Refunds are handled by the pipeline."};
  EXPECT_TRUE(is_self_contained(spoken, clause, unrelated));
  // A lead-in word under 4 characters never counts.
  const std::vector<std::string_view> short_word = {"new pipeline"};
  EXPECT_TRUE(is_self_contained(spoken, clause, short_word));
}

TEST(LivePipeline, SplitTrailingPunctuation) {
  EXPECT_EQ(split_trailing_punctuation("Team?!"), (Pair{"team", "?!"}));
  // Only the end is split off; an opening bracket stays with the word.
  EXPECT_EQ(split_trailing_punctuation("(this"), (Pair{"(this", ""}));
  EXPECT_EQ(split_trailing_punctuation("?"), (Pair{"", "?"}));
}

TEST(LivePipeline, ComposeContextQuery) {
  struct Case {
    const char* clause;
    const char* topic;
    std::optional<std::string> query;
  };
  // The demonstrative and its noun give way to the topic. A noun the topic already ends with is
  // not repeated, even in the plural, and a possessive ending is kept; another noun stays, as in
  // "the Pro tier plan". Only the first match is replaced, and double spaces survive. There is no
  // query for a bare "this", a vague noun like "thing", a clause as short as "Of those?" or a
  // blank topic.
  const Case cases[] = {
      {"How big is that team?", "the platform team", "How big is the platform team?"},
      {"What is that team's budget?", "the platform team", "What is the platform team's budget?"},
      {"How many are in those teams?", "the platform team", "How many are in the platform team?"},
      {"Which one of those?", "the Pro tier", "Which one of the Pro tier?"},
      {"Which one is this?", "the Pro tier", std::nullopt},
      {"Of those?", "the Pro tier", std::nullopt},
      {"What does this plan cost per month for a small team?", "the Pro tier",
       "What does the Pro tier plan cost per month for a small team?"},
      {"is this, or that plan  cheaper?", "the Pro tier", "is this, or the Pro tier plan  cheaper?"},
      {"Does this thing work?", "the Pro tier", std::nullopt},
      {"Is that team  bigger than this team?", "the platform team", "Is the platform team  bigger than this team?"},
      {"How does it work?", "the Pro tier", std::nullopt},
      {"How big is that team?", "   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_context_query(c.clause, c.topic), c.query) << c.clause;
}

TEST(LivePipeline, BuildSearchQuery) {
  const std::string spoken =
      "Okay, so moving on to the Pro tier for a second. What does this plan cost per month for a small team?";
  const std::string clause = "What does this plan cost per month for a small team?";
  // The lead-in is what precedes the clause in the spoken text, and it is cut from the query.
  EXPECT_EQ(build_search_query(spoken, spoken, clause), clause);
  // Text that stands before the spoken words in the query is kept.
  EXPECT_EQ(build_search_query("In the context of X, " + spoken, spoken, clause), "In the context of X, " + clause);
  // A query that does not contain the spoken text is returned as it is.
  EXPECT_EQ(build_search_query("unrelated text", spoken, clause), "unrelated text");
  // A clause longer than the spoken text cannot be its ending, so nothing is cut.
  EXPECT_EQ(build_search_query("short", "short", "a much longer clause than the text"), "short");
  EXPECT_EQ(build_search_query(spoken, clause, clause), spoken);  // no lead-in
  // A cut inside a character gives no lead-in.
  EXPECT_EQ(build_search_query("aé b", "aé b", "\xA9 b"), "aé b");
}

}  // namespace
}  // namespace velmorrith::live_pipeline
