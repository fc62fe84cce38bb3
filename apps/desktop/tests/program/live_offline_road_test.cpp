// The live road through the running program while a model it wants is still on its way: the test
// program's only model origin is a loopback hub that sends every file so slowly that no
// download ends during the test, and nothing else is reachable (no network). A live step answers
// with what is on the computer and never waits for that download:
//  - a heard question's final reaches the front end first, its context follows while the
//    reranker's download is still running;
//  - the bridge start answers while the embedder's download is still running, and the
//    transcript flows;
//  - a reply and the goodbyes after a question are heard, and only the question is answered.
//  - the first live start answers while the voice model still trickles in, and what is said
//    meanwhile is transcribed; its download is told like the other models';
//  - with no embedder on the computer a spoken question still gets its cascade verdict, a
//    trigger and a card from the keyword search.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_road.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;
namespace et = velmorrith::egress_testing;

// A hub whose every file trickles: its downloads run for minutes, never ending in a test.
struct SlowHub {
  et::TestCa ca = *et::TestCa::generate();
  std::unique_ptr<et::HttpsServer> server = *et::HttpsServer::start(ca, [](const et::HttpRequest&) {
    auto r = et::HttpResponse::ok(std::string(1 << 20, 'x'));
    r.trickle_bytes_per_second = 4096;
    return r;
  });
  fs::path ca_file;
  explicit SlowHub(const fs::path& dir) : ca_file(dir / "ca.pem") { std::ofstream(ca_file) << ca.ca_cert_pem; }
};

// The generated embedder alone where the test program looks for its models; the reranker and
// the answer check are not on the computer.
fs::path install_embedder(const fs::path& dir) {
  return dev_models(dir, {{models::ModelRole::embedder, "embedder.onnx", kRefundWords}});
}

// The test program over a null sink of its own, the voice model in place, its models from the
// slow hub only.
struct OfflineRoad : LiveRoad {
  SlowHub hub{tmp.dir};

  OfflineRoad(const char* stem, const std::string& sink) : LiveRoad(stem, sink) {}
  ::testing::AssertionResult start(const std::string& script, const fs::path& dev_base,
                                   std::map<std::string, std::string> env = {}) {
    return LiveRoad::start(script, dev_base,
                           {.args = {"--test-model-origin", hub.server->origin(), "--test-ca", hub.ca_file.string()},
                            .env = std::move(env)});
  }
  // The model's entry in `models_state`: "downloading", "ready", ...
  std::string model_status(const std::string& id) {
    const std::string reply = call("models_state");
    if (!reply.starts_with("200 ")) return reply;
    auto v = json::parse(reply.substr(4));
    if (!v) return reply;
    auto list = json::get_array(*v, "models");
    if (!list) return reply;
    for (const auto& m : **list) {
      if (text_member(m, "id") == id) return text_member(m, "status");
    }
    return "absent";
  }
  // "models:progress" events of the model that say it ended, either way.
  std::size_t ended(const std::string& id) {
    std::size_t n = 0;
    for (const auto& m : events.received()) {
      if (auto v = payload_of(m, "models:progress"); v && text_member(*v, "id") == id) {
        n += text_member(*v, "status") == "ready" || text_member(*v, "status") == "failed";
      }
    }
    return n;
  }
  // A download still running ends at its next chunk: it holds no exit up.
  void stop_all() { LiveRoad::stop_all(kSanitized ? 10s : 3s); }
};

// Waits until a message holds `needle`; the steady time it was first seen.
std::optional<std::chrono::steady_clock::time_point> seen_at(EventClient& events, const std::string& needle,
                                                             std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (events.count(needle) > 0) return std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(LiveOfflineRoad, AQuestionIsAnsweredWhileTheRerankerIsStillDownloadingAndItsFinalComesFirst) {
  OfflineRoad live("velmorrith-offline-answer", "vt_offline");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path root = refund_policy_folder(live.tmp.dir);
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start(kRefundQuestion, install_embedder(live.tmp.dir), portal.env()));

  ASSERT_TRUE(live.grant(root, "Policies"));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  EXPECT_EQ(live.play(wav), 0);

  const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(kRefundQuestion));
  const auto final_at = seen_at(live.events, final_text, 60s);
  ASSERT_TRUE(final_at) << live.all_events() << read_file(live.p.err);
  const auto card_at = seen_at(live.events, R"("event":"live-answer-context-event")", 30s);
  ASSERT_TRUE(card_at) << live.all_events() << read_file(live.p.err);
  // The reranker's download began with this question and is still running now that its answer
  // is on the front end.
  EXPECT_EQ(live.ended("reranker"), 0u) << live.all_events();
  EXPECT_EQ(live.model_status("reranker"), "downloading") << live.all_events();
  // The program says the download began before its request reaches the hub, and on a busy
  // machine the request may come well after the card.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       live.hub.server->request_count() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(live.hub.server->request_count(), 1u);
  // A generous bound: what it guards is that no download's time is in it.
  EXPECT_LT(*card_at - *final_at, kSanitized ? 15s : 5s);

  const auto got = live.events.received();
  std::optional<std::size_t> final_index, context_index;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!final_index && got[i].find(final_text) != std::string::npos) final_index = i;
    if (!context_index && payload_of(got[i], "live-answer-context-event")) context_index = i;
  }
  ASSERT_TRUE(final_index && context_index);
  EXPECT_LT(*final_index, *context_index) << "the final waited for its answer\n" << live.all_events();
  auto context = payload_of(got[*context_index], "live-answer-context-event");
  ASSERT_TRUE(context);
  const json::Value* card = context->find("instantCard");
  ASSERT_TRUE(card != nullptr && !card->is_null()) << json::dump(*context);
  EXPECT_EQ(text_member(*card, "relativePath"), "refunds.md") << "answered from the computer's own files";
  live.stop_all();
}

TEST(LiveOfflineRoad, TheBridgeStartAnswersWhileTheEmbedderIsStillDownloading) {
  OfflineRoad live("velmorrith-offline-start", "vt_nostart");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start(kRefundQuestion, no_dev_models(live.tmp.dir)));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(live.ended("embedder"), 0u) << live.all_events();
  EXPECT_EQ(live.model_status("embedder"), "downloading") << "the start waited for the download to end";
  EXPECT_LT(answered - asked, kSanitized ? 10s : 3s);

  // The session runs without it: the transcript flows while the download goes on.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(live.play(wav), 0);
  ASSERT_TRUE(live.events.wait_for(R"("event":"transcript-event")", 60s)) << live.all_events() << read_file(live.p.err);
  EXPECT_EQ(live.model_status("embedder"), "downloading");
  live.stop_all();
}

// A loopback stand-in for the product's download hosts and the voice model's publisher: the
// published voice model, sent at `bytes_per_second`; no other file (with `hang_others`, every
// other file's request is taken and never answered, as a host that holds does).
struct VoiceHub {
  velmorrith::support::Result<et::TestCa> ca = et::TestCa::generate(
      {"downloads.velmorrith.com", "mirror.velmorrith.com", "raw.githubusercontent.com", "huggingface.co"});
  std::unique_ptr<et::HttpsServer> server;
  fs::path ca_file;

  VoiceHub(const fs::path& dir, std::size_t bytes_per_second, bool hang_others = false) : ca_file(dir / "voice-ca.pem") {
    if (!ca) return;
    std::ofstream(ca_file) << ca->ca_cert_pem;
    std::ifstream in(VELMORRITH_SILERO_MODEL, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto started = et::HttpsServer::start(*ca, [model = bytes.str(), bytes_per_second, hang_others](const et::HttpRequest& req) {
      if (!req.target.ends_with("/silero_vad.onnx")) {
        if (!hang_others) return et::HttpResponse::with_status(404);
        et::HttpResponse held;
        held.stall_before_headers = true;
        return held;
      }
      auto r = et::HttpResponse::ok(model);
      r.trickle_bytes_per_second = bytes_per_second;
      return r;
    });
    if (started) server = std::move(*started);
  }
  // The test program's arguments: every product host and the publisher reach this hub.
  [[nodiscard]] std::vector<std::string> args() const {
    std::vector<std::string> out{"--test-ca", ca_file.string()};
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "raw.githubusercontent.com"}) {
      out.push_back("--test-connect-to");
      out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server->port()));
    }
    return out;
  }
};

// The voice model's "models:progress" events, in order.
std::vector<json::Value> voice_progress(EventClient& events) {
  std::vector<json::Value> out;
  for (const auto& m : events.received()) {
    if (auto v = payload_of(m, "models:progress"); v && text_member(*v, "id") == "voice_activity") out.push_back(*v);
  }
  return out;
}

// A first live session on a computer without the voice model, which comes at 40 KB/s (about a
// minute): the start answers at once, the download is told as needed and in progress, what is
// said meanwhile reaches the transcript, and the session and the program stop without waiting
// for the download.
TEST(LiveOfflineRoad, TheFirstStartAnswersWhileTheVoiceModelTricklesInAndSpeechIsTranscribed) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  OfflineRoad live("velmorrith-offline-voice", "vt_voice");
  ASSERT_TRUE(live.server) << live.server_error;
  fs::remove(live.p.data / "models" / "vad" / "silero_vad.onnx");
  VoiceHub voice(live.tmp.dir, 40 * 1024);
  ASSERT_TRUE(voice.server);
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  std::vector<std::string> args{"--test-model-origin", live.hub.server->origin()};
  for (const auto& a : voice.args()) args.push_back(a);
  ASSERT_TRUE(live.LiveRoad::start(kRefundQuestion, no_dev_models(live.tmp.dir), {.args = args}));
  EXPECT_EQ(live.model_status("voice_activity"), "waiting");
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kSanitized ? 5s : 1s) << "the start waited for the voice model";
  const auto needed = [&] {
    for (const auto& m : live.events.received()) {
      if (auto v = payload_of(m, "models:needed"); v && text_member(*v, "id") == "voice_activity") return true;
    }
    return false;
  };
  const auto needed_by = std::chrono::steady_clock::now() + 10s;
  while (!needed() && std::chrono::steady_clock::now() < needed_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(needed()) << live.all_events();

  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  EXPECT_EQ(live.play(wav), 0);
  const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(kRefundQuestion));
  ASSERT_TRUE(live.events.wait_for(final_text, 60s)) << live.all_events() << read_file(live.p.err);
  EXPECT_EQ(live.model_status("voice_activity"), "downloading") << "transcribed while the voice model was on its way";

  // Its progress is told as it comes, the bytes growing.
  const auto progress_by = std::chrono::steady_clock::now() + 10s;
  while (voice_progress(live.events).size() < 3 && std::chrono::steady_clock::now() < progress_by) {
    std::this_thread::sleep_for(20ms);
  }
  const auto progress = voice_progress(live.events);
  EXPECT_EQ(text_member(progress.front(), "status"), "downloading");
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(text_member(p, "status"), "downloading") << json::dump(p);
    const auto done = json::get_uint(p, "doneBytes", 0, UINT64_MAX);
    ASSERT_TRUE(done);
    EXPECT_GE(*done, last);
    last = *done;
  }
  EXPECT_GT(last, 0u);
  // A stop during the download: neither the session's nor the program's waits for it.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, kSanitized ? 5s : 1s);
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  live.expect_clean_exit(kSanitized ? 10s : 3s);
  EXPECT_FALSE(fs::exists(live.p.data / "models" / "vad" / "silero_vad.onnx")) << "a cut download keeps nothing";
}

// A search has begun the embedder's download from a host that takes the request and never
// answers; a first live start then needs the voice model, which trickles from the product's
// hosts: its download begins within a second of the start, beside the embedder's, not behind it.
TEST(LiveOfflineRoad, TheVoiceModelIsFetchedAtOnceBesideAnEmbedderDownloadThatNeverAnswers) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  OfflineRoad live("velmorrith-offline-beside", "vt_beside");
  ASSERT_TRUE(live.server) << live.server_error;
  fs::remove(live.p.data / "models" / "vad" / "silero_vad.onnx");
  VoiceHub hub(live.tmp.dir, 40 * 1024, /*hang_others=*/true);
  ASSERT_TRUE(hub.server);
  std::vector<std::string> args{"--test-model-origin", hub.server->origin()};
  for (const auto& a : hub.args()) args.push_back(a);
  ASSERT_TRUE(live.LiveRoad::start(kRefundQuestion, no_dev_models(live.tmp.dir), {.args = args}));
  ASSERT_EQ(live.call("local_retrieval_search", R"({"query":"refund window","topK":5})"), "200 []");
  ASSERT_TRUE(live.events.wait_for(R"("id":"embedder","status":"downloading")", 10s)) << live.all_events();
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  const auto begun = seen_at(live.events, R"("id":"voice_activity","status":"downloading")", 10s);
  ASSERT_TRUE(begun) << "the voice model waited behind the embedder\n" << live.all_events();
  EXPECT_LT(*begun - asked, kSanitized ? 5s : 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*begun - asked).count() << " ms";
  EXPECT_EQ(live.model_status("embedder"), "downloading") << "the embedder's download goes on beside it";
  live.stop_all();
}

// With no embedder on this computer (its download trickling from the slow hub) a live question
// is still heard: its cascade verdict, its trigger and a card from the keyword search of the
// folder granted in an earlier run.
TEST(LiveOfflineRoad, WithoutTheEmbedderASpokenQuestionIsTriggeredAndAnsweredFromTheKeywordSearch) {
  // The first run, with the embedder, indexes the folder; the second runs on its data folder.
  OfflineRoad first("velmorrith-offline-index", "");
  const fs::path root = refund_policy_folder(first.tmp.dir);
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  ASSERT_TRUE(first.start(kRefundQuestion, install_embedder(first.tmp.dir), portal.env()));
  ASSERT_TRUE(first.grant(root, "Policies"));
  first.expect_clean_exit();

  OfflineRoad live("velmorrith-offline-keyword", "vt_keyword");
  ASSERT_TRUE(live.server) << live.server_error;
  fs::remove_all(live.p.data);
  fs::copy(first.p.data, live.p.data, fs::copy_options::recursive);
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  ASSERT_TRUE(live.start(kRefundQuestion, no_dev_models(live.tmp.dir)));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  EXPECT_EQ(live.model_status("embedder"), "downloading");
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  EXPECT_EQ(live.play(wav), 0);

  ASSERT_TRUE(live.events.wait_for(R"("event":"question-trigger-event")", 60s)) << live.all_events() << read_file(live.p.err);
  std::optional<json::Value> cascade, context, trigger;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "question-cascade-event"); v && !cascade) cascade = v;
    if (auto v = payload_of(m, "live-answer-context-event"); v && !context) context = v;
    if (auto v = payload_of(m, "question-trigger-event"); v && !trigger) trigger = v;
  }
  ASSERT_TRUE(cascade && trigger) << live.all_events();
  EXPECT_EQ(text_member(*cascade, "text"), kRefundQuestion);
  EXPECT_EQ(text_member(*cascade, "verdict"), "likely_question");
  EXPECT_EQ(text_member(*trigger, "kind"), "triggered") << json::dump(*trigger);
  ASSERT_TRUE(context) << live.all_events() << read_file(live.p.err);
  const json::Value* card = context->find("instantCard");
  ASSERT_TRUE(card != nullptr && !card->is_null()) << json::dump(*context);
  EXPECT_EQ(text_member(*card, "relativePath"), "refunds.md") << "answered from the keyword search";
  EXPECT_EQ(live.model_status("embedder"), "downloading") << "answered before the embedder came";
  // What the session does without is told: the embedder is needed and on its way, once.
  std::size_t needed = 0;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "models:needed"); v && text_member(*v, "id") == "embedder") ++needed;
  }
  EXPECT_EQ(needed, 1u) << live.all_events();
  live.stop_all();
}

// A caller's question, the user's reply and their goodbyes, as a telephone call ends: each is
// heard as a final, and only the question is triggered and answered; the reply is not glued on
// as its clarification, nor the goodbyes on each other.
TEST(LiveOfflineRoad, AReplyAndTheGoodbyesAfterAQuestionAreNotTriggered) {
  constexpr const char* kAsked = "Where are you calling from?";
  const std::vector<std::string> heard{kAsked, "In Dallas.", "Okay, thanks, bye-bye.", "Bye."};
  OfflineRoad live("velmorrith-offline-goodbye", "vt_goodbye");
  ASSERT_TRUE(live.server) << live.server_error;
  const fs::path root = refund_policy_folder(live.tmp.dir);
  PortalBus portal;
  ASSERT_TRUE(portal.start(root));
  const fs::path wav = live.speak(kRefundQuestion);
  ASSERT_FALSE(wav.empty()) << live.speech_errors();
  // The word embedder, so that the history's similarity tells these utterances apart.
  std::vector<std::string> texts = heard;
  texts.emplace_back(kRefundPassage);
  const fs::path dev =
      dev_models(live.tmp.dir, {{models::ModelRole::embedder, "embedder_words.onnx", velmorrith::testing::word_vocab(texts)}});
  std::string script;
  for (const std::string& h : heard) script += (script.empty() ? "" : "|") + h;
  ASSERT_TRUE(live.start(script, dev, portal.env()));

  ASSERT_TRUE(live.grant(root, "Policies"));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const std::string& h : heard) {
    EXPECT_EQ(live.play(wav), 0);
    const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(h));
    ASSERT_TRUE(seen_at(live.events, final_text, 60s)) << h << "\n" << live.all_events() << read_file(live.p.err);
  }
  // The question's answer has come; anything the goodbyes set off would have by now as well.
  ASSERT_TRUE(seen_at(live.events, R"("event":"question-trigger-event")", 30s)) << live.all_events();
  std::this_thread::sleep_for(1s);
  std::vector<std::string> triggered;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "question-trigger-event"); v && text_member(*v, "kind") == "triggered") {
      triggered.push_back(text_member(*v, "text"));
    }
  }
  ASSERT_EQ(triggered.size(), 1u) << live.all_events();
  EXPECT_EQ(triggered[0], kAsked);
  live.stop_all();
}

}  // namespace
