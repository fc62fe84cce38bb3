/*
 * Tests the cues that mark an utterance as a statement even though it starts or reads like a
 * question. One group covers openers such as "What we did was", the other covers speakers telling
 * of their own work. Both helpers below normalise the raw phrase first, because the tested
 * functions work on normalised words.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/statement_cues_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/detection_words.hpp"
#include "velmorrith/core-algo/policy/turn/statement_cues.hpp"

namespace velmorrith::detection {
namespace {

bool opener(std::string_view text) { return is_statement_opener(word_list(normalize_utterance(text))); }

// The normalised text is kept in a local because the tested function needs it twice: as a string
// and as the words cut from that same string.
bool narration(std::string_view text) {
  const std::string n = normalize_utterance(text);
  return is_first_person_narration(n, word_list(n));
}

TEST(StatementCues, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kStatementFillers, 34, "statement fillers");
  expect_word_list(lists::kSubjectAndModalWords, 28, "subject and modal words");
  expect_word_list(lists::kNarrationSecondPerson, 7, "narration second-person words");
}

// "What we did was migrate the data" is a statement, but in "What we did if it was" the "was"
// comes only after "if" and no longer counts.
TEST(StatementCues, StatementOpener) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Is", true},
      {"So, would?", true},
      {"Is also important", true},
      {"Could have been faster", true},
      {"Could you explain it", false},
      {"What we did was migrate the data", true},
      {"What I think is the best approach", false},
      {"What is the best approach", false},
      {"What he is doing", true},
      {"What he is it", false},
      {"What we did if it was", false},
      {"Which is faster than Redis", true},
      {"Which is faster than Redis or Memcached", false},
      {"How do I put it", true},
      {"Who knows", true},
      {"Let's say that", true},
      {"Let's say that again", false},
      {"Where there's smoke", true},
      {"Um, um, is is", true},
      {"Okay so", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(opener(text), expected) << text;
}

TEST(StatementCues, FirstPersonNarration) {
  const std::pair<std::string_view, bool> cases[] = {
      {"I built the ingestion service last year", true},
      {"I built the service, explain the design", false},
      {"I wonder what you used", false},
      {"He asked me what we used", true},
      {"He told me what we used", false},
      {"The question we discussed was latency", true},
      {"The question we had is open", false},
      {"In my last role we sharded by tenant", true},
      {"I will explain the design", true},
      {"We use Kafka, explain why", false},
      {"Since we moved to Kafka, latency dropped", true},
      {"When our team migrated the cluster it broke", true},
      {"What I used was a queue", true},
      {"So yeah, we describe it there", true},
      {"So yeah, describe it there", false},
      {"The build is green", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(narration(text), expected) << text;
}

TEST(StatementCues, Helpers) {
  const std::vector<std::string> words = {"we", "did", "it", "if", "or"};
  // The cut falls at the first "if" or "or", which leaves "we did it".
  EXPECT_EQ(clause_before_if_or(words).size(), 3u);
  EXPECT_TRUE(mentions_asking(std::vector<std::string>{"they", "ask", "is"}));
  // The same kind of words as above, but "ask" now follows "is", so the order decides.
  EXPECT_FALSE(mentions_asking(std::vector<std::string>{"it", "is", "ask"}));
  EXPECT_TRUE(has_was_or_were(std::vector<std::string>{"they", "were"}));
}

}  // namespace
}  // namespace velmorrith::detection
