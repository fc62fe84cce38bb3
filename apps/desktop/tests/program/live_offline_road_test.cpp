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

#include "models/models.hpp"
#include "support/event_client.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/pulse_fixture.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support_testing/word_vocab.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
using velmorrith::platform::credentials::testing::SecretSession;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;
namespace pa = velmorrith::platform::audio::testing;
namespace et = velmorrith::egress_testing;

constexpr const char* kQuestion = "What is the refund window for annual plans?";
constexpr const char* kPassage =
    "Refund policy. The refund window for annual plans is 30 days from the date of purchase; monthly plans are "
    "not refunded.";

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
  const fs::path base = dir / "dev" / "a" / "b" / "c";
  fs::create_directories(base);
  models::TestSettings settings;
  settings.development_base = base;
  models::set_test_settings(settings);
  const auto paths = models::model_file_path(models::spec_for(models::ModelRole::embedder));
  fs::create_directories(paths.first.parent_path());
  fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", paths.first);
  std::ofstream(paths.second) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nrefund\nwindow\nfor\nannual\nplans\n"
                                 "policy\n30\ndays\nfrom\ndate\nof\npurchase\nmonthly\nare\nnot\nrefunded\n?\n.\n;\n";
  return base;
}

// A folder of one policy note, the refund passage.
fs::path policies_folder(const fs::path& dir) {
  const fs::path root = dir / "Policies";
  fs::create_directories(root);
  std::ofstream(root / "refunds.md") << "# Refunds\n\n" << kPassage << "\n";
  return root;
}

// The test program over a null sink of its own, the voice model in place, its models from the
// slow hub only.
struct OfflineProgram {
  TempDir tmp;
  SlowHub hub{tmp.dir};
  std::unique_ptr<pa::PulseServer> server;
  Program p;
  TestSigner key;
  std::optional<IpcInfo> ipc;
  EventClient events;

  OfflineProgram(const char* stem, const std::string& sink) : tmp(stem), p(tmp.dir, stem) {
    auto started = pa::PulseServer::start({{sink, 48000, 2}});
    if (started) server = std::move(*started);
    fs::create_directories(p.data / "models" / "vad");
    fs::copy_file(VELMORRITH_SILERO_MODEL, p.data / "models" / "vad" / "silero_vad.onnx");
  }
  ::testing::AssertionResult start(const std::string& script, const fs::path& dev_base, const std::string& sink,
                                   std::map<std::string, std::string> env = {}) {
    if (!server) return ::testing::AssertionFailure() << "no sound server";
    if (server->pactl({"set-default-sink", sink}) != 0) return ::testing::AssertionFailure() << "no default sink";
    const std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                        "--test-scripted-sentence", script, "--test-model-dev-base", dev_base.string(),
                                        "--test-model-origin", hub.server->origin(), "--test-ca", hub.ca_file.string()};
    env.insert({{"XDG_RUNTIME_DIR", p.runtime.string()},
                {"VELMORRITH_DATA_DIR", ""},
                {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", key.public_hex()},
                {"PULSE_SERVER", server->server()}});
    if (!p.child.spawn(argv, env, p.out, p.err, false)) return ::testing::AssertionFailure() << "no spawn";
    ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    if (!ipc) return ::testing::AssertionFailure() << read_file(p.err);
    const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
    while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
      std::this_thread::sleep_for(25ms);
    }
    if (!events.connect(*ipc)) return ::testing::AssertionFailure() << events.error();
    std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
    return ::testing::AssertionSuccess();
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return reply_text(call_command(*ipc, command, "main", body, kStartBudget));
  }
  // The folder picked through the portal stand-in, then granted.
  ::testing::AssertionResult grant(const fs::path& root, const std::string& display) {
    const std::string picked = call("folder_pick");
    if (picked != "200 " + json::dump(json::Value(root.string()))) return ::testing::AssertionFailure() << picked << read_file(p.err);
    const std::string granted = call("folder_grant_create", json::dump(json::Value(json::Object{
                                                                {"rootPath", json::Value(root.string())},
                                                                {"displayPath", json::Value(display)}})));
    if (!granted.starts_with("200 {")) return ::testing::AssertionFailure() << granted << read_file(p.err);
    return ::testing::AssertionSuccess();
  }
  std::string capture_loopback() {
    const std::string token = key.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
    return call("capture_session_start", R"({"token":")" + token + R"("})");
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
  std::string all_events() {
    std::string all;
    for (const auto& m : events.received()) all += m + "\n";
    return all;
  }
  void stop_all() {
    EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
    EXPECT_EQ(call("capture_session_stop"), "200 null");
    const auto asked = std::chrono::steady_clock::now();
    auto st = p.child.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
    // A download still running ends at its next chunk: it holds no exit up.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kSanitized ? 10s : 3s);
  }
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
  OfflineProgram live("velmorrith-offline-answer", "vt_offline");
  ASSERT_TRUE(live.server);
  const fs::path root = policies_folder(live.tmp.dir);
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal =
      velmorrith::platform::dialog::testing::PortalStandIn::start((*bus)->address(), {0, "file://" + root.string()});
  ASSERT_TRUE(portal) << portal.error().message;
  const fs::path wav = spoken_wav(live.tmp.dir, kQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(live.tmp.dir / "espeak.err") << read_file(live.tmp.dir / "sox.err");
  ASSERT_TRUE(live.start(kQuestion, install_embedder(live.tmp.dir), "vt_offline",
                         {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}}));

  ASSERT_TRUE(live.grant(root, "Policies"));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  EXPECT_EQ(live.server->run({"paplay", "--device=vt_offline", wav.string()}), 0);

  const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(kQuestion));
  const auto final_at = seen_at(live.events, final_text, 60s);
  ASSERT_TRUE(final_at) << live.all_events() << read_file(live.p.err);
  const auto card_at = seen_at(live.events, R"("event":"live-answer-context-event")", 30s);
  ASSERT_TRUE(card_at) << live.all_events() << read_file(live.p.err);
  // The reranker's download began with this question and is still running now that its answer
  // is on the front end.
  EXPECT_EQ(live.ended("reranker"), 0u) << live.all_events();
  EXPECT_EQ(live.model_status("reranker"), "downloading") << live.all_events();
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
  OfflineProgram live("velmorrith-offline-start", "vt_nostart");
  ASSERT_TRUE(live.server);
  const fs::path wav = spoken_wav(live.tmp.dir, kQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(live.tmp.dir / "espeak.err") << read_file(live.tmp.dir / "sox.err");
  const fs::path no_models = live.tmp.dir / "no-models" / "a" / "b" / "c";
  fs::create_directories(no_models);
  ASSERT_TRUE(live.start(kQuestion, no_models, "vt_nostart"));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(live.ended("embedder"), 0u) << live.all_events();
  EXPECT_EQ(live.model_status("embedder"), "downloading") << "the start waited for the download to end";
  EXPECT_LT(answered - asked, kSanitized ? 10s : 3s);

  // The session runs without it: the transcript flows while the download goes on.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(live.server->run({"paplay", "--device=vt_nostart", wav.string()}), 0);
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
  OfflineProgram live("velmorrith-offline-goodbye", "vt_goodbye");
  ASSERT_TRUE(live.server);
  const fs::path root = policies_folder(live.tmp.dir);
  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal =
      velmorrith::platform::dialog::testing::PortalStandIn::start((*bus)->address(), {0, "file://" + root.string()});
  ASSERT_TRUE(portal) << portal.error().message;
  const fs::path wav = spoken_wav(live.tmp.dir, kQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(live.tmp.dir / "espeak.err") << read_file(live.tmp.dir / "sox.err");
  // The word embedder, so that the history's similarity tells these utterances apart.
  const fs::path dev = live.tmp.dir / "dev" / "a" / "b" / "c";
  fs::create_directories(dev);
  models::TestSettings settings;
  settings.development_base = dev;
  models::set_test_settings(settings);
  std::vector<std::string> texts = heard;
  texts.emplace_back(kPassage);
  const auto paths = models::model_file_path(models::spec_for(models::ModelRole::embedder));
  fs::create_directories(paths.first.parent_path());
  fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder_words.onnx", paths.first);
  std::ofstream(paths.second) << velmorrith::testing::word_vocab(texts);
  std::string script;
  for (const std::string& h : heard) script += (script.empty() ? "" : "|") + h;
  ASSERT_TRUE(live.start(script, dev, "vt_goodbye", {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}}));

  ASSERT_TRUE(live.grant(root, "Policies"));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const std::string& h : heard) {
    EXPECT_EQ(live.server->run({"paplay", "--device=vt_goodbye", wav.string()}), 0);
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
