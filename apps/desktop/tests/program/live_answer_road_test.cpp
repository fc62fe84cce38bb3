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

#include "models/models.hpp"
#include "support/event_client.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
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

constexpr const char* kQuestion = "What is the refund window for annual plans?";
// What the scripted tier hears before the question: a greeting and a statement, neither a question.
constexpr const char* kGreeting = "Hello everyone, thanks for joining the call today.";
constexpr const char* kStatement = "The marketing team owns the build.";
constexpr const char* kPassage =
    "Refund policy. The refund window for annual plans is 30 days from the date of purchase; monthly plans are "
    "not refunded.";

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
  const fs::path base = dir / "dev" / "a" / "b" / "c";
  fs::create_directories(base);
  models::TestSettings settings;
  settings.development_base = base;
  models::set_test_settings(settings);
  const std::string vocab =
      "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nrefund\nwindow\nfor\nannual\nplans\npolicy\n30\ndays\nfrom\n"
      "date\nof\npurchase\nmonthly\nare\nnot\nrefunded\n?\n.\n;\n";
  const std::pair<models::ModelRole, const char*> files[] = {{models::ModelRole::embedder, "embedder.onnx"},
                                                             {models::ModelRole::reranker, "reranker.onnx"},
                                                             {models::ModelRole::answer_check, "reranker.onnx"}};
  for (const auto& [role, file] : files) {
    const auto paths = models::model_file_path(models::spec_for(role));
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / file, paths.first);
    std::ofstream(paths.second) << vocab;
  }
  return base;
}

TEST(LiveAnswerRoad, AHeardQuestionGetsItsContextWithTheGrantedFolderPassage) {
  namespace pa = velmorrith::platform::audio::testing;
  TempDir tmp("velmorrith-answer-road");
  const fs::path root = tmp.dir / "Policies";
  fs::create_directories(root);
  std::ofstream(root / "refunds.md") << "# Refunds\n\n" << kPassage << "\n";

  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = velmorrith::platform::dialog::testing::PortalStandIn::start((*bus)->address(), {0, "file://" + root.string()});
  ASSERT_TRUE(portal) << portal.error().message;
  auto server = pa::PulseServer::start({{"vt_answer", 48000, 2}});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_EQ((*server)->pactl({"set-default-sink", "vt_answer"}), 0);

  Program p(tmp.dir, "answer-road");
  const fs::path dev = install_models(tmp.dir);
  fs::create_directories(p.data / "models" / "vad");
  fs::copy_file(VELMORRITH_SILERO_MODEL, p.data / "models" / "vad" / "silero_vad.onnx");
  const fs::path wav = spoken_wav(tmp.dir, kQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(tmp.dir / "espeak.err") << read_file(tmp.dir / "sox.err");
  TestSigner k;
  const std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                      "--test-scripted-sentence",
                                      std::string(kGreeting) + "|" + kStatement + "|" + kQuestion,
                                      "--test-model-dev-base", dev.string()};
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                               {"VELMORRITH_DATA_DIR", ""},
                                               {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", k.public_hex()},
                                               {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                                               {"PULSE_SERVER", (*server)->server()}};
  ASSERT_TRUE(p.child.spawn(argv, env, p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    // A session's first start loads its models, which under a sanitizer takes longer than a
    // plain call's bound (10.4 s seen under ThreadSanitizer).
    auto r = call_command(*ipc, command, "main", body, kStartBudget);
    return reply_text(r);
  };
  // The main window appears shortly after start (a loaded machine may take a while).
  const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
  while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
    std::this_thread::sleep_for(25ms);
  }

  // Sign in, pick and grant the folder, allow cloud reading of it for this account.
  ASSERT_EQ(call("retrieval_set_account", R"({"userId":"u-1"})"), "200 null");
  ASSERT_EQ(call("folder_pick"), "200 " + json::dump(json::Value(root.string()))) << read_file(p.err);
  const std::string grant = call("folder_grant_create", json::dump(json::Value(json::Object{
                                                            {"rootPath", json::Value(root.string())},
                                                            {"displayPath", json::Value("Policies")}})));
  ASSERT_TRUE(grant.starts_with("200 {")) << grant << read_file(p.err);
  auto grant_v = json::parse(grant.substr(4));
  ASSERT_TRUE(grant_v);
  const std::string source = text_member(*grant_v, "source_id");
  ASSERT_FALSE(source.empty()) << grant;
  const std::string consent(64, 'c');
  ASSERT_EQ(call("folder_grant_set_cloud_read",
                 R"({"sourceId":")" + source + R"(","consentId":")" + consent + R"("})"),
            "200 null");
  // The folder is searchable, and the embedder and the scoring models are resident before the
  // threads are counted (their runtimes' threads live with the models, not with the bridge).
  const std::string found = call("local_retrieval_search", R"({"query":"refund window","topK":3})");
  ASSERT_NE(found.find("refunds.md"), std::string::npos) << found;
  const std::string best = call("local_best_passage", json::dump(json::Value(json::Object{{"query", json::Value(kQuestion)}})));
  ASSERT_TRUE(best.starts_with("200 {")) << best;

  EventClient events;
  ASSERT_TRUE(events.connect(*ipc)) << events.error();
  std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
  const std::string token = k.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  ASSERT_EQ(call("capture_session_start", R"({"token":")" + token + R"("})"), "200 null") << read_file(p.err);
  // The capture's sound-server threads come up just after its start; count once they have.
  const std::vector<std::string> threads_before = settled_threads(p.child.pid());
  ASSERT_EQ(call("transcript_bridge_start"), "200 null") << read_file(p.err);
  // Three utterances spoken into the null sink; the scripted tier hears them as the greeting,
  // the statement and the question.
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  for (const char* heard : {kGreeting, kStatement}) {
    EXPECT_EQ((*server)->run({"paplay", "--device=vt_answer", wav.string()}), 0);
    const std::string cascade = std::string(R"("text":")") + heard + "\"";
    ASSERT_TRUE(events.wait_for(cascade, 60s)) << heard << read_file(p.err);
  }
  EXPECT_EQ((*server)->run({"paplay", "--device=vt_answer", wav.string()}), 0);

  const bool triggered = events.wait_for(R"("event":"question-trigger-event")", 90s);
  const auto got = events.received();
  std::string all;
  for (const auto& m : got) all += m + "\n";
  ASSERT_TRUE(triggered) << all << read_file(p.err);

  std::optional<json::Value> cascade, context, trigger;
  std::size_t context_at = 0, trigger_at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (auto v = payload_of(got[i], "question-cascade-event"); v && text_member(*v, "text") != kQuestion) {
      // The greeting and the statement: judged, never taken for questions.
      EXPECT_NE(text_member(*v, "verdict"), "likely_question") << got[i];
    }
    if (auto v = payload_of(got[i], "question-cascade-event"); v && !cascade && text_member(*v, "text") == kQuestion) {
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
  EXPECT_EQ(text_member(*cascade, "text"), kQuestion);
  EXPECT_EQ(text_member(*cascade, "verdict"), "likely_question");
  ASSERT_TRUE(context) << all << read_file(p.err);
  ASSERT_TRUE(trigger) << all;
  EXPECT_LT(context_at, trigger_at);
  EXPECT_EQ(text_member(*trigger, "kind"), "triggered");
  EXPECT_EQ(text_member(*trigger, "text"), kQuestion) << "only the question is triggered";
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

  EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(call("transcript_bridge_is_active"), "200 false");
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
  auto threads_after = thread_names(p.child.pid());
  for (auto by = std::chrono::steady_clock::now() + 10s;
       !leftover(threads_after).empty() && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(50ms);
    threads_after = thread_names(p.child.pid());
  }
  const auto left = leftover(threads_after);
  EXPECT_TRUE(left.empty()) << "left after the bridge stopped: " << joined(left) << "\nbefore: " << joined(threads_before)
                            << "\nafter:  " << joined(threads_after);
  EXPECT_EQ(call("capture_session_stop"), "200 null");
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

// The answer check is not in this build (its file has no published pin), so every live answer is
// scored by the reranker alone. That must still be an answer with its confidence, whose
// sufficiency and closest-only rules run: the note's question gets the note's sentence, and a
// question that no granted file answers gets no confident card.
TEST(LiveAnswerRoad, WithoutTheAnswerCheckTheCardKeepsItsConfidenceAndItsDoubt) {
  namespace pa = velmorrith::platform::audio::testing;
  constexpr const char* kNoteQuestion = "What time does the nightly build start?";
  constexpr const char* kNowhere = "What is the default port of the database server?";
  constexpr const char* kNote = "The nightly build starts at 01:30 UTC.";
  constexpr const char* kBuilding =
      "# Building\n\nTo build the project, run make in the top folder. The build takes about ten minutes on a "
      "laptop, and the first build also fetches the test data.\n";
  TempDir tmp("velmorrith-no-check");
  const fs::path root = tmp.dir / "Notes";
  fs::create_directories(root);
  std::ofstream(root / "nightly.md") << kNote << "\n";
  std::ofstream(root / "building.md") << kBuilding;

  auto bus = SecretSession::start(false);
  ASSERT_TRUE(bus) << bus.error().message;
  auto portal = velmorrith::platform::dialog::testing::PortalStandIn::start((*bus)->address(), {0, "file://" + root.string()});
  ASSERT_TRUE(portal) << portal.error().message;
  auto server = pa::PulseServer::start({{"vt_check", 48000, 2}});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_EQ((*server)->pactl({"set-default-sink", "vt_check"}), 0);
  Program p(tmp.dir, "no-check");
  // The word embedder over the words of the notes and questions, and a reranker sure of every
  // passage (the generated cross-encoders carry no meaning); no answer-check model anywhere.
  const fs::path dev = tmp.dir / "dev" / "a" / "b" / "c";
  fs::create_directories(dev);
  models::TestSettings settings;
  settings.development_base = dev;
  models::set_test_settings(settings);
  const std::string words = velmorrith::testing::word_vocab({kNoteQuestion, kNowhere, kNote, kBuilding});
  const std::pair<models::ModelRole, const char*> files[] = {{models::ModelRole::embedder, "embedder_words.onnx"},
                                                             {models::ModelRole::reranker, "reranker_sure.onnx"}};
  for (const auto& [role, file] : files) {
    const auto paths = models::model_file_path(models::spec_for(role));
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / file, paths.first);
    // The generated reranker's table has 32 rows: its words beyond them are unknown to it.
    std::ofstream(paths.second) << (role == models::ModelRole::embedder ? words
                                                                        : std::string("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n"));
  }
  fs::create_directories(p.data / "models" / "vad");
  fs::copy_file(VELMORRITH_SILERO_MODEL, p.data / "models" / "vad" / "silero_vad.onnx");
  const fs::path wav = spoken_wav(tmp.dir, kNoteQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(tmp.dir / "espeak.err") << read_file(tmp.dir / "sox.err");
  TestSigner k;
  const std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                      "--test-scripted-sentence", std::string(kNoteQuestion) + "|" + kNowhere,
                                      "--test-model-dev-base", dev.string()};
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                               {"VELMORRITH_DATA_DIR", ""},
                                               {"VELMORRITH_DIAGNOSTICS", "1"},
                                               {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", k.public_hex()},
                                               {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                                               {"PULSE_SERVER", (*server)->server()}};
  ASSERT_TRUE(p.child.spawn(argv, env, p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    return reply_text(call_command(*ipc, command, "main", body, kStartBudget));
  };
  const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
  while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(call("folder_pick"), "200 " + json::dump(json::Value(root.string()))) << read_file(p.err);
  ASSERT_EQ(call("folder_grant_create", json::dump(json::Value(json::Object{{"rootPath", json::Value(root.string())},
                                                                            {"displayPath", json::Value("Notes")}})))
                .substr(0, 5),
            "200 {")
      << read_file(p.err);
  // Both files are searchable before the session starts.
  for (auto by = std::chrono::steady_clock::now() + kStartBudget;
       call("local_retrieval_search", R"({"query":"nightly build","topK":3})").find("nightly.md") == std::string::npos &&
       std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(100ms);
  }

  EventClient events;
  ASSERT_TRUE(events.connect(*ipc)) << events.error();
  std::this_thread::sleep_for(200ms);
  const std::string token = k.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  ASSERT_EQ(call("capture_session_start", R"({"token":")" + token + R"("})"), "200 null") << read_file(p.err);
  ASSERT_EQ(call("transcript_bridge_start"), "200 null") << read_file(p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens
  // Each utterance is heard as the next scripted question; its context comes before its trigger.
  std::map<std::string, json::Value> contexts;
  for (const char* heard : {kNoteQuestion, kNowhere}) {
    EXPECT_EQ((*server)->run({"paplay", "--device=vt_check", wav.string()}), 0);
    const std::string needle = std::string(R"("normalizedText":")") + heard + "\"";
    ASSERT_TRUE(events.wait_for(needle, 90s)) << heard << read_file(p.err);
  }
  for (const auto& m : events.received()) {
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
  EXPECT_NE(read_file(p.err).find("[LA-03] "), std::string::npos) << "the missing answer check is told in diagnostics";

  EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(call("capture_session_stop"), "200 null");
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

TEST(LiveAnswerRoad, WithoutTheEmbedderEachSessionSaysSoOnce) {
  namespace pa = velmorrith::platform::audio::testing;
  TempDir tmp("velmorrith-no-embedder");
  auto server = pa::PulseServer::start({{"vt_plain", 48000, 2}});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_EQ((*server)->pactl({"set-default-sink", "vt_plain"}), 0);
  Program p(tmp.dir, "no-embedder");
  // No on-device model is anywhere the program looks but the voice-activity model.
  const fs::path empty_dev = tmp.dir / "no-models" / "a" / "b" / "c";
  fs::create_directories(empty_dev);
  fs::create_directories(p.data / "models" / "vad");
  fs::copy_file(VELMORRITH_SILERO_MODEL, p.data / "models" / "vad" / "silero_vad.onnx");
  const fs::path wav = spoken_wav(tmp.dir, kQuestion, "question");
  ASSERT_FALSE(wav.empty()) << read_file(tmp.dir / "espeak.err") << read_file(tmp.dir / "sox.err");
  TestSigner k;
  // Nowhere to fetch it from: its download, which the session does not wait for, fails at once.
  const std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                      "--test-scripted-sentence", kQuestion, "--test-model-dev-base", empty_dev.string(),
                                      "--test-model-origin", "none"};
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                               {"VELMORRITH_DATA_DIR", ""},
                                               {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", k.public_hex()},
                                               {"PULSE_SERVER", (*server)->server()}};
  ASSERT_TRUE(p.child.spawn(argv, env, p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    // A session's first start loads its models, which under a sanitizer takes longer than a
    // plain call's bound (10.4 s seen under ThreadSanitizer).
    auto r = call_command(*ipc, command, "main", body, kStartBudget);
    return reply_text(r);
  };
  const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
  while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
    std::this_thread::sleep_for(25ms);
  }
  EventClient events;
  ASSERT_TRUE(events.connect(*ipc)) << events.error();
  std::this_thread::sleep_for(200ms);
  auto embedder_failures = [&] {
    int n = 0;
    for (const auto& m : events.received()) {
      if (auto v = payload_of(m, "models:progress")) {
        n += text_member(*v, "id") == "embedder" && text_member(*v, "status") == "failed";
      }
    }
    return n;
  };
  const std::string token = k.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  ASSERT_EQ(call("capture_session_start", R"({"token":")" + token + R"("})"), "200 null") << read_file(p.err);
  // The session runs without the embedder, and the front end hears of it once.
  ASSERT_EQ(call("transcript_bridge_start"), "200 null") << read_file(p.err);
  ASSERT_TRUE(events.wait_for(R"("status":"failed")", 10s)) << read_file(p.err);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ((*server)->run({"paplay", "--device=vt_plain", wav.string()}), 0);
  ASSERT_TRUE(events.wait_for(R"("event":"transcript-event")", 60s)) << read_file(p.err);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(embedder_failures(), 1) << "the heard utterance tells it no second time";
  EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
  // A new session says it again, once.
  ASSERT_EQ(call("transcript_bridge_start"), "200 null") << read_file(p.err);
  for (auto by = std::chrono::steady_clock::now() + 10s; embedder_failures() < 2 && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(embedder_failures(), 2);
  EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(call("capture_session_stop"), "200 null");
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

}  // namespace
