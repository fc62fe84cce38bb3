// The question history and the two decisions made against it, driven by scripted conversations.

#include <gtest/gtest.h>

#include <algorithm>

#include "turn_history_fixture.hpp"
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"

namespace velmorrith::turn_policy {
namespace {

using testing::basis;
using testing::Conversation;
using testing::near;
using testing::reason;
using testing::triggered;

constexpr auto kLoop = AudioSource::Loopback;
constexpr auto kMic = AudioSource::Mic;

// ---- the history itself

TEST(QuestionHistory, CapacitiesEvictTheOldest) {
  QuestionHistory h;
  for (int i = 0; i < 257; ++i) h.record_question(kLoop, basis(0), "q" + std::to_string(i), "id" + std::to_string(i), Instant{});
  auto asked = h.asked_questions();
  ASSERT_EQ(asked.size(), 256u);
  EXPECT_EQ(asked.front().id, "id1");
  EXPECT_EQ(asked.back().id, "id256");
  for (int i = 0; i < 129; ++i) h.record_turn("t", "turn" + std::to_string(i), kLoop);
  auto turns = h.turn_log();
  ASSERT_EQ(turns.size(), 128u);
  EXPECT_EQ(turns.front().turn_id, "turn1");
  EXPECT_EQ(turns.back().question_id, "id256");
}

TEST(QuestionHistory, ContrastReadingsFollowEviction) {
  // Every "read" entry is contrasted with a "write" question; once a rephrased "write" entry
  // evicts the oldest, the reading kept for each entry must still be its own.
  Conversation c;
  for (int i = 0; i < 256; ++i) {
    c.history.record_question(kLoop, basis(0), "How do we read the config?", "r" + std::to_string(i), c.at(0));
  }
  // Within the cooldown: nothing is recorded, but every entry's reading is made.
  EXPECT_EQ(reason(c.ask("How do we write the config?", basis(0), 1)), SuppressReason::Cooldown);
  c.history.record_question(kLoop, basis(0), "How can we write the config?", "write", c.at(200));
  c.history.record_question(kLoop, basis(1), "Where are the logs?", "logs", c.at(200));
  auto d = c.ask("How do we write the config?", basis(0), 300);
  ASSERT_EQ(reason(d), SuppressReason::Duplicate);
  EXPECT_EQ(std::get<Suppressed>(d).duplicate_of, "write");
}

TEST(QuestionHistory, TurnsCarryTheNewestQuestionsKeys) {
  QuestionHistory h;
  h.record_turn("hello", "t1", kMic);
  h.record_question(kLoop, basis(0), "What is Kafka?", "q1", Instant{});
  h.record_question(kLoop, basis(0), "What is Kafka — for logs?", "q2", Instant{}, {.thread_id = "q1"});
  h.record_turn("What is Kafka — for logs?", "t2", kLoop);
  const auto turns = h.turn_log();
  EXPECT_FALSE(turns[0].question_key.has_value());
  EXPECT_FALSE(turns[0].question_id.has_value());
  EXPECT_EQ(turns[1].question_key, "q1");
  EXPECT_EQ(turns[1].question_id, "q2");
}

TEST(QuestionHistory, SplitGroups) {
  QuestionHistory h;
  const std::vector<std::string> two{"What is Kafka?", "How does it scale?"};
  h.note_utterance(two);
  EXPECT_EQ(h.split_group().group, 1u);
  EXPECT_TRUE(h.split_group_of("What is Kafka?").member);
  EXPECT_FALSE(h.split_group_of("what is kafka?").member);
  EXPECT_FALSE(h.split_group_of("What is  Kafka?").member);
  h.note_utterance(two);
  EXPECT_EQ(h.split_group().group, 2u);
  h.record_question(kLoop, basis(0), "What is Kafka?", "q1", Instant{});
  const std::vector<std::string> one{"What is Kafka?"};
  h.note_utterance(one);
  EXPECT_FALSE(h.split_group().parts.has_value());
  h.record_question(kLoop, basis(0), "What is Kafka?", "q2", Instant{});
  EXPECT_EQ(h.asked_questions()[0].split_group, 2u);
  EXPECT_FALSE(h.asked_questions()[1].split_group.has_value());
  h.note_utterance(two);
  EXPECT_EQ(h.split_group().group, 1u);
}

TEST(QuestionHistory, SimilarityAndBestMatch) {
  EXPECT_DOUBLE_EQ(QuestionHistory::similarity(basis(0), basis(0)), 1.0);
  EXPECT_DOUBLE_EQ(QuestionHistory::similarity(std::vector<float>(384, 0.0f), basis(0)), 0.0);
  // Over the shorter length, with full norms.
  EXPECT_NEAR(QuestionHistory::similarity(std::vector<float>{1, 0, 5}, std::vector<float>{1, 0}), 1.0 / std::sqrt(26.0), 1e-6);

  auto entry = [](std::vector<float> e, std::string text, std::string id) {
    AskedQuestion q;
    q.embedding = std::move(e);
    q.text = std::move(text);
    q.id = std::move(id);
    return q;
  };
  QuestionHistory::Asked asked;
  for (int i = 0; i < 3; ++i) asked.push_back(entry(std::vector<float>(384, 0.0f), "q", "z" + std::to_string(i)));
  auto m = QuestionHistory::best_match(asked, "q", basis(0));
  EXPECT_EQ(m.similarity, 0.0);
  EXPECT_FALSE(m.id.has_value());
  EXPECT_FALSE(QuestionHistory::best_match({}, "q", basis(0)).id.has_value());

  asked.push_back(entry(basis(0), "How do we read the config?", "read"));
  asked.push_back(entry(basis(0), "How do we load the config?", "load"));
  asked.push_back(entry(basis(0), "How do we load the config?", "load-again"));
  // The contrasted entry counts 0; the first of two equal entries wins.
  m = QuestionHistory::best_match(asked, "How do we write the config?", basis(0));
  EXPECT_EQ(m.id, "load");
  EXPECT_EQ(QuestionHistory::relation_candidates(asked, basis(0), "How do we write the config?").size(), 2u);
}

TEST(QuestionHistory, SimilarityOrderIsStableAndTotal) {
  AskedQuestion a, b, c, d, e;
  std::vector<QuestionHistory::Candidate> v{{0.5, &a}, {0.9, &b}, {0.5, &c}, {std::nan(""), &d}, {-std::nan(""), &e}};
  QuestionHistory::similarity_order(v);
  EXPECT_EQ(v[0].entry, &d);  // +NaN sorts above every number
  EXPECT_EQ(v[1].entry, &b);
  EXPECT_EQ(v[2].entry, &a);
  EXPECT_EQ(v[3].entry, &c);
  EXPECT_EQ(v[4].entry, &e);  // -NaN lowest
}

TEST(QuestionHistory, TurnsSinceAndMovingOn) {
  QuestionHistory h;
  EXPECT_FALSE(h.turn_after_moving_on(kMic).has_value());
  h.record_question(kLoop, basis(0), "What is Kafka?", "q1", Instant{});
  h.record_turn("What is Kafka?", "t1", kLoop);
  h.record_turn("It is a log.", "t2", kMic);
  h.record_turn("Okay, next question.", "t3", kLoop);
  // The moving-on turn is the newest: nothing after it.
  EXPECT_FALSE(h.turn_after_moving_on(kLoop).has_value());
  h.record_turn("Sure, go ahead.", "t4", kMic);
  h.record_turn("So the queue.", "t5", kLoop);
  EXPECT_EQ(h.turn_after_moving_on(kLoop), "t4");
  EXPECT_EQ(h.turn_after_moving_on(kMic), "t5");
  EXPECT_TRUE(h.why_links_other_turn("why is the queue slow", kMic));
  EXPECT_FALSE(h.why_links_other_turn("why is the queue slow", kLoop));
  EXPECT_TRUE(h.demonstrative_links_other_turn("what about that log", kLoop));
}

// ---- the trigger decision

TEST(TriggerDecision, NewThenDuplicate) {
  Conversation c;
  const auto first = triggered(c.ask("What is Kafka?", basis(0), 0));
  EXPECT_EQ(first.relation, QuestionRelation::New);
  EXPECT_TRUE(first.related_ids.empty());
  EXPECT_FALSE(first.repeat_of.has_value());
  EXPECT_EQ(first.correlation_id, "id-1");
  EXPECT_EQ(first.normalized_text, "What is Kafka?");
  auto second = c.ask("What is Kafka?", basis(0), 1);
  EXPECT_EQ(reason(second), SuppressReason::Duplicate);
  EXPECT_EQ(std::get<Suppressed>(second).duplicate_of, "id-1");
  EXPECT_EQ(c.history.asked_questions().size(), 1u);
}

TEST(TriggerDecision, LaterRepeatByShape) {
  Conversation live(true);
  triggered(live.ask("What is Kafka?", basis(0), 0));
  // Up to 20 s old the link is not stale.
  EXPECT_EQ(reason(live.ask("What is Kafka?", basis(0), 20)), SuppressReason::Duplicate);
  const auto again = triggered(live.ask("What is Kafka?", basis(0), 30));
  EXPECT_EQ(again.relation, QuestionRelation::Repeat);
  EXPECT_EQ(again.repeat_of, "id-1");
  EXPECT_EQ(again.related_ids, std::vector<std::string>{"id-1"});
  // The first of equal matches stays the link, so later repeats are stale repeats of it.
  EXPECT_EQ(triggered(live.ask("What is Kafka?", basis(0), 35)).repeat_of, "id-1");

  Conversation interview;
  triggered(interview.ask("What is Kafka?", basis(0), 0));
  EXPECT_EQ(reason(interview.ask("What is Kafka?", basis(0), 30)), SuppressReason::Duplicate);
  EXPECT_EQ(reason(interview.ask("What is Kafka?", basis(0), 3600)), SuppressReason::Duplicate);
}

TEST(TriggerDecision, CooldownOnlyInInterviews) {
  Conversation interview;
  triggered(interview.ask("What is Kafka?", basis(0), 0));
  EXPECT_EQ(reason(interview.ask("How do we size the cluster?", basis(1), 1)), SuppressReason::Cooldown);
  EXPECT_EQ(reason(interview.ask("How do we size the cluster?", basis(1), 2.49)), SuppressReason::Cooldown);
  triggered(interview.ask("How do we size the cluster?", basis(1), 2.5));
  Conversation live(true);
  triggered(live.ask("What is Kafka?", basis(0), 0));
  triggered(live.ask("How do we size the cluster?", basis(1), 1));
}

TEST(TriggerDecision, MicrophoneModes) {
  // all: judged like the other party.
  Conversation all(false, MicQuestions::All);
  EXPECT_EQ(triggered(all.ask(kMic, "What is Kafka?", basis(0), 0)).source, kMic);
  // Not an explicit question: never eligible.
  EXPECT_EQ(reason(all.ask(kMic, "The cache is slow.", basis(1), 10)), SuppressReason::SourceNotEligible);
  // Restating words on the microphone are not eligible either.
  EXPECT_EQ(reason(all.ask(kMic, "So you're asking what the limit is?", basis(2), 20)), SuppressReason::SourceNotEligible);

  // clarify_only: without a link never; a linked question falls to the duplicate rule, and
  // triggers only as a stale repeat in the live shape.
  Conversation clarify(false, MicQuestions::ClarifyOnly);
  triggered(clarify.ask(kLoop, "What is Kafka?", basis(0), 0));
  EXPECT_EQ(reason(clarify.ask(kMic, "How do we size the cluster?", basis(1), 10)), SuppressReason::SourceNotEligible);
  EXPECT_EQ(reason(clarify.ask(kMic, "What is Kafka?", basis(0), 30)), SuppressReason::Duplicate);
  EXPECT_EQ(reason(clarify.ask(kMic, "What is Kafka?", basis(0), 90.5)), SuppressReason::SourceNotEligible);
  Conversation clarify_live(true, MicQuestions::ClarifyOnly);
  triggered(clarify_live.ask(kLoop, "What is Kafka?", basis(0), 0));
  EXPECT_EQ(triggered(clarify_live.ask(kMic, "What is Kafka?", basis(0), 90)).relation, QuestionRelation::Repeat);
  EXPECT_EQ(reason(clarify_live.ask(kMic, "What is Kafka?", basis(0), 181)), SuppressReason::SourceNotEligible);

  // off: always.
  Conversation off(false, MicQuestions::Off);
  EXPECT_EQ(reason(off.ask(kMic, "What is Kafka?", basis(0), 0)), SuppressReason::SourceNotEligible);
  triggered(off.ask(kLoop, "What is Kafka?", basis(0), 1));
  EXPECT_EQ(reason(off.ask(kMic, "What is Kafka?", basis(0), 10)), SuppressReason::SourceNotEligible);
}

TEST(TriggerDecision, SplitSiblings) {
  Conversation c;
  const std::vector<std::string> parts{"What is Kafka?", "How does it scale?"};
  c.history.note_utterance(parts);
  triggered(c.ask(parts[0], basis(0), 0));
  const auto second = triggered(c.ask(parts[1], basis(1), 0.5));
  EXPECT_EQ(second.relation, QuestionRelation::New);
  EXPECT_TRUE(second.related_ids.empty());
  // The first still serves as the previous question of the rewrite.
  EXPECT_EQ(second.search_text, "In the context of the previous question \"What is Kafka?\", How does it scale?");
  EXPECT_EQ(c.history.asked_questions()[1].split_group, 1u);

  // The same question alone: a follow-up of the previous key, and within the cooldown.
  Conversation alone(true);
  triggered(alone.ask("What is Kafka?", basis(0), 0));
  const auto follow = triggered(alone.ask("How does it scale?", basis(1), 0.5));
  EXPECT_EQ(follow.relation, QuestionRelation::FollowsUp);
  EXPECT_EQ(follow.related_ids, std::vector<std::string>{"id-1"});
}

TEST(TriggerDecision, RepeatRequestRemainder) {
  for (const auto& [cosine, duplicate] : {std::pair{0.70f, true}, std::pair{0.69f, false}}) {
    SCOPED_TRACE(cosine);
    Conversation c;
    triggered(c.ask("What is the retry policy?", basis(0), 0));
    const std::string request = "Sorry, could you say that again about the retry policy?";
    c.pairs[{"What is the retry policy?", request}] = 1.0;
    auto d = c.ask(request, basis(1), 10, near(0, cosine));
    if (duplicate) {
      EXPECT_EQ(reason(d), SuppressReason::Duplicate);
    } else {
      EXPECT_EQ(triggered(d).relation, QuestionRelation::New);
    }
    EXPECT_EQ(c.pair_calls, 0);
  }
}

TEST(TriggerDecision, PairModelAndSameQuestion) {
  Conversation c;
  triggered(c.ask("How long do backups take?", basis(0), 0));
  triggered(c.ask("Where are logs kept?", basis(1), 10));
  // Similar but below 0.92: the pair model decides among the candidates.
  c.pairs[{"How long do backups take?", "What is the backup duration?"}] = 0.31;
  c.pairs[{"Where are logs kept?", "What is the backup duration?"}] = 0.1;
  std::vector<float> e = near(0, 0.8f);
  e[11] = 0.1f;
  EXPECT_EQ(std::get<Suppressed>(c.ask("What is the backup duration?", e, 20)).duplicate_of, "id-1");
  EXPECT_EQ(c.pair_calls, 2);
  c.pairs[{"How long do backups take?", "What is the backup duration?"}] = 0.29;
  EXPECT_EQ(triggered(c.ask("What is the backup duration?", e, 30)).relation, QuestionRelation::New);
  // The acronym walk needs no pair model.
  Conversation a;
  triggered(a.ask("What is the API rate limit?", basis(0), 0));
  EXPECT_EQ(std::get<Suppressed>(a.ask("What is the application programming interface rate limit?", basis(1), 10)).duplicate_of, "id-1");
}

TEST(TriggerDecision, IncompleteRhetoricalDirected) {
  Conversation c(true);
  EXPECT_EQ(reason(c.ask("What is the", basis(0), 0)), SuppressReason::Incomplete);
  EXPECT_EQ(reason(c.ask("How hard could it be?", basis(1), 1)), SuppressReason::Rhetorical);
  // The models run with fitted weights only: here the placeholder tables stand in for them.
  auto fitted = std::make_shared<detection::TurnModels>();
  std::ranges::copy(detection::rhetorical_weights(), fitted->rhetorical.begin());
  std::ranges::copy(detection::directed_weights(), fitted->directed.begin());
  fitted->rhetorical_bias = detection::rhetorical_bias();
  fitted->directed_bias = detection::directed_bias();
  detection::ScopedTurnModels in_use(fitted);
  // The rhetorical model needs 384 values; the phrases do not.
  std::vector<float> agree(384, 0.0f);
  agree[2] = 5.0f;
  EXPECT_EQ(reason(c.ask("Who cares about the cache size?", agree, 2)), SuppressReason::Rhetorical);
  std::vector<float> wide = agree;
  wide.push_back(0.0f);
  EXPECT_EQ(triggered(c.ask("Who cares about the cache size?", wide, 3)).relation, QuestionRelation::New);
  EXPECT_EQ(reason(c.ask("How hard can it be?", std::vector<float>(385, 0.5f), 4)), SuppressReason::Rhetorical);
  // The directed model: a strong component 1 pushes it past 0.55.
  std::vector<float> personal(384, 0.0f);
  personal[1] = 3.0f;
  EXPECT_EQ(reason(c.ask("What is your biggest weakness?", personal, 5)), SuppressReason::DirectedAtUser);
  EXPECT_EQ(triggered(c.ask("What is your biggest weakness?", basis(5), 6)).relation, QuestionRelation::New);
  // Without fitted weights neither model suppresses; the phrase list still does.
  detection::ScopedTurnModels none(nullptr);
  Conversation plain(true);
  EXPECT_EQ(triggered(plain.ask("Who cares about the cache size?", agree, 0)).relation, QuestionRelation::New);
  EXPECT_EQ(triggered(plain.ask("What is your biggest weakness?", personal, 1)).relation, QuestionRelation::New);
  EXPECT_EQ(reason(plain.ask("How hard could it be?", basis(7), 2)), SuppressReason::Rhetorical);
}

TEST(TriggerDecision, ShownTextAndBackReferences) {
  Conversation c(true);
  EXPECT_EQ(triggered(c.ask("What is the budget.", basis(0), 0)).text, "What is the budget?");
  c.turn("What is the budget.");
  c.turn("Our retention policy keeps logs for a year.", kMic);
  triggered(c.ask("Where do we deploy?", basis(1), 10));
  c.turn("Where do we deploy?");
  const auto back = triggered(c.ask("Going back to the retention policy, is that enough?", basis(2), 200));
  EXPECT_EQ(back.relation, QuestionRelation::FollowsUp);
  EXPECT_EQ(back.related_ids, std::vector<std::string>{"id-1"});
}

TEST(TriggerDecision, MovingOnDropsThePreviousQuestion) {
  Conversation c(true);
  triggered(c.ask("What is Kafka?", basis(0), 0));
  c.turn("What is Kafka?");
  c.turn("Okay, next question.");
  c.turn("Sure.", kMic);
  const auto d = triggered(c.ask("Why is that?", basis(1), 5));
  EXPECT_EQ(d.search_text, "Why is that?");
  EXPECT_EQ(d.relation, QuestionRelation::FollowsUp);
  EXPECT_TRUE(d.related_ids.empty());
}

// ---- the clarification check

TEST(Clarification, WindowsSourcesAndModes) {
  for (const auto& [secs, counted] : {std::pair{45.0, true}, std::pair{45.001, false}}) {
    Conversation c;
    triggered(c.ask("What's the deadline for the project?", basis(0), 0));
    EXPECT_EQ(c.clarify(kLoop, "for the marketing team", secs).has_value(), counted) << secs;
  }
  Conversation c(false, MicQuestions::ClarifyOnly);
  triggered(c.ask("What's the deadline for the project?", basis(0), 0));
  EXPECT_FALSE(c.clarify(kMic, "for the marketing team", 2).has_value());
  Conversation off(false, MicQuestions::Off);
  triggered(off.ask(kLoop, "What's the deadline for the project?", basis(0), 0));
  EXPECT_FALSE(off.clarify(kMic, "for the marketing team", 2).has_value());
  Conversation other;
  triggered(other.ask(kMic, "What's the deadline for the project?", basis(0), 0));
  EXPECT_FALSE(other.clarify(kLoop, "for the marketing team", 2).has_value());
  Conversation empty;
  EXPECT_FALSE(empty.clarify(kLoop, "for the marketing team", 2).has_value());
}

TEST(Clarification, MergesQuickAndLate) {
  for (double secs : {2.0, 10.0}) {
    SCOPED_TRACE(secs);
    Conversation c;
    triggered(c.ask("What's the deadline for the project?", basis(0), 0));
    auto d = c.clarify(kLoop, "for the marketing team.", secs);
    ASSERT_TRUE(d.has_value());
    const auto& t = triggered(*d);
    EXPECT_EQ(t.text, "What's the deadline for the project \u2014 for the marketing team?");
    EXPECT_EQ(t.normalized_text, t.text);
    EXPECT_EQ(t.search_text, t.text);
    EXPECT_EQ(t.relation, QuestionRelation::Clarifies);
    EXPECT_EQ(t.related_ids, std::vector<std::string>{"id-1"});
    const auto asked = c.history.asked_questions();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].embedding, basis(0));
    EXPECT_EQ(asked[1].thread_id, secs <= 3.0 ? std::nullopt : std::optional<std::string>("id-1"));
  }
}

TEST(Clarification, RestatementAndSelfCorrection) {
  Conversation live(true);
  triggered(live.ask("What is the deadline for the migration.", basis(0), 0));
  auto re = live.clarify(kLoop, "I was asking about the migration deadline", 25);
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(triggered(*re).text, "What is the deadline for the migration?");
  EXPECT_EQ(triggered(*re).repeat_of, "id-1");
  EXPECT_EQ(triggered(*re).relation, QuestionRelation::Repeat);

  Conversation interview;
  triggered(interview.ask("What's the deadline for the migration?", basis(0), 0));
  auto dup = interview.clarify(kLoop, "I was asking about the migration deadline", 25);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(reason(*dup), SuppressReason::Duplicate);
  EXPECT_EQ(interview.history.asked_questions().size(), 1u);

  QuestionHistory& h = interview.history;
  h.record_question(kLoop, basis(3), "What is the deadline for", "open", interview.at(30));
  auto fixed = interview.clarify(kLoop, "the second phase", 31);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(triggered(*fixed).text, "What is the deadline for the second phase?");
  EXPECT_EQ(triggered(*fixed).relation, QuestionRelation::New);
  EXPECT_EQ(h.asked_questions().back().text, "What is the deadline for the second phase.");
}

// A backchannel after an unfinished question would read as its self-correction ("What is the
// deadline for Uh-huh."): it acknowledges, and forms no clarification of any kind.
TEST(Clarification, ABackchannelIsNeverAClarification) {
  for (const char* ack : {"Uh-huh.", "Mm-hmm", "Okay.", "Yeah", "got it", "Thank you."}) {
    SCOPED_TRACE(ack);
    Conversation c;
    c.history.record_question(kLoop, basis(3), "What is the deadline for", "open", c.at(0));
    for (double secs : {1.0, 10.0}) EXPECT_FALSE(c.clarify(kLoop, ack, secs).has_value()) << secs;
    EXPECT_EQ(c.history.asked_questions().size(), 1u);
  }
  // The same unfinished question is still completed by words that add to it.
  Conversation c;
  c.history.record_question(kLoop, basis(3), "What is the deadline for", "open", c.at(0));
  EXPECT_TRUE(c.clarify(kLoop, "the second phase", 1).has_value());
}

// Short conversations of one speaker (one source, as on a telephone line): a question, then what
// followed it with its time in seconds. Replies, next sentences, greetings and goodbyes are not
// glued onto the question; a merge is not merged into again; the clarifications and completions
// the check exists for still are. `shown` is the triggered text, or empty for no decision.
TEST(Clarification, RepliesAndGoodbyesAreNotGluedOn) {
  struct Line {
    const char* text;
    double secs;
    const char* shown;
  };
  struct Talk {
    const char* question;
    std::vector<Line> lines;
  };
  const char* const kProject = "What's the deadline for the project?";
  const std::vector<Talk> talks = {
      // Answers that read as statements to the lexical check.
      {"Where are you calling from?", {{"In Dallas.", 6, ""}, {"From Texas originally.", 12, ""}}},
      {"What time do you close?", {{"At five o'clock.", 4, ""}}},
      {"How do we roll back?", {{"The staging one is down, I mean.", 10, ""}}},
      // A question closed by "." that reads finished: the next sentence is no completion of it.
      {"Where do you work.", {{"Downtown, near the river.", 1, ""}}},
      {"Can we do this again next week.",
       {{"Bye-bye.", 1, ""}, {"Take care.", 2, ""}, {"Okay, see you.", 3, ""}, {"Bye.", 4, ""}}},
      // Greetings and goodbyes after a question that did break off.
      {"What is the deadline for", {{"Hello, can you hear me", 1, ""}, {"Bye-bye.", 2, ""}}},
      // A merge, or a completed question, is never merged into again.
      {kProject,
       {{"for the marketing team", 10, "What's the deadline for the project \u2014 for the marketing team?"},
        {"for the sales team", 20, ""},
        {"only the sales team", 21, ""}}},
      {"What is the deadline for",
       {{"the second phase", 1, "What is the deadline for the second phase?"}, {"the final report", 2, ""}}},
      // Answers on a telephone line, where both speakers share the source: an account of one's
      // own, a widening fragment, an answer word; soon after the question and later.
      {"What do you think?", {{"i think probably the greatest cause is, uh, vehicles, especially around cities", 2, ""}}},
      {"What do you think?", {{"i think probably the greatest cause is, uh, vehicles, especially around cities", 30, ""}}},
      {"What are your music interests?", {{"just about any kind of music", 2, ""}}},
      {"What are your music interests?", {{"just about any kind of music", 12, ""}}},
      {"Have you ever had any injuries from jogging?", {{"i usually only go about a mile or two", 2, ""}}},
      {"Have you ever had any injuries from jogging?", {{"i usually only go about a mile or two", 20, ""}}},
      {"Do you like your job?", {{"yes, especially the people", 3, ""}}},
      // The clarifications and completions the check is for.
      {kProject, {{"I mean the staging one", 10, "What's the deadline for the project \u2014 the staging one?"}}},
      {kProject, {{"if we use Postgres", 2, "What's the deadline for the project \u2014 if we use Postgres?"}}},
      {kProject, {{"so, um, actually for staging", 2, "What's the deadline for the project \u2014 for staging?"}}},
      {kProject,
       {{"Staging environment, i mean", 10, "What's the deadline for the project \u2014 Staging environment?"}}},
      {kProject,
       {{"I need the staging one, I mean", 10,
         "What's the deadline for the project \u2014 i need the staging one?"}}},
      {"What's the deadline for", {{"the second phase", 1, "What's the deadline for the second phase."}}},
      {"What's the deadline for.", {{"the second phase", 1, "What's the deadline for the second phase."}}},
      {"how the cache", {{"is invalidated", 1, "how the cache is invalidated?"}}},
  };
  for (const Talk& talk : talks) {
    SCOPED_TRACE(talk.question);
    Conversation c;
    c.history.record_question(kLoop, basis(0), talk.question, "q", c.at(0));
    for (const Line& line : talk.lines) {
      SCOPED_TRACE(line.text);
      const auto d = c.clarify(kLoop, line.text, line.secs);
      if (*line.shown == '\0') {
        EXPECT_FALSE(d.has_value()) << (d && std::holds_alternative<Triggered>(*d) ? std::get<Triggered>(*d).text : "");
        continue;
      }
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(triggered(*d).text, line.shown);
    }
  }
}

TEST(Clarification, SiblingsAreNotClarifications) {
  Conversation c;
  const std::vector<std::string> parts{"What is Kafka?", "for the logs"};
  c.history.note_utterance(parts);
  triggered(c.ask(parts[0], basis(0), 0));
  EXPECT_FALSE(c.clarify(kLoop, parts[1], 1).has_value());
}

}  // namespace
}  // namespace velmorrith::turn_policy
