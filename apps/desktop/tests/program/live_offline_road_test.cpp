// The live road through the running program while a model it wants is still on its way: the test
// program's only model origin is a loopback hub that sends every file so slowly that no
// download ends during the test, and nothing else is reachable (no network). A live step answers
// with what is on the computer and never waits for that download:
//  - a heard question's final reaches the front end first, its context follows while the
//    reranker's download is still running;
//  - the bridge start answers while the embedder's download is still running, and the
//    transcript flows;
//  - a reply and the goodbyes after a question are heard, and only the question is answered.
#include <algorithm>
#include <chrono>
#include <fstream>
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
