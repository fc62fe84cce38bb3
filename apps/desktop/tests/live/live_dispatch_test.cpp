// The dispatch of one question on an application whose events are recorded: the cascade, the
// clarification check, the history's decision and the order of the three question events, with
// the real question history, the generated sentence embedder and a scripted answer step.
#include "live/live_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "velmorrith/support/json.hpp"

#include "app/app_context.hpp"
#include "live/live_lists.hpp"
#include "retrieval/folder_watcher.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace velmorrith::desktop::live {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;
using turn_policy::QuestionTier;

EmbedderPtr tiny_embedder() {
  static EmbedderPtr loaded = testing_embedders::load_test_embedder(
      "embedder.onnx",
      "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\ndeadline\nfor\nproject\nmarketing\n"
      "team\nbuild\ngreen\nhow\ndoes\nit\nwork\n?\n.\n");
  return loaded;
}

// The word embedder over the words of `texts`: texts that share words are close, others are not,
// so duplicate and clarification decisions mean what they would with a real model.
EmbedderPtr word_embedder(std::initializer_list<std::string_view> texts) {
  return testing_embedders::load_test_embedder("embedder_words.onnx", velmorrith::testing::word_vocab(texts));
}

// Models as a deployment would supply them: here the placeholder tables, which make the
// generated embedder's vectors read as likely questions.
std::shared_ptr<const detection::TurnModels> placeholder_models() {
  auto m = std::make_shared<detection::TurnModels>();
  std::ranges::copy(detection::question_weights(), m->question.begin());
  std::ranges::copy(detection::rhetorical_weights(), m->rhetorical.begin());
  std::ranges::copy(detection::directed_weights(), m->directed.begin());
  m->question_bias = detection::question_bias();
  m->rhetorical_bias = detection::rhetorical_bias();
  m->directed_bias = detection::directed_bias();
  return m;
}

// A question model that calls every vector a likely question (p ~ 0.99).
std::shared_ptr<const detection::TurnModels> always_question_models() {
  auto m = std::make_shared<detection::TurnModels>();
  m->question_bias = 5.0f;
  m->rhetorical_bias = -5.0f;
  m->directed_bias = -5.0f;
  return m;
}

bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The value of a top-level text member of a JSON payload, or "".
std::string member(const std::string& payload, const std::string& key) {
  auto v = json::parse(payload);
  if (!v) return {};
  auto s = json::get_string(*v, key);
  return s ? std::string(*s) : std::string();
}

struct Rig {
  Rig() {
    shell::Builder b;
    shell_ = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    ctx.session_start = clock->monotonic_now();
    ctx.clock = clock;
    ctx.history = std::make_shared<turn_policy::QuestionHistory>();
    ctx.mic_questions = turn_policy::MicQuestions::All;
    ctx.app = shell_->handle();
    embedder = tiny_embedder();
    // The scripted answer: a context payload naming the question, or the scripted error.
    answer = [this](const live::TriggeredQuestion& q) -> std::expected<wire::LiveAnswerContextPayload, std::string> {
      answered.push_back(q);
      clock->advance(3ms);  // the search takes its time
      if (fail) return std::unexpected(std::string("the local index is gone"));
      wire::LiveAnswerContextPayload p;
      p.source = q.source;
      p.normalized_text = q.normalized;
      p.correlation_id = q.correlation_id;
      p.latency_marks = {q.marks[0], q.marks[1], q.marks[2], 0, 0};
      return p;
    };
  }

  void dispatch(const std::string& text, AudioSource source = AudioSource::Loopback) {
    ASSERT_TRUE(embedder);
    clock->advance(1s);
    live::dispatch(ctx, source, text, embedder.get(), answer, [](std::string_view, std::string_view) {
      return std::optional<double>();
    });
  }
  // A dispatch while the embedder is still on its way.
  void dispatch_without_embedder(const std::string& text, AudioSource source = AudioSource::Loopback) {
    clock->advance(1s);
    live::dispatch(ctx, source, text, nullptr, answer, [](std::string_view, std::string_view) {
      return std::optional<double>();
    });
  }
  // Events so far, "name payload".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  std::vector<shell::EventMessage> events() const { return shell_->events(); }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  DispatchContext ctx;
  EmbedderPtr embedder;
  live::AnswerStep answer;
  std::vector<live::TriggeredQuestion> answered;
  bool fail = false;

 private:
  std::unique_ptr<shell::TestShell> shell_;
};

TEST(LiveDispatch, CorrelationIdsAreLowercaseVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_correlation_id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LiveDispatch, AStatementGetsOneCascadeEventAndATurnButNoTrigger) {
  Rig r;
  r.dispatch("Can you hear me?");
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"(question-cascade-event {"source":"loopback","text":"Can you hear me?","verdict":"likely_not_question"})");
  const auto turns = r.ctx.history->turn_log();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "Can you hear me?");
  EXPECT_TRUE(is_uuid_v4(turns[0].turn_id));
  EXPECT_TRUE(r.answered.empty());
}

TEST(LiveDispatch, JapaneseUncertainTextStaysUncertainWithoutATrigger) {
  Rig r;
  const std::string text = "\u3048\u3063\u3068\u3001\u30c7\u30d7\u30ed\u30a4\u306e\u8a71";  // a fragment in kana
  ASSERT_EQ(detection::classify_question(text), QuestionTier::Uncertain);
  EXPECT_EQ(question_cascade(text, tiny_embedder().get()), QuestionTier::Uncertain);
  r.dispatch(text);
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(member(r.events()[0].payload, "verdict"), "uncertain");
  EXPECT_EQ(r.ctx.history->turn_log().size(), 1u);
}

TEST(LiveDispatch, ATriggeredQuestionSendsItsContextThenItsTriggerWithOneCorrelationId) {
  Rig r;
  r.dispatch("What's the deadline for the project?");
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "question-cascade-event");
  EXPECT_EQ(member(ev[0].payload, "verdict"), "likely_question");
  EXPECT_EQ(ev[1].name, "live-answer-context-event");
  EXPECT_EQ(ev[2].name, "question-trigger-event");
  EXPECT_EQ(member(ev[2].payload, "kind"), "triggered");
  const std::string id = member(ev[2].payload, "correlationId");
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(member(ev[1].payload, "correlationId"), id);
  EXPECT_EQ(ev[2].payload.find("\"unsure\""), std::string::npos) << "the lexical detector was sure";
  // The answer step gets the asked text and the three marks, in order, on the injected clock.
  ASSERT_EQ(r.answered.size(), 1u);
  const auto& q = r.answered[0];
  EXPECT_EQ(q.asked, "What's the deadline for the project?");
  EXPECT_EQ(q.normalized, member(ev[2].payload, "normalizedText"));
  EXPECT_EQ(q.marks[0], 1'000'000);
  EXPECT_LE(q.marks[0], q.marks[1]);
  EXPECT_LE(q.marks[1], q.marks[2]);
  // The turn log holds the question under its own turn id.
  const auto turns = r.ctx.history->turn_log();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].turn_id, id);
}

// Before the embedder has come a question is judged by its words: the lexical detector's sure
// verdicts decide (a question is triggered and answered, a statement is not) and an uncertain
// one stays uncertain.
TEST(LiveDispatch, WithoutTheEmbedderTheWordsDecideAndAQuestionIsStillAnswered) {
  detection::ScopedTurnModels fitted(placeholder_models());
  Rig r;
  r.dispatch_without_embedder("What's the deadline for the project?");
  auto ev = r.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(member(ev[0].payload, "verdict"), "likely_question");
  EXPECT_EQ(ev[1].name, "live-answer-context-event");
  EXPECT_EQ(member(ev[2].payload, "kind"), "triggered");
  EXPECT_EQ(ev[2].payload.find("\"unsure\""), std::string::npos);
  ASSERT_EQ(r.answered.size(), 1u);

  r.dispatch_without_embedder("deadline for it!");  // the embedding classifier would accept it
  ev = r.events();
  ASSERT_EQ(ev.size(), 4u) << "a cascade event and no decision";
  EXPECT_EQ(member(ev[3].payload, "verdict"), "uncertain");

  r.dispatch_without_embedder("Can you hear me?");
  ev = r.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(member(ev[4].payload, "verdict"), "likely_not_question");
  EXPECT_EQ(r.answered.size(), 1u);
  EXPECT_EQ(r.ctx.history->turn_log().size(), 3u) << "every question enters the turn log";
}

TEST(LiveDispatch, AClarificationIsReportedAsAQuestionAndTriggersWithoutEvaluation) {
  Rig r;
  r.dispatch("What's the deadline for the project?");
  const std::string first = member(r.events()[2].payload, "correlationId");
  r.dispatch("for the marketing team.");
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[3].name, "question-cascade-event");
  EXPECT_NE(detection::classify_question("for the marketing team."), QuestionTier::LikelyQuestion);
  EXPECT_EQ(member(ev[3].payload, "verdict"), "likely_question");
  EXPECT_EQ(member(ev[3].payload, "text"), "for the marketing team.");
  EXPECT_EQ(ev[4].name, "live-answer-context-event");
  EXPECT_EQ(ev[5].name, "question-trigger-event");
  EXPECT_EQ(member(ev[5].payload, "relation"), "clarifies");
  EXPECT_NE(ev[5].payload.find("\"relatedIds\":[\"" + first + "\"]"), std::string::npos) << ev[5].payload;
  EXPECT_EQ(ev[5].payload.find("\"unsure\""), std::string::npos);
  EXPECT_EQ(r.ctx.history->turn_log().size(), 2u);
}

// One speaker on one line: a question, its answer, a closing question and the goodbyes. Only the
// two questions are answered; the answer and the goodbyes are not glued onto them.
TEST(LiveDispatch, AReplyAndTheGoodbyesAfterAQuestionAreNotTriggered) {
  const std::vector<std::string> said{"Where are you calling from?", "In Dallas.", "Can we talk again next week.",
                                      "Take care.", "Bye-bye.", "Bye."};
  Rig r;
  r.embedder = word_embedder({said[0], said[1], said[2], said[3], said[4], said[5]});
  for (const std::string& text : said) {
    if (text == said[2]) r.clock->advance(5s);  // past the interview cooldown
    r.dispatch(text);
  }
  std::vector<std::string> decided;
  for (const auto& e : r.events()) {
    if (e.name == "question-trigger-event") decided.push_back(member(e.payload, "kind") + " " + member(e.payload, "text"));
  }
  EXPECT_EQ(decided, (std::vector<std::string>{"triggered Where are you calling from?",
                                               "triggered Can we talk again next week?"}));
  EXPECT_EQ(r.ctx.history->turn_log().size(), said.size());
}

// With an embedder whose similarity follows words, an unrelated question is not a duplicate of
// the one before it, and the same question asked again is.
TEST(LiveDispatch, OnlyTheSameQuestionIsADuplicate) {
  const std::string calling = "Where are you calling from?";
  const std::string backup = "When does the nightly backup run?";
  Rig r;
  r.embedder = word_embedder({calling, backup});
  for (const std::string& text : {calling, backup, calling}) {
    r.clock->advance(5s);  // past the interview cooldown
    r.dispatch(text);
  }
  std::vector<std::string> kinds;
  for (const auto& e : r.events()) {
    if (e.name == "question-trigger-event") kinds.push_back(member(e.payload, "kind") + " " + member(e.payload, "reason"));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"triggered ", "triggered ", "suppressed duplicate"}));
}

TEST(LiveDispatch, AFailedRetrievalSendsOnlyTheTriggerAndNotesIt) {
  Rig r;
  r.fail = true;
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  r.dispatch("What's the deadline for the project?");
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "question-cascade-event");
  EXPECT_EQ(ev[1].name, "question-trigger-event");
  EXPECT_EQ(member(ev[1].payload, "kind"), "triggered");
  EXPECT_NE(err.find("[TB-08] the local index is gone"), std::string::npos) << err;
}

TEST(LiveDispatch, ASuppressedQuestionSendsItsTriggerEventWithoutAnAnswer) {
  Rig r;
  r.dispatch("What's the deadline for the project?");
  r.dispatch("What's the deadline for the project?");  // the same question again at once
  const auto ev = r.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[3].name, "question-cascade-event");
  EXPECT_EQ(ev[4].name, "question-trigger-event");
  EXPECT_EQ(member(ev[4].payload, "kind"), "suppressed");
  EXPECT_EQ(r.answered.size(), 1u);
}

TEST(LiveDispatch, TwoQuestionsOfOneUtteranceAreTwoFullDispatches) {
  Rig r;
  const std::vector<std::string> parts{"What's the deadline for the project?", "How does the build work?"};
  r.ctx.history->note_utterance(parts);
  for (const auto& q : parts) r.dispatch(q);
  std::vector<std::string> triggers, turns;
  for (const auto& e : r.events()) {
    if (e.name == "question-trigger-event") triggers.push_back(member(e.payload, "correlationId"));
  }
  for (const auto& t : r.ctx.history->turn_log()) turns.push_back(t.turn_id);
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_NE(triggers[0], triggers[1]);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[0], turns[1]);
  ASSERT_EQ(r.answered.size(), 2u);
  EXPECT_EQ(r.answered[0].asked, parts[0]);
}

TEST(LiveDispatch, AQuestionOnlyTheEmbeddingClassifierAcceptsIsUnsure) {
  // The lexical detector leaves these uncertain; the generated embedder's vectors make the
  // embedding classifier accept them (a fact of the supplied weights), and they read as complete.
  detection::ScopedTurnModels fitted(placeholder_models());
  for (const std::string text : {"deadline for it!", "how it works for the team!"}) {
    SCOPED_TRACE(text);
    Rig r;
    ASSERT_EQ(detection::classify_question(text), QuestionTier::Uncertain);
    ASSERT_EQ(question_cascade(text, r.embedder.get()), QuestionTier::LikelyQuestion);
    r.dispatch(text);
    const auto ev = r.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(member(ev[0].payload, "verdict"), "likely_question");
    EXPECT_EQ(member(ev[2].payload, "kind"), "triggered");
    EXPECT_NE(ev[2].payload.find("\"unsure\":true"), std::string::npos) << ev[2].payload;
  }
}

TEST(LiveDispatch, TheLexicalCheckHasTheLastWordOverTheEmbeddingModel) {
  detection::ScopedTurnModels fitted(always_question_models());
  struct Case {
    const char* text;
    QuestionTier want;
  };
  // Both are left uncertain by the word detector; the model calls both likely questions; the
  // lexical check vetoes the one that reads as a report.
  for (const Case c : {Case{"the deploy was done on friday", QuestionTier::Uncertain},
                       Case{"deadline for it!", QuestionTier::LikelyQuestion}}) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(detection::classify_question(c.text), QuestionTier::Uncertain);
    EXPECT_EQ(detection::lexical_question_check(c.text), c.want == QuestionTier::Uncertain);
    EXPECT_EQ(question_cascade(c.text, tiny_embedder().get()), c.want);
  }
}

TEST(LiveDispatch, WithoutFittedWeightsOnlyTheWordsDecide) {
  ASSERT_EQ(detection::turn_models(), nullptr) << "this build has no weights setting";
  // Greetings, statements and backchannels the word detector leaves open are not triggered.
  for (const std::string text : {"Hello everyone, thanks for joining the call today.", "deadline for it!",
                                 "how it works for the team!", "the deploy was done on friday",
                                 "Okay, sounds good.", "mm-hmm, right", "So the marketing team owns the build."}) {
    SCOPED_TRACE(text);
    Rig r;
    r.dispatch(text);
    const auto ev = r.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].name, "question-cascade-event");
    EXPECT_NE(member(ev[0].payload, "verdict"), "likely_question");
    for (const auto& e : ev) EXPECT_NE(e.name, "question-trigger-event") << e.payload;
    EXPECT_TRUE(r.answered.empty());
  }
  // Questions the words recognise still are.
  for (const std::string text : {"What's the deadline for the project?", "How does the build work?"}) {
    SCOPED_TRACE(text);
    Rig r;
    r.dispatch(text);
    const auto ev = r.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(member(ev[0].payload, "verdict"), "likely_question");
    EXPECT_EQ(member(ev[2].payload, "kind"), "triggered");
  }
}

TEST(LiveLists, SpeculativeChunkIdsKeepHitOrder) {
  EXPECT_TRUE(speculative_chunk_ids({}).empty());
  std::vector<retrieval::LocalHit> hits(3);
  hits[0].hit.id = "c";
  hits[1].hit.id = "a";
  hits[2].hit.id = "c";
  EXPECT_EQ(speculative_chunk_ids(std::move(hits)), (std::vector<std::string>{"c", "a", "c"}));
}

TEST(LiveLists, RelativeEventPathsCompareWholeComponents) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> report{"/home/me/notes/a/b.txt", "/home/me/notes2/c.txt", "/home/me/notes",
                                     "/home/me/notes/back\\slash.md", fs::path("/home/me/notes/bad\xff.txt"),
                                     "/home/me/notes/a/b.txt", "/elsewhere/x"};
  const std::vector<std::string> want{"a/b.txt", "", "back\\slash.md", "bad\xEF\xBF\xBD.txt", "a/b.txt"};
  EXPECT_EQ(retrieval::relative_event_paths(report, "/home/me/notes"), want);
  // A root written with a trailing separator names the same folder.
  EXPECT_EQ(retrieval::relative_event_paths(report, "/home/me/notes/"), want);
  EXPECT_TRUE(retrieval::relative_event_paths({}, "/home/me/notes").empty());
}

}  // namespace
}  // namespace velmorrith::desktop::live
