/*
 * Exercises the joiner that puts back together utterances which speech recognition cut in two.
 * join_fragments takes a final text with its source and instant and returns what to dispatch now.
 * Between calls the joiner keeps two kinds of slot per source: a pending comparison question,
 * withheld until its options arrive, and a recent unfinished utterance, already dispatched but
 * open to continuation. flush_due releases pending questions that waited too long. The last test
 * runs all of this in a simulated tick loop, with question splitting behind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/turn/fragment_join_lists.hpp"
#include "turn_list_checks.hpp"
#include "velmorrith/core-algo/policy/turn/fragment_join.hpp"
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::fragment_join {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Counts from the zero instant and never reads a clock, so window limits can be tested to the
// millisecond.
Instant at_ms(long ms) { return Instant{} + std::chrono::milliseconds(ms); }

TEST(FragmentJoin, WordLists) {
  using turn_policy::testing::expect_word_list;
  expect_word_list(lists::kConnectors, 5, "connectors");
  expect_word_list(lists::kComparisonWords, 14, "comparison words");
  expect_word_list(lists::kAlternativeMarkers, 5, "alternative markers");
}

// A free-standing "&" is kept as a word because it can connect two options, and "r&d" stays whole.
// Brackets and edge punctuation go, and lowercasing reaches beyond ASCII.
TEST(FragmentJoin, FragmentWords) {
  EXPECT_EQ(fragment_words("  Postgres & MySQL, (vs)  R&D?! ... "),
            (Strings{"postgres", "&", "mysql", "vs", "r&d"}));
  EXPECT_EQ(fragment_words("What's ÜBER-cool?"), (Strings{"what's", "über-cool"}));
  EXPECT_TRUE(fragment_words(" ?! ").empty());
}

// Without "vs" or "versus" at the end of the held question, the fragment must open with a
// connector, which is why a bare "MySQL." is refused. A misheard "an" is written back as "and",
// and the joined text ends in one question mark whatever the parts ended in. The limit is six
// words: "and one two three four five" joins, and one more word does not.
TEST(FragmentJoin, JoinPair) {
  struct Case {
    std::string_view held, fragment;
    // No value means the pair must not be joined.
    std::optional<std::string_view> joined;
  };
  const Case cases[] = {
      {"What's the difference between Postgres?", "and MySQL.", "What's the difference between Postgres and MySQL?"},
      {"What's the difference between Postgres?", "an MySQL", "What's the difference between Postgres and MySQL?"},
      {"What's the difference between Postgres?", "MySQL.", std::nullopt},
      {"Should we pick Postgres vs?", "MySQL.", "Should we pick Postgres vs MySQL?"},
      {"Should we pick Postgres versus ? ", "  MySQL   or   Redis!", "Should we pick Postgres versus MySQL or Redis?"},
      {"Which is better, Kafka??", "Or, RabbitMQ?", "Which is better, Kafka or RabbitMQ?"},
      {"Compare Kafka vs?", "...", std::nullopt},
      {"Compare Kafka?", "and", "Compare Kafka and?"},
      {"Compare Kafka?", "", std::nullopt},
      {"Compare Kafka?", "and one two three four five", "Compare Kafka and one two three four five?"},
      {"Compare Kafka?", "and one two three four five six", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " + " + std::string(c.fragment));
    auto joined = join_pair(c.held, c.fragment);
    // This must be an ASSERT: if the two disagreed, the block below could dereference an empty
    // expectation.
    ASSERT_EQ(joined.has_value(), c.joined.has_value());
    if (joined) {
      EXPECT_EQ(*joined, *c.joined);
    }
  }
}

// A question waits for options if it ends in "vs" or "versus", or if "between" follows a
// comparison word and has one to four words after it with no second option among them. So "differ
// between one two three four?" waits, while five words, or none, do not.
TEST(FragmentJoin, AwaitsOptions) {
  const std::pair<std::string_view, bool> cases[] = {
      {"What's the difference between Postgres?", true},
      {"What's the difference between Postgres and MySQL?", false},
      {"Postgres vs?", true},
      {"Postgres versus ?  ", true},
      {"What's the difference between Postgres", false},     // no question mark
      {"Between Postgres?", false},                          // "between" is the first word
      {"What is between Postgres?", false},                  // no comparison word before it
      {"How do they differ between one two three four?", true},
      {"How do they differ between one two three four five?", false},
      {"How do they differ between?", false},
      {"Is it better between Postgres & MySQL?", false},
      {"?", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(awaits_options(text), expected) << text;
}

TEST(FragmentJoin, PendingQuestionJoinsAtExactlyTheWindow) {
  FragmentJoiner joiner;
  EXPECT_TRUE(join_fragments(joiner, AudioSource::Loopback, "What's the difference between Postgres?", at_ms(0)).empty());
  // The flush at exactly 4000 ms must release nothing, since the loop flushes before it handles
  // finals and would otherwise take the question away from a fragment arriving at that same
  // instant.
  EXPECT_TRUE(flush_due(joiner, at_ms(4000)).empty());
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "and MySQL.", at_ms(4000)),
            (Strings{"What's the difference between Postgres and MySQL?"}));
  // Index 1 is the loopback slot and index 0 the microphone's. Joining has to empty it, or a later
  // flush would dispatch the question again.
  EXPECT_FALSE(joiner.pending[1].has_value());
}

TEST(FragmentJoin, PendingQuestionIsReleasedJustAfterTheWindow) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Loopback, "What's the difference between Postgres?", at_ms(0));
  // One millisecond past the window, join_fragments itself releases the old question, without any
  // flush, and puts it ahead of the new text.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "and MySQL.", at_ms(4001)),
            (Strings{"What's the difference between Postgres?", "and MySQL."}));
}

// Each pending question ages from its own arrival. At 4001 the microphone's is 4001 ms old and is
// released, while the loopback one is only 3001 ms old and stays.
TEST(FragmentJoin, FlushReleasesOnlyStrictlyOlderPendingQuestions) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Mic, "Should we pick Postgres vs?", at_ms(0));
  join_fragments(joiner, AudioSource::Loopback, "Which would you choose between Kafka?", at_ms(1000));
  EXPECT_TRUE(flush_due(joiner, at_ms(4000)).empty());
  EXPECT_EQ(flush_due(joiner, at_ms(4001)),
            (std::vector<SourcedText>{{AudioSource::Mic, "Should we pick Postgres vs?"}}));
  // The loopback question is now 3500 ms old, and the microphone's was already handed out and must
  // not return.
  EXPECT_TRUE(flush_due(joiner, at_ms(4500)).empty());
  EXPECT_EQ(flush_due(joiner, at_ms(9000)),
            (std::vector<SourcedText>{{AudioSource::Loopback, "Which would you choose between Kafka?"}}));
  EXPECT_TRUE(flush_due(joiner, at_ms(20000)).empty());
}

// An unfinished utterance was dispatched when it arrived, so flushing it would send it twice. It
// stays in its slot even when it is too old to be continued.
TEST(FragmentJoin, FlushLeavesRecentSlotsAlone) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Mic, "I was looking at the", at_ms(0));
  EXPECT_TRUE(flush_due(joiner, at_ms(10000)).empty());
  EXPECT_TRUE(joiner.recent[0].has_value());
}

TEST(FragmentJoin, OtherSourceNeverJoinsOrContinues) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Loopback, "What's the difference between Postgres?", at_ms(0));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "and MySQL.", at_ms(500)), (Strings{"and MySQL."}));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "I was looking at the", at_ms(600)),
            (Strings{"I was looking at the"}));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "dashboard", at_ms(700)),
            (Strings{"What's the difference between Postgres?", "dashboard."}));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "dashboard", at_ms(800)),
            (Strings{"I was looking at the dashboard."}));
}

TEST(FragmentJoin, SevenWordFragmentIsNeverAppended) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Loopback, "Should we pick Postgres vs?", at_ms(0));
  // Counting "and", the fragment has seven words, one over the limit, so the connector doesn't
  // help and both texts come out separately.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "and one two three four five six", at_ms(100)),
            (Strings{"Should we pick Postgres vs?", "and one two three four five six."}));
}

TEST(FragmentJoin, LongFinalAfterPendingGivesBothInOrder) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Loopback, "What's the difference between Postgres?", at_ms(0));
  // The older question has to come first, so that the dispatch order follows the order of speech.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "Actually, let me ask about the deployment instead.", at_ms(1000)),
            (Strings{"What's the difference between Postgres?", "Actually, let me ask about the deployment instead."}));
}

TEST(FragmentJoin, UnfinishedUtteranceIsDispatchedAndContinued) {
  FragmentJoiner joiner;
  // The unfinished text goes out untouched, trailing spaces included. The continuation then
  // returns the whole sentence with a single space at the seam, so the receiver sees the opening
  // words twice. Exactly 5000 ms still counts as in time.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "So the problem is   ", at_ms(0)), (Strings{"So the problem is   "}));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "  the cache warms too slowly", at_ms(5000)),
            (Strings{"So the problem is the cache warms too slowly."}));
  // The continuation is not kept again.
  EXPECT_FALSE(joiner.recent[0].has_value());
}

TEST(FragmentJoin, ContinuationKeepsACompleteEnding) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Mic, "Can you walk me through the", at_ms(0));
  // A continuation that already ends in a question mark gets no extra period.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "deployment?", at_ms(2000)),
            (Strings{"Can you walk me through the deployment?"}));
}

// A backchannel while the speaker's words are unfinished continues nothing: it passes as it is,
// and the unfinished words still take their real continuation.
TEST(FragmentJoin, ABackchannelIsNoContinuation) {
  for (const char* ack : {"Uh-huh.", "Mm-hmm", "Okay.", "yeah"}) {
    SCOPED_TRACE(ack);
    FragmentJoiner joiner;
    join_fragments(joiner, AudioSource::Loopback, "What is the deadline for", at_ms(0));
    // The acknowledgement comes back exactly as spoken, so "yeah" gains no period, though other
    // short finals such as "dashboard" do.
    EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, ack, at_ms(1000)), (Strings{ack}));
    EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "the second phase?", at_ms(2000)),
              (Strings{"What is the deadline for the second phase?"}));
  }
  // Asked, or with more words, it may be the continuation.
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Loopback, "Should we turn left or", at_ms(0));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "right?", at_ms(1000)),
            (Strings{"Should we turn left or right?"}));
  // The joiner is reused here: the finished "left or right?" must leave nothing behind that could
  // attach to this new utterance.
  join_fragments(joiner, AudioSource::Loopback, "What is the deadline for", at_ms(2000));
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "okay the report", at_ms(3000)),
            (Strings{"What is the deadline for okay the report."}));
}

TEST(FragmentJoin, StaleRecentUtteranceIsDropped) {
  FragmentJoiner joiner;
  join_fragments(joiner, AudioSource::Mic, "I was looking at the", at_ms(0));
  // At 5001 ms the continuation window has closed. Only the new text is returned, because the old
  // one was already dispatched at 0; a pending question, by contrast, would still have to be
  // released.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Mic, "dashboard", at_ms(5001)), (Strings{"dashboard."}));
}

TEST(FragmentJoin, TrailingClauseIsFinishedWithAPeriod) {
  FragmentJoiner joiner;
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "tell me about the project  ", at_ms(0)),
            (Strings{"tell me about the project."}));
  // A complete clause must not be kept as recent, or the next final from this source would be
  // glued to it.
  EXPECT_FALSE(joiner.recent[1].has_value());
}

TEST(FragmentJoin, ContinuationCanCompleteAComparison) {
  FragmentJoiner joiner;
  // The unfinished utterance is dispatched at once; its continuation turns it into a comparison
  // question that waits for its options, which then arrive.
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "What's the difference between", at_ms(0)),
            (Strings{"What's the difference between"}));
  // The empty result shows the text moving from one slot kind to the other: the recent utterance
  // plus "Postgres?" now forms a question that lacks its second option, so it is withheld.
  EXPECT_TRUE(join_fragments(joiner, AudioSource::Loopback, "Postgres?", at_ms(1000)).empty());
  EXPECT_EQ(join_fragments(joiner, AudioSource::Loopback, "and MySQL", at_ms(2000)),
            (Strings{"What's the difference between Postgres and MySQL?"}));
}

TEST(FragmentJoin, MalformedTextIsRepairedBeforeItIsKept) {
  FragmentJoiner joiner;
  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte, so the string is
  // malformed.
  const std::string bad = "I was looking at the \xC3";
  auto out = join_fragments(joiner, AudioSource::Mic, bad, at_ms(0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(unicode::is_valid_utf8(out[0]));
  ASSERT_TRUE(joiner.recent[0].has_value());
  // The stored copy is checked as well as the returned one, since a later continuation would be
  // built from it.
  EXPECT_TRUE(unicode::is_valid_utf8(joiner.recent[0]->text));
}

// The transcript pump: every 50 ms tick it first releases due pending questions (dispatched
// unsplit), then handles the finals that arrived since the previous tick, with the tick's
// instant as "now"; each returned utterance is split into its questions.
struct Final {
  // The arrival time. run_pump walks the finals with one forward cursor, so they have to be listed
  // in ascending time.
  long at_ms;
  AudioSource source;
  std::string_view text;
};
struct Dispatch {
  // The tick at which the text was sent, which can be later than the arrival: a final from 44001
  // is handled at 44050.
  long at_ms;
  AudioSource source;
  // Owns its text, because the strings come from temporary results that are gone after the tick.
  std::string text;
  // Lets the final assertion compare whole vectors, so order, tick, source and text must all
  // match.
  bool operator==(const Dispatch&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print a readable
// dispatch when the comparison fails.
void PrintTo(const Dispatch& d, std::ostream* os) {
  *os << d.at_ms << " " << turn_policy::wire_value(d.source) << " \"" << d.text << "\"";
}

std::vector<Dispatch> run_pump(const std::vector<Final>& finals, long until_ms) {
  FragmentJoiner joiner;
  std::vector<Dispatch> out;
  std::size_t next = 0;
  for (long tick = 0; tick <= until_ms; tick += 50) {
    const Instant now = at_ms(tick);
    // Releasing comes before the finals of the same tick, so an overdue question goes out ahead of
    // a late fragment. Its text skips split_questions.
    for (auto& [source, text] : flush_due(joiner, now)) out.push_back({tick, source, std::move(text)});
    // The cursor lives outside the tick loop, so a final is handled once, at the first tick not
    // earlier than its arrival. Its age is then judged by the tick: "and RabbitMQ." from 44001
    // counts as 4050 ms after the question.
    for (; next < finals.size() && finals[next].at_ms <= tick; ++next) {
      for (const std::string& utterance : join_fragments(joiner, finals[next].source, finals[next].text, now)) {
        for (std::string& q : split_questions::split_questions(utterance)) {
          out.push_back({tick, finals[next].source, std::move(q)});
        }
      }
    }
  }
  return out;
}

TEST(FragmentJoin, ScriptedFeedDispatchSequence) {
  const auto M = AudioSource::Mic;
  const auto L = AudioSource::Loopback;
  const std::vector<Final> finals = {
      {0, L, "What's the difference between Postgres?"},
      {1000, M, "and MySQL."},  // the other source: handled alone
      {4000, L, "and MySQL."},  // exactly 4.0 s later: joined
      {10000, L, "Should we pick Postgres vs?"},
      {20000, M, "So the problem is"},
      {24950, M, "the cache warms too slowly"},  // 4.95 s: continued
      {30000, L, "I was looking at the"},
      {35050, L, "dashboard yesterday."},  // 5.05 s: not continued
      {40000, L, "What's the difference between Kafka?"},
      {44001, L, "and RabbitMQ."},  // handled at the 44.05 s tick, after the release
      {50000, L, "So what is the budget? And how does it scale?"},
      {60000, M, "Should we choose Redis vs?"},
      {61000, L, "Memcached."},  // does not complete the microphone's question
      {70000, M, "I was thinking about the"},
      {75000, M, "migration plan"},  // exactly 5.0 s: continued
  };
  // A release needs an age strictly above 4000 ms, so the question from 10000 is still held at
  // tick 14000 and leaves at 14050. The same step gives 64050 for the one from 60000. The budget
  // utterance yields two entries at one tick because splitting happens after joining.
  const std::vector<Dispatch> expected = {
      {1000, M, "and MySQL."},
      {4000, L, "What's the difference between Postgres and MySQL?"},
      {14050, L, "Should we pick Postgres vs?"},
      {20000, M, "So the problem is"},
      {24950, M, "So the problem is the cache warms too slowly."},
      {30000, L, "I was looking at the"},
      {35050, L, "dashboard yesterday."},
      {44050, L, "What's the difference between Kafka?"},
      {44050, L, "and RabbitMQ."},
      {50000, L, "So what is the budget?"},
      {50000, L, "And how does it scale?"},
      {61000, L, "Memcached."},
      {64050, M, "Should we choose Redis vs?"},
      {70000, M, "I was thinking about the"},
      {75000, M, "I was thinking about the migration plan."},
  };
  // Running to 80000 leaves 5 seconds after the last final, longer than the pending window, so a
  // question wrongly held at the end would surface as an extra dispatch.
  EXPECT_EQ(run_pump(finals, 80000), expected);
}

}  // namespace
}  // namespace velmorrith::fragment_join
