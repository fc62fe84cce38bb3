// The live answer's road through the running program, as a new user meets it: a folder picked
// through the desktop portal (a stand-in on a private session bus) and granted, cloud reading
// allowed for the signed-in account, a capture started with a signed token on a private
// PulseAudio daemon's null sink, and the bridge started with the test program's scripted tier,
// which hears the question as one final utterance. The front end's event stream then carries the
// question's cascade, its context with the folder's passage as evidence, and its trigger, under
// one correlation id; stopping the bridge leaves no thread of it behind.
#include <utility>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;

// What the scripted tier hears before the question: a greeting and a statement, neither a question.
constexpr const char* kGreeting = "Hello everyone, thanks for joining the call today.";
constexpr const char* kStatement = "The marketing team owns the build.";

// The names of the process's threads, sorted (their count is what must come back).
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = read_file(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The thread names once the capture's sound-server connection is up and nothing has changed
// for half a second (bounded; the last look when the bound runs out).
std::vector<std::string> settled_threads(pid_t pid) {
  std::vector<std::string> last = thread_names(pid);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    auto now = thread_names(pid);
    const bool connected = std::find(now.begin(), now.end(), "threaded-ml") != now.end();
    if (connected && now == last) return now;
    last = std::move(now);
  }
  return last;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + ",";
  return out;
}

// The generated embedder, cross-encoder and answer check where the test program looks for its
// models, all with one vocabulary holding the words of the question and the passage.
fs::path install_models(const fs::path& dir) {
  return dev_models(dir, {{models::ModelRole::embedder, "embedder.onnx", kRefundWords},
                          {models::ModelRole::reranker, "reranker.onnx", kRefundWords},
                          {models::ModelRole::answer_check, "reranker.onnx", kRefundWords}});
}

TEST(LiveAnswerRoad, AHeardQuestionGetsItsContextWithTheGrantedFolderPassage) {
  LiveRoad live("velmorrith-answer-road", "vt_answer");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path root = refund_policy_folder(live.tmp.dir);
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  const fs::path dev = install_models(live.tmp.dir);
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  // The event stream is connected once the folder is granted and searched.
  ASSERT_TRUE(live.start(std::string(kGreeting) + "|" + kStatement + "|" + kRefundQuestion, dev,
                         {.env = portal.env(), .listen = false}));

  // Sign in, pick and grant the folder, allow cloud reading of it for this account.
  ASSERT_EQ(live.call("retrieval_set_account", R"({"userId":"u-1"})"), "200 null");
  std::string grant;
  ASSERT_TRUE(live.grant(root, "Policies", &grant));
  auto grant_v = json::parse(grant.substr(4));
  ASSERT_TRUE(grant_v);
  const std::string source = text_member(*grant_v, "source_id");
  ASSERT_FALSE(source.empty()) << grant;
  const std::string consent(64, 'c');
  ASSERT_EQ(live.call("folder_grant_set_cloud_read",
                      R"({"sourceId":")" + source + R"(","consentId":")" + consent + R"("})"),
            "200 null");
  // The folder is searchable, and the embedder and the scoring models are resident before the
  // threads are counted (their runtimes' threads live with the models, not with the bridge).
  const std::string found = live.call("local_retrieval_search", R"({"query":"refund window","topK":3})");
  ASSERT_NE(found.find("refunds.md"), std::string::npos) << found;
  const std::string best =
      live.call("local_best_passage", json::dump(json::Value(json::Object{{"query", json::Value(kRefundQuestion)}})));
  ASSERT_TRUE(best.starts_with("200 {")) << best;

  ASSERT_TRUE(live.listen());
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  // The capture's sound-server threads come up just after its start; count once they have.
  const std::vector<std::string> threads_before = settled_threads(live.p.child.pid());
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  // Three utterances spoken into the null sink; the scripted tier hears them as the greeting,
  // the statement and the question.
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const char* heard : {kGreeting, kStatement}) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string cascade = std::string(R"("text":")") + heard + "\"";
    ASSERT_TRUE(live.events.wait_for(cascade, 60s)) << heard << read_file(live.p.err);
  }
  EXPECT_EQ(live.play(wav), 0);

  const bool triggered = live.events.wait_for(R"("event":"question-trigger-event")", 90s);
  const auto got = live.events.received();
  std::string all;
  for (const auto& m : got) all += m + "\n";
  ASSERT_TRUE(triggered) << all << read_file(live.p.err);

  std::optional<json::Value> cascade, context, trigger;
  std::size_t context_at = 0, trigger_at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (auto v = payload_of(got[i], "question-cascade-event"); v && text_member(*v, "text") != kRefundQuestion) {
      // The greeting and the statement: judged, never taken for questions.
      EXPECT_NE(text_member(*v, "verdict"), "likely_question") << got[i];
    }
    if (auto v = payload_of(got[i], "question-cascade-event"); v && !cascade && text_member(*v, "text") == kRefundQuestion) {
      cascade = v;
    }
    if (auto v = payload_of(got[i], "live-answer-context-event"); v && !context) {
      context = v;
      context_at = i;
    }
    if (auto v = payload_of(got[i], "question-trigger-event"); v && !trigger) {
      trigger = v;
      trigger_at = i;
    }
  }
  ASSERT_TRUE(cascade) << all;
  EXPECT_EQ(text_member(*cascade, "text"), kRefundQuestion);
  EXPECT_EQ(text_member(*cascade, "verdict"), "likely_question");
  ASSERT_TRUE(context) << all << read_file(live.p.err);
  ASSERT_TRUE(trigger) << all;
  EXPECT_LT(context_at, trigger_at);
  EXPECT_EQ(text_member(*trigger, "kind"), "triggered");
  EXPECT_EQ(text_member(*trigger, "text"), kRefundQuestion) << "only the question is triggered";
  const json::Value* card = context->find("instantCard");
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->is_null()) << json::dump(*context);
  const std::string id = text_member(*trigger, "correlationId");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(text_member(*context, "correlationId"), id);
  // The passage of the granted folder is the evidence, with the account's consent as its grant.
  auto evidence = json::get_array(*context, "evidence");
  ASSERT_TRUE(evidence && !(*evidence)->empty()) << json::dump(*context);
  const auto& first = (*evidence)->front();
  EXPECT_EQ(text_member(first, "relativePath"), "refunds.md");
  EXPECT_EQ(text_member(first, "origin"), "local_folder");
  EXPECT_EQ(text_member(first, "grantId"), consent);
  EXPECT_NE(text_member(first, "text").find("The refund window for annual plans is 30 days"), std::string::npos)
      << json::dump(first);

  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 false");
  // Every thread of the bridge ended with it: none is left that was not there before. (A
  // short-lived helper of the program, counted before, may have ended meanwhile; a joined
  // thread's task entry goes just after its join returns, one left running stays.)
  auto leftover = [&](const std::vector<std::string>& after) {
    std::vector<std::string> left = after;
    for (const auto& name : threads_before) {
      if (auto it = std::find(left.begin(), left.end(), name); it != left.end()) left.erase(it);
    }
    return left;
  };
  auto threads_after = thread_names(live.p.child.pid());
  for (auto by = std::chrono::steady_clock::now() + 10s;
       !leftover(threads_after).empty() && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(50ms);
    threads_after = thread_names(live.p.child.pid());
  }
  const auto left = leftover(threads_after);
  EXPECT_TRUE(left.empty()) << "left after the bridge stopped: " << joined(left) << "\nbefore: " << joined(threads_before)
                            << "\nafter:  " << joined(threads_after);
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  live.expect_clean_exit();
}

// The answer check is not in this build (its file has no published pin), so every live answer is
// scored by the reranker alone. That must still be an answer with its confidence, whose
// sufficiency and closest-only rules run: the note's question gets the note's sentence, and a
// question that no granted file answers gets no confident card.
TEST(LiveAnswerRoad, WithoutTheAnswerCheckTheCardKeepsItsConfidenceAndItsDoubt) {
  constexpr const char* kNoteQuestion = "What time does the nightly build start?";
  constexpr const char* kNowhere = "What is the default port of the database server?";
  constexpr const char* kNote = "The nightly build starts at 01:30 UTC.";
  constexpr const char* kBuilding =
      "# Building\n\nTo build the project, run make in the top folder. The build takes about ten minutes on a "
      "laptop, and the first build also fetches the test data.\n";
  LiveRoad live("velmorrith-no-check", "vt_check");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path root = live.tmp.dir / "Notes";
  fs::create_directories(root);
  std::ofstream(root / "nightly.md") << kNote << "\n";
  std::ofstream(root / "building.md") << kBuilding;
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  // The word embedder over the words of the notes and questions, and a reranker sure of every
  // passage (the generated cross-encoders carry no meaning); no answer-check model anywhere.
  // The generated reranker's table has 32 rows: its words beyond them are unknown to it.
  const fs::path dev = dev_models(
      live.tmp.dir,
      {{models::ModelRole::embedder, "embedder_words.onnx",
        velmorrith::testing::word_vocab({kNoteQuestion, kNowhere, kNote, kBuilding})},
       {models::ModelRole::reranker, "reranker_sure.onnx", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n"}});
  const fs::path wav = live.speak(kNoteQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  auto env = portal.env();
  env.emplace("VELMORRITH_DIAGNOSTICS", "1");
  // The event stream is connected once both files are searchable.
  ASSERT_TRUE(live.start(std::string(kNoteQuestion) + "|" + kNowhere, dev, {.env = std::move(env), .listen = false}));
  ASSERT_TRUE(live.grant(root, "Notes"));
  // Both files are searchable before the session starts.
  live.wait_until_searchable(R"({"query":"nightly build","topK":3})", "nightly.md");

  ASSERT_TRUE(live.listen());
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  // Each utterance is heard as the next scripted question; its context comes before its trigger.
  std::map<std::string, json::Value> contexts;
  for (const char* heard : {kNoteQuestion, kNowhere}) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string needle = std::string(R"("normalizedText":")") + heard + "\"";
    ASSERT_TRUE(live.events.wait_for(needle, 90s)) << heard << read_file(live.p.err);
  }
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "live-answer-context-event")) contexts.emplace(text_member(*v, "normalizedText"), *v);
  }
  ASSERT_EQ(contexts.count(kNoteQuestion), 1u);
  ASSERT_EQ(contexts.count(kNowhere), 1u);

  const json::Value& note = contexts.at(kNoteQuestion);
  const json::Value* card = note.find("instantCard");
  ASSERT_TRUE(card && !card->is_null()) << json::dump(note);
  EXPECT_EQ(text_member(*card, "text"), kNote) << json::dump(note);
  EXPECT_EQ(text_member(*card, "relativePath"), "nightly.md");
  const json::Value* confidence = note.find("retrievalConfidence");
  ASSERT_NE(confidence, nullptr);
  EXPECT_FALSE(confidence->is_null()) << "the reranker's score stands without the answer check: " << json::dump(note);

  const json::Value& nowhere = contexts.at(kNowhere);
  const json::Value* other = nowhere.find("instantCard");
  ASSERT_NE(other, nullptr);
  if (!other->is_null()) {
    const json::Value* closest = nowhere.find("closestOnly");
    ASSERT_NE(closest, nullptr);
    EXPECT_TRUE(closest->if_bool() && *closest->if_bool()) << "no granted file answers it: " << json::dump(nowhere);
  }
  EXPECT_NE(read_file(live.p.err).find("[LA-03] "), std::string::npos) << "the missing answer check is told in diagnostics";

  live.stop_all();
}

TEST(LiveAnswerRoad, WithoutTheEmbedderEachSessionSaysSoOnce) {
  LiveRoad live("velmorrith-no-embedder", "vt_plain");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  // No on-device model is anywhere the program looks but the voice-activity model, and nowhere
  // to fetch one from: its download, which the session does not wait for, fails at once.
  ASSERT_TRUE(live.start(kRefundQuestion, no_dev_models(live.tmp.dir), {.args = {"--test-model-origin", "none"}}));
  auto embedder_failures = [&] {
    int n = 0;
    for (const auto& m : live.events.received()) {
      if (auto v = payload_of(m, "models:progress")) {
        n += text_member(*v, "id") == "embedder" && text_member(*v, "status") == "failed";
      }
    }
    return n;
  };
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  // The session runs without the embedder, and the front end hears of it once.
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  ASSERT_TRUE(live.events.wait_for(R"("status":"failed")", 10s)) << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(live.play(wav), 0);
  ASSERT_TRUE(live.events.wait_for(R"("event":"transcript-event")", 60s)) << read_file(live.p.err);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(embedder_failures(), 1) << "the heard utterance tells it no second time";
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  // A new session says it again, once.
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  for (auto by = std::chrono::steady_clock::now() + 10s; embedder_failures() < 2 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(embedder_failures(), 2);
  live.stop_all();
}

}  // namespace
