// What the running program tells its user when a live session cannot go on, and what it does not
// take for a question: the test program with its scripted tier, a private PulseAudio daemon's
// null sink as the system's audio, espeak-ng speaking into it, and the events read over the IPC
// as the front end reads them.
//  - A cloud session whose only tier loses its credential: the front end hears that no tier is
//    left, the bridge no longer reads as running, and the refused audio is reported once.
//  - A backchannel after a question is never triggered as one.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/event_client.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/pulse_fixture.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
namespace json = velmorrith::json;
namespace pa = velmorrith::platform::audio::testing;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The test program on a null sink of its own, with the voice model in place and, when `dev_base`
// is given, the on-device models looked up there.
struct LiveProgram {
  TempDir tmp;
  std::unique_ptr<pa::PulseServer> server;
  Program p;
  TestSigner key;
  std::optional<IpcInfo> ipc;
  EventClient events;

  LiveProgram(const char* stem, const std::string& sink) : tmp(stem), p(tmp.dir, stem) {
    auto started = pa::PulseServer::start({{sink, 48000, 2}});
    if (started) server = std::move(*started);
    fs::create_directories(p.data / "models" / "vad");
    fs::copy_file(VELMORRITH_SILERO_MODEL, p.data / "models" / "vad" / "silero_vad.onnx");
  }

  // Starts the program and connects the event stream; the main window is up when it returns.
  ::testing::AssertionResult start(const std::string& script, const fs::path& dev_base, const std::string& sink) {
    if (!server) return ::testing::AssertionFailure() << "no sound server";
    if (server->pactl({"set-default-sink", sink}) != 0) return ::testing::AssertionFailure() << "no default sink";
    const std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                        "--test-scripted-sentence", script, "--test-model-dev-base", dev_base.string()};
    const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                                 {"VELMORRITH_DATA_DIR", ""},
                                                 {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", key.public_hex()},
                                                 {"VELMORRITH_DIAGNOSTICS", "1"},
                                                 {"PULSE_SERVER", server->server()}};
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
    auto r = call_command(*ipc, command, "main", body);
    return reply_text(r);
  }
  std::string capture_loopback() {
    const std::string token = key.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
    return call("capture_session_start", R"({"token":")" + token + R"("})");
  }
  int play(const fs::path& wav, const std::string& sink) { return server->run({"paplay", "--device=" + sink, wav.string()}); }
  std::string all_events() {
    std::string all;
    for (const auto& m : events.received()) all += m + "\n";
    return all;
  }
};

// The cloud tier's credential is refused and the plan's languages keep the device from standing
// in: no tier is left. The session ends as a stop ends it, the front end is told through the
// session's error event, and speech played afterwards is not refused chunk by chunk.
TEST(LiveSessionEnd, WhenNoTierIsLeftTheSessionEndsAndSaysSo) {
  const std::string sink = "vt_end";
  LiveProgram live("velmorrith-end", sink);
  ASSERT_TRUE(live.server);
  const fs::path wav = spoken_wav(live.tmp.dir, "what is the retention period for backups and who owns the restore plan");
  ASSERT_FALSE(wav.empty()) << read_file(live.tmp.dir / "espeak.err") << read_file(live.tmp.dir / "sox.err");
  const fs::path no_models = live.tmp.dir / "no-models" / "a" / "b" / "c";
  fs::create_directories(no_models);
  ASSERT_TRUE(live.start("What is the retention period?", no_models, sink));

  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start",
                      R"({"cloud":{"sources":["loopback"],"vendors":["openai"],"keyterms":[],"languages":["en"]}})"),
            "200 null")
      << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  ASSERT_TRUE(live.events.wait_for(R"("event":"transcript-cloud-token-request-event")", 20s))
      << live.all_events() << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_provide_cloud_socket",
                      R"({"provider":"openai","socketUrl":null,"authorization":null})"),
            "200 null");
  ASSERT_TRUE(live.events.wait_for(R"("kind":"error","message":"Live transcription stopped: )", 20s))
      << live.all_events() << read_file(live.p.err);

  // Speech after the end: a bridge still running would refuse each of its chunks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(live.play(wav, sink), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 false") << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_pause"), R"(400 "no active transcript bridge session to pause/resume")");
  EXPECT_LE(occurrences(read_file(live.p.err), "[TB-07]"), 1u) << read_file(live.p.err);
  EXPECT_EQ(live.events.count(R"("message":"Live transcription stopped: )"), 1u) << live.all_events();

  // The front end's own stop finds nothing left to stop, and a new session starts.
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_is_active"), "200 true");
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  const auto asked = std::chrono::steady_clock::now();
  auto st = live.p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(live.p.err);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kSanitized ? 10s : 3s);
}

// "Uh-huh." after a question (and after an unfinished one, which it would seem to complete)
// acknowledges it: it is never triggered, alone or joined to the question before it.
TEST(LiveSessionEnd, ABackchannelAfterAQuestionIsNeverTriggered) {
  const std::string sink = "vt_ack";
  LiveProgram live("velmorrith-ack", sink);
  ASSERT_TRUE(live.server);
  const fs::path wav = spoken_wav(live.tmp.dir, "what is the deadline for the report");
  ASSERT_FALSE(wav.empty()) << read_file(live.tmp.dir / "espeak.err") << read_file(live.tmp.dir / "sox.err");
  // The generated embedder where the test program looks for it.
  const fs::path embedder = live.tmp.dir / "dev" / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
  fs::create_directories(embedder);
  fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
  std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\ndeadline\nfor\nreport\n?\n"
                                           "uh\n-\nhuh\n.\n";
  const fs::path dev = live.tmp.dir / "dev" / "a" / "b" / "c";
  fs::create_directories(dev);
  const std::vector<std::string> heard = {"What is the deadline for the report?", "Uh-huh.", "What is the deadline for",
                                          "Uh-huh."};
  std::string script;
  for (const auto& h : heard) script += (script.empty() ? "" : "|") + h;
  ASSERT_TRUE(live.start(script, dev, sink));
  ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
  ASSERT_EQ(live.call("transcript_bridge_start"), "200 null") << read_file(live.p.err);
  std::this_thread::sleep_for(500ms);  // the monitor stream opens

  // One utterance per sentence of the script, each waited for as its final.
  std::size_t finals = 0;
  for (const auto& h : heard) {
    EXPECT_EQ(live.play(wav, sink), 0);
    const std::string final_text = R"("kind":"final","source":"loopback","text":)" + json::dump(json::Value(h));
    ASSERT_TRUE(live.events.wait_for(final_text, 60s, h == "Uh-huh." ? finals : 0)) << h << live.all_events();
    if (h == "Uh-huh.") ++finals;
  }
  std::this_thread::sleep_for(1s);  // a trigger would leave before the final's own event

  std::vector<std::string> triggered;
  for (const auto& m : live.events.received()) {
    if (auto v = payload_of(m, "question-trigger-event"); v && text_member(*v, "kind") == "triggered") {
      triggered.push_back(text_member(*v, "text"));
      EXPECT_EQ(triggered.back().find("Uh-huh"), std::string::npos) << m;
    }
  }
  // The question before the first backchannel was asked: the backchannel follows a live one.
  EXPECT_NE(std::find(triggered.begin(), triggered.end(), heard[0]), triggered.end())
      << live.all_events() << read_file(live.p.err);
  EXPECT_EQ(live.call("transcript_bridge_stop"), "200 null");
  EXPECT_EQ(live.call("capture_session_stop"), "200 null");
  auto st = live.p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(live.p.err);
}

}  // namespace
