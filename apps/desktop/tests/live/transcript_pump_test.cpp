// The transcript event pump driven pass by pass on a manual clock, over a session whose event
// channel the test feeds: what reaches the front end, in which order, when the speculative
// search fires, and when the turn policy and the live answer see a final.
#include "live/transcript_pump.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/app_context.hpp"
#include "live/capture_session.hpp"
#include "live/live_dispatch.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"

namespace velmorrith::desktop::live {
namespace {

namespace shell = platform::shell;
namespace ev = transcription::event;
using namespace std::chrono_literals;
using transcription::AudioSource;
using transcription::TranscriptionEvent;

// Both the stub search and the real store test work with wording like this: it is a question, so
// two equal interims of it start a search, and its words are in the small vocabulary of
// tiny_embedder().
constexpr const char* kQuestion = "what is the retention period for backups?";

// A session whose events the test sends.
class FedSession final : public transcription::TranscriptionSession {
 public:
  // Keeps the receiving end of the channel whose sending end Rig holds, so whatever a test sends
  // is what the pump reads from this session.
  explicit FedSession(transcription::SharedEvents events) : events_(std::move(events)) {}
  // Audio is accepted and dropped: no transcript comes from it, so a test's event list depends on
  // its own sends alone.
  transcription::Status push_audio(AudioSource, std::span<const float>, std::int64_t) override { return {}; }
  transcription::Status configure(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::SharedEvents events() override { return events_; }
  transcription::Result<transcription::SessionTotals> close() override { return transcription::SessionTotals{}; }
  double audio_seconds() override { return 0.0; }

 private:
  transcription::SharedEvents events_;
};

// Loaded on the first call and kept for the whole process, so the tests, the store's passage and
// the searches share one embedder object. A null result would be kept as well, which is why tests
// that need the embedder assert on it first.
EmbedderPtr tiny_embedder() {
  static EmbedderPtr loaded = testing_embedders::load_test_embedder(
      "embedder.onnx",
      "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nretention\nperiod\nfor\nbackups\nhow\n"
      "does\nit\nwork\nand\n?\n");
  return loaded;
}

// A capture session whose active flag the test sets.
class TestCapture : public CaptureSession {
 public:
  TestCapture() : CaptureSession(30000, 1000) {}
  // Sets the flag the base class holds, without starting a capture. A subclass is needed because
  // the flag is not open to the tests.
  void set_active(bool on) { capturing_.store(on); }
};

// Everything one pump needs, wired to a manual clock and a channel the test feeds. A test first
// adjusts `in`, then sends events, then calls pass(). The pump is built from `in` at the first
// pass, so hooks have to be replaced before it; objects behind shared pointers, such as the speech
// spans, can still be fed between passes. The default hooks capture `this`, so a Rig must stay
// where it was constructed.
struct Rig {
  // `retrieval` and `capture`, when given, are managed by the application (the program's live
  // answer needs the first; the second is the capture the transcription reads).
  explicit Rig(bool with_embedder = false, std::shared_ptr<retrieval::RetrievalState> retrieval = nullptr,
               std::shared_ptr<CaptureSession> capture = nullptr) {
    shell::Builder b;
    // With neither object given, nothing is managed, which is itself a case: the ending error then
    // has no capture to ask about.
    if (retrieval || capture) {
      b.setup([retrieval, capture](shell::App& app) -> shell::Result<void> {
        if (retrieval) app.manage(retrieval);
        if (capture) app.manage(capture);
        return {};
      });
    }
    shell_ = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    auto [tx, rx] = support::make_channel<TranscriptionEvent>();
    // Held in an optional so that a test can close the channel by resetting it while the receiver
    // lives on in the session.
    sender.emplace(std::move(tx));
    auto events = std::make_shared<transcription::EventReceiver>(std::move(rx));
    in.app = shell_->handle();
    in.clock = clock;
    // The session's zero is the clock's reading now, and the manual clock moves only when told to.
    // The first default pass therefore stands at exactly 50 ms, and expected times can be written
    // as plain numbers.
    in.session_start = clock->monotonic_now();
    in.history = std::make_shared<turn_policy::QuestionHistory>();
    in.stop = std::make_shared<std::atomic<bool>>(false);
    // Microseconds. The tests below meet the first two as latencies: 400000 for a semantic end of
    // turn and 700000 for the fixed timer. Changing them changes the expected events and the pass
    // lengths chosen to reach them.
    in.endpointer = std::make_shared<SharedEndpointer>(
        "endpointer lock", transcription::endpoint::Endpointer(400'000, 700'000, 45'000'000));
    in.session = std::make_shared<SharedSession>("session lock", std::make_unique<FedSession>(events));
    in.spans = std::make_shared<SpeechSpans>();
    if (with_embedder) in.embedder = tiny_embedder();
    // Records the text and returns two fixed ids, so the number of searches can be counted and the
    // ids recognised in the speculative event.
    in.answer.search_local = [this](shell::App&, std::string_view text) -> std::expected<std::vector<std::string>, std::string> {
      searched.emplace_back(text);
      return std::vector<std::string>{"chunk-1", "chunk-2"};
    };
    // Stands in for the live answer: it notes "source:text" and sends no event, so tests using it
    // see only what the pump itself sends.
    in.answer.dispatch = [this](const LiveAnswerContext&, AudioSource source, const std::string& text, const EmbedderPtr&) {
      dispatched.emplace_back(std::string(transcription::wire_value(source)) + ":" + text);
    };
  }

  // A failed ASSERT here marks the test as failed but returns from send() only; the test body runs
  // on.
  void send(TranscriptionEvent e) { ASSERT_TRUE(sender->send(std::move(e))); }
  TranscriptPump& pump() {
    // Built late so that a test can still change `in` after constructing the Rig.
    if (!pump_) pump_.emplace(in);
    return *pump_;
  }
  // One pass, `after` later on the session clock.
  bool pass(std::chrono::milliseconds after = 50ms) {
    // The clock moves before the pass, so events sent since the last pass are all handled at the
    // new time, whatever order of waiting the test has in mind.
    clock->advance(after);
    return pump().pass();
  }
  std::int64_t now_us() const { return session_clock_us(in.session_start, clock->monotonic_now()); }
  // Events the pump sent, "name payload", in order.
  std::vector<std::string> sent() const {
    // The log runs from the start of the Rig and is not emptied by reading, so expectations cover
    // all passes so far.
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::optional<transcription::EventSender> sender;
  PumpInputs in;
  std::vector<std::string> searched;
  std::vector<std::string> dispatched;

 private:
  std::unique_ptr<shell::TestShell> shell_;
  // Declared after the shell so that it is destroyed before it, as the pump was given that shell's
  // app.
  std::optional<TranscriptPump> pump_;
};

TEST(TranscriptPump, ASpeculativeSearchFiresOnTheSecondOfTwoEqualInterimsOncePerSourceUntilItsFinal) {
  Rig r;
  std::int64_t t = 0;
  // Each event gets a later time than the one before, 10, 20, 30 and so on, shared by both
  // sources.
  auto interim = [&](AudioSource s, std::string text) { r.send(ev::Interim{s, t += 10, std::move(text)}); };
  interim(AudioSource::Mic, kQuestion);
  interim(AudioSource::Mic, kQuestion);
  interim(AudioSource::Mic, kQuestion);
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.searched.size(), 1u) << "only the second of A, A, A";
  // The same text as the microphone's, so a state shared between sources would have counted these
  // as further repeats and not searched.
  interim(AudioSource::Loopback, kQuestion);
  interim(AudioSource::Loopback, kQuestion);
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.searched.size(), 2u) << "the loopback keeps its own state";
  // Two searches stand so far. The pair after the Final adds a third and the pair after the Turn a
  // fourth, all within one pass, so the re-arming follows the order of events and not the passes.
  r.send(ev::Final{AudioSource::Mic, t += 10, kQuestion});
  interim(AudioSource::Mic, kQuestion);
  interim(AudioSource::Mic, kQuestion);
  r.send(ev::Turn{AudioSource::Mic});
  interim(AudioSource::Mic, kQuestion);
  interim(AudioSource::Mic, kQuestion);
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.searched.size(), 4u) << "a Final and a Turn each re-arm the search";

  // A fresh Rig, since the first one's search state and record of searches would carry over.
  Rig other;
  t = 0;
  auto send = [&](AudioSource s, std::string text) { other.send(ev::Interim{s, t += 10, std::move(text)}); };
  send(AudioSource::Mic, "what is the plan?");
  send(AudioSource::Mic, kQuestion);
  send(AudioSource::Mic, kQuestion);
  // Equal twice, as a search requires, so that only the text's content can be what holds it back;
  // the same goes for the statement after it.
  send(AudioSource::Loopback, "   ");
  send(AudioSource::Loopback, "   ");
  send(AudioSource::Loopback, "we keep the backups");
  send(AudioSource::Loopback, "we keep the backups");
  ASSERT_TRUE(other.pass());
  EXPECT_EQ(other.searched, std::vector<std::string>{kQuestion}) << "A, B, B searches B; blanks and statements never";
  const auto events = other.sent();
  ASSERT_FALSE(events.empty());
  // Counted rather than compared as a whole list, because the interims' own transcript events are
  // in the log too.
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       std::string(R"(speculative-retrieval-event {"source":"mic","text":")") + kQuestion +
                           R"(","chunkIds":["chunk-1","chunk-2"]})"),
            1);
}

TEST(TranscriptPump, FinalsCarryTheirSpanAndSettleOnlyAfterAnEndOfTurnTheAppMade) {
  Rig r;
  // The first and last notes become the span's start and end, 1000000 and 2000000. The first final
  // takes the span, which leaves null for the second.
  r.in.spans->note_speech(AudioSource::Mic, 1'000'000);
  r.in.spans->note_speech(AudioSource::Mic, 2'000'000);
  r.send(ev::Interim{AudioSource::Mic, 10, "so we"});
  ASSERT_TRUE(r.pass());
  // From 50 ms to 750 ms: exactly the 700000 microseconds reported as latency. The wait also
  // exceeds the 400 ms of a semantic end, yet for this text the reason stays the fixed timer.
  ASSERT_TRUE(r.pass(700ms));  // the fixed timer ends the turn
  const std::int64_t ended_at = r.now_us();
  r.send(ev::Final{AudioSource::Mic, 20, "so we ship"});
  r.send(ev::Final{AudioSource::Mic, 30, "then again"});
  ASSERT_TRUE(r.pass(100ms));
  // 850 ms less 750 ms, so 100000. Both finals arrive in this pass, but only the first settles:
  // the end-of-turn mark is used up by it.
  const std::int64_t settled = r.now_us() - ended_at;
  // A provider's own end of turn is not a mark to settle against.
  r.send(ev::Interim{AudioSource::Loopback, 40, "fine"});
  r.send(ev::Turn{AudioSource::Loopback});
  // Follows a provider's Turn, so no final_settled event is expected before it, unlike the
  // microphone's first final.
  r.send(ev::Final{AudioSource::Loopback, 50, "fine"});
  ASSERT_TRUE(r.pass());
  const std::vector<std::string> want{
      R"(transcript-event {"kind":"interim","source":"mic","text":"so we","tMicros":10})",
      R"(asr-endpoint-event {"kind":"end_of_turn","source":"mic","reason":"fixed_timer","eotLatencyMicros":700000})",
      R"(asr-endpoint-event {"kind":"final_settled","source":"mic","finalLatencyMicros":)" + std::to_string(settled) + "}",
      R"(transcript-event {"kind":"final","source":"mic","text":"so we ship","tMicros":20,"spanStartMicros":1000000,"spanEndMicros":2000000})",
      R"(transcript-event {"kind":"final","source":"mic","text":"then again","tMicros":30,"spanStartMicros":null,"spanEndMicros":null})",
      R"(transcript-event {"kind":"interim","source":"loopback","text":"fine","tMicros":40})",
      R"(asr-endpoint-event {"kind":"end_of_turn","source":"loopback","reason":"provider_signal","eotLatencyMicros":0})",
      R"(transcript-event {"kind":"turn","source":"loopback"})",
      R"(transcript-event {"kind":"final","source":"loopback","text":"fine","tMicros":50,"spanStartMicros":null,"spanEndMicros":null})",
  };
  // Comparing the whole log also proves the order, such as the settling event coming before the
  // final it belongs to, and that nothing else was sent.
  EXPECT_EQ(r.sent(), want);
}

TEST(TranscriptPump, ASemanticEndOfTurnSettlesTheNextFinal) {
  Rig r;
  r.send(ev::Interim{AudioSource::Loopback, 10, "Is that all?"});
  ASSERT_TRUE(r.pass());
  // Past the semantic wait of 400 ms but short of the fixed timer's 700 ms, so only the semantic
  // rule can end the turn here.
  ASSERT_TRUE(r.pass(400ms));
  r.send(ev::Final{AudioSource::Loopback, 20, "Is that all?"});
  ASSERT_TRUE(r.pass());
  const auto sent = r.sent();
  // An ASSERT, because the indexing below needs the four entries: interim, end of turn, settling,
  // final. The settling takes 50000 microseconds, the one default pass between the turn's end and
  // the final.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"(asr-endpoint-event {"kind":"end_of_turn","source":"loopback","reason":"semantic","eotLatencyMicros":400000})");
  EXPECT_EQ(sent[2], R"(asr-endpoint-event {"kind":"final_settled","source":"loopback","finalLatencyMicros":50000})");
}

// While the embedder is still on its way a final's questions are cut, noted and dispatched all
// the same (the dispatch judges them by their words), with no embedder handed over.
TEST(TranscriptPump, WithoutAnEmbedderTheQuestionsOfAFinalStillReachTheLiveAnswer) {
  Rig r;
  std::vector<bool> with_embedder;
  // Replaces the recorder before the first pass, in order to note as well whether an embedder came
  // along.
  r.in.answer.dispatch = [&](const LiveAnswerContext&, AudioSource source, const std::string& text, const EmbedderPtr& e) {
    with_embedder.push_back(e != nullptr);
    r.dispatched.emplace_back(std::string(transcription::wire_value(source)) + ":" + text);
  };
  // One final with two questions: it is cut after the first question mark and gives two dispatches
  // in spoken order.
  r.send(ev::Final{AudioSource::Loopback, 10, "What is it? And how does it work?"});
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.dispatched, (std::vector<std::string>{"loopback:What is it?", "loopback:And how does it work?"}));
  EXPECT_EQ(with_embedder, (std::vector<bool>{false, false}));
  EXPECT_EQ(r.sent().size(), 1u) << "the transcript event still goes out";
}

// The final is on the front end before any of its questions is judged or answered: an answer
// takes its search's and scoring's time, and the transcript does not stand still for it.
TEST(TranscriptPump, WithAnEmbedderEachQuestionOfAFinalIsNotedThenDispatchedAfterItsTranscriptEvent) {
  Rig r(true);
  ASSERT_TRUE(r.in.embedder) << "the generated embedder did not load";
  std::vector<std::vector<std::string>> events_at_dispatch;
  r.in.answer.dispatch = [&](const LiveAnswerContext& ctx, AudioSource source, const std::string& text, const EmbedderPtr& e) {
    EXPECT_EQ(e, r.in.embedder);
    EXPECT_EQ(ctx.history, r.in.history);
    // The log is copied at the moment of dispatch; looking at it after the pass could not show
    // which came first.
    events_at_dispatch.push_back(r.sent());
    r.dispatched.emplace_back(std::string(transcription::wire_value(source)) + ":" + text);
  };
  const std::string final_event =
      R"(transcript-event {"kind":"final","source":"loopback","text":"So what is the retention period? And how does it work?","tMicros":10,"spanStartMicros":null,"spanEndMicros":null})";
  r.send(ev::Final{AudioSource::Loopback, 10, "So what is the retention period? And how does it work?"});
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.dispatched, (std::vector<std::string>{"loopback:So what is the retention period?", "loopback:And how does it work?"}));
  // Both copies hold just the final's event, so it was out before the first question was
  // dispatched, and nothing was sent between the two.
  EXPECT_EQ(events_at_dispatch, (std::vector<std::vector<std::string>>{{final_event}, {final_event}}));
  // The history holds the questions as cut, in order, although this dispatch hook adds nothing to
  // it: the noting is the pump's work.
  EXPECT_EQ(r.in.history->split_group().parts, (std::vector<std::string>{"So what is the retention period?", "And how does it work?"}));
}

// A session that started while its embedder was still being fetched takes it up once it is
// here, asking at most once a second, and from then on its finals reach the live answer.
TEST(TranscriptPump, ASessionWithoutTheEmbedderTakesItUpOnceItIsHere) {
  Rig r;
  ASSERT_TRUE(tiny_embedder());
  int asked = 0;
  bool here = false;
  // Reads `here` by reference, so the test can make the embedder appear between passes; each call
  // is counted, whether or not it yields one.
  r.in.embedder_when_present = [&]() -> EmbedderPtr {
    ++asked;
    return here ? tiny_embedder() : nullptr;
  };
  std::vector<bool> with_embedder;
  r.in.answer.dispatch = [&](const LiveAnswerContext&, AudioSource source, const std::string& text, const EmbedderPtr& e) {
    with_embedder.push_back(e != nullptr);
    r.dispatched.emplace_back(std::string(transcription::wire_value(source)) + ":" + text);
  };
  r.send(ev::Final{AudioSource::Loopback, 10, "What is the retention period?"});
  ASSERT_TRUE(r.pass());
  // With the pass before, these stand at 50, 150 and so on up to 950 ms, all inside one second.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(r.pass(100ms));
  EXPECT_EQ(with_embedder, std::vector<bool>{false}) << "no embedder yet";
  EXPECT_EQ(asked, 1) << "once in the first second";
  here = true;
  // Now at 1050 ms, a full second after the first pass, so the pump may ask again and this time
  // gets the embedder.
  ASSERT_TRUE(r.pass(100ms));
  EXPECT_EQ(asked, 2);
  r.send(ev::Final{AudioSource::Loopback, 20, "How does it work?"});
  // Two seconds is long enough for a further question if the pump still asked, so the unchanged
  // count means it has stopped.
  ASSERT_TRUE(r.pass(2s));
  EXPECT_EQ(asked, 2) << "not asked again once it is here";
  EXPECT_EQ(r.dispatched, (std::vector<std::string>{"loopback:What is the retention period?", "loopback:How does it work?"}));
  EXPECT_EQ(with_embedder, (std::vector<bool>{false, true}));
}

// A store of one granted, cloud-readable passage that the generated embedder finds.
std::shared_ptr<retrieval::RetrievalState> one_passage_state(const std::filesystem::path& dir) {
  auto opened = store::Store::open(dir / "local-retrieval.sqlite3");
  EXPECT_TRUE(opened.has_value());
  // This function returns a value, so ASSERT macros cannot be used in it; it returns null and the
  // caller asserts on that.
  if (!opened) return nullptr;
  EXPECT_TRUE(opened->upsert_source("notes", "/home/me/notes", "local_only"));
  store::ChunkRecord r;
  r.id = "backups.md#0";
  r.source_id = "notes";
  r.relative_path = "backups.md";
  r.text = "The retention period for backups is 30 days.";
  r.context_header = "Backups";
  r.origin = "local_folder";
  // Needs a loaded embedder, which the caller asserts before calling. The vector is made from the
  // text set above, so a changed text has to be in place before this line.
  r.embedding = *tiny_embedder()->embed(r.text);
  EXPECT_TRUE(opened->replace_file_chunks("notes", "backups.md", std::span(&r, 1), std::nullopt));
  EXPECT_TRUE(opened->set_account("u-1"));
  EXPECT_TRUE(opened->set_cloud_read_consent("notes", "consent-1"));
  // The state has a manual clock of its own, apart from the Rig's, and its loader hands out the
  // same shared embedder that made the passage's vector.
  return std::make_shared<retrieval::RetrievalState>(std::move(*opened), std::make_shared<support::ManualClock>(),
                                                     []() -> std::expected<EmbedderPtr, std::string> { return tiny_embedder(); });
}

TEST(TranscriptPump, TheProgramsLiveAnswerSendsTheFinalThenContextThenTrigger) {
  ASSERT_TRUE(tiny_embedder());
  // The process id keeps test processes running side by side out of each other's store.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("pump-answer-" + std::to_string(::getpid()));
  // An earlier run that failed an ASSERT returned before its own cleanup, and a leftover store
  // would add to what this one finds.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto state = one_passage_state(dir);
  ASSERT_TRUE(state);
  // The embedder resident in the slot, as the session's start leaves it when it hands it over.
  ASSERT_TRUE(state->embedder_slot.get_or_load());
  Rig r(true, state);
  // Swaps both recording hooks for the program's own, so `searched` and `dispatched` stay empty
  // and the events sent are the evidence.
  r.in.answer = live_answer_hooks();
  r.send(ev::Final{AudioSource::Loopback, 10, "What is the retention period for backups?"});
  ASSERT_TRUE(r.pass());
  const auto sent = r.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].starts_with(R"(transcript-event {"kind":"final")")) << sent[0];
  EXPECT_EQ(sent[1], R"(question-cascade-event {"source":"loopback","text":"What is the retention period for backups?","verdict":"likely_question"})");
  EXPECT_TRUE(sent[2].starts_with(R"(live-answer-context-event {"source":"loopback")")) << sent[2];
  EXPECT_NE(sent[2].find(R"("evidence":[{"chunkId":"backups.md#0","text":"The retention period for backups is 30 days.")"),
            std::string::npos)
      << sent[2];
  EXPECT_TRUE(sent[3].starts_with(R"(question-trigger-event {"kind":"triggered","source":"loopback")")) << sent[3];
  // The speculative search of the program: chunk ids of the five best hits in fused order.
  auto searched = r.in.answer.search_local(*r.in.app, "retention period for backups");
  ASSERT_TRUE(searched) << searched.error();
  EXPECT_EQ(*searched, std::vector<std::string>{"backups.md#0"});
  std::filesystem::remove_all(dir);
}

TEST(TranscriptPump, TracingPrintsOneLinePerFinalWithASpan) {
  ::setenv("VELMORRITH_TRACE_SPANS", "", 1);
  Rig r;
  // Printed in whole milliseconds, cut and not rounded: 1234567 microseconds give start_ms=1234.
  r.in.spans->note_speech(AudioSource::Mic, 1'234'567);
  r.in.spans->note_speech(AudioSource::Mic, 2'500'000);
  ::testing::internal::CaptureStderr();
  r.send(ev::Final{AudioSource::Mic, 5, "no span yet"});  // the span is taken by this one
  // The final before it took the span, so this one has none and prints no line.
  r.send(ev::Final{AudioSource::Mic, 6, "nothing to trace"});
  // Handled in the pass at 50 ms, which is the question_ms of the loopback's line; its final comes
  // a pass later, at 100 ms. The microphone had no such interim and shows a dash.
  r.send(ev::Interim{AudioSource::Loopback, 7, "ready ?  "});
  ASSERT_TRUE(r.pass());
  // A single note is both start and end of the span, hence 3000 twice.
  r.in.spans->note_speech(AudioSource::Loopback, 3'000'000);
  r.send(ev::Final{AudioSource::Loopback, 8, "ready ?"});
  ASSERT_TRUE(r.pass());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VELMORRITH_TRACE_SPANS");
  EXPECT_EQ(err,
            "transcript span: source=Mic start_ms=1234 end_ms=2500 words=3 final_ms=50 question_ms=-\n"
            "transcript span: source=Loopback start_ms=3000 end_ms=3000 words=2 final_ms=100 question_ms=50\n");
}

// The tiers' last error ends the transcription, not the capture: its event says whether the
// capture still runs (the front end's to stop), so a session that ended with nothing heard does
// not leave the capture running unseen.
TEST(TranscriptPump, TheEndingErrorSaysWhetherTheCaptureGoesOn) {
  for (const bool capturing : {true, false}) {
    SCOPED_TRACE(capturing ? "capturing" : "capture stopped");
    auto capture = std::make_shared<TestCapture>();
    // Set before the event is handled, since the flag's value is what the event reports.
    capture->set_active(capturing);
    Rig r(false, nullptr, capture);
    bool ended = false;
    r.in.session_ended = [&ended] { ended = true; };
    r.send(ev::Error{"all transcription tiers exhausted"});
    // The pass that handles the error still returns true; the end of the session is told through
    // the session_ended hook.
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(ended);
    ASSERT_EQ(r.sent().size(), 1u);
    EXPECT_EQ(r.sent()[0], std::string(R"(transcript-event {"kind":"error","message":"all transcription tiers exhausted",)") +
                               R"("captureActive":)" + (capturing ? "true" : "false") + "}");
  }
  // Without a capture session to ask, the event is the error alone.
  Rig bare;
  // No session_ended hook is set on this Rig either, and the pass must manage without one.
  bare.send(ev::Error{"gone"});
  EXPECT_TRUE(bare.pass());
  EXPECT_EQ(bare.sent(), std::vector<std::string>{R"(transcript-event {"kind":"error","message":"gone"})"});
}

TEST(TranscriptPump, AClosedChannelEndsThePumpWithoutTheStopFlag) {
  Rig r;
  r.send(ev::Interim{AudioSource::Mic, 10, "last words"});
  // Closes the channel with one event still queued, so the pump has to drain it before it may end.
  r.sender.reset();
  // The thread gets its own copy of the inputs, but the clock and stop flag behind the shared
  // pointers are the same ones the test uses.
  auto in = r.in;
  std::thread t([in]() mutable { transcript_event_pump(std::move(in)); });
  // Time may move only once the pump's thread waits on the clock; an advance made earlier would
  // come before its wait began and not wake it.
  ASSERT_TRUE(r.clock->wait_for_blocked(1));
  r.clock->advance(50ms);
  t.join();  // hangs here if the pump kept going
  // The flag is still down, so the closed channel alone ended the loop.
  EXPECT_FALSE(r.in.stop->load());
  EXPECT_EQ(r.sent().size(), 1u) << "what was queued still went out";
}

}  // namespace
}  // namespace velmorrith::desktop::live
