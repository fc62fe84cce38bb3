// The live road through the running program: a spoken question, played as the system's audio,
// reaches the front end's events. espeak-ng speaks the question into a WAV, sox makes it 48 kHz
// stereo with a second of silence around it, and the program captures it as loopback: once from
// the WAV-file audio backend, once from a private PulseAudio daemon's null sink while paplay
// plays it. The real voice model and the generated sentence embedder serve; the recognizer's
// weights are not on this machine, so the test program's scripted tier hears the sentence.
#include <utility>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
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

constexpr const char* kSpoken = "what is the retention period for backups";
constexpr const char* kHeard = "What is the retention period for backups?";

// The voice model where the program keeps it, and the generated embedder in a development
// folder whose catalogue location resolves inside `dir`.
fs::path prepare(const fs::path& dir, const fs::path& data) {
  fs::create_directories(data / "models" / "vad");
  fs::copy_file(VELMORRITH_SILERO_MODEL, data / "models" / "vad" / "silero_vad.onnx");
  const fs::path embedder = dir / "dev" / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
  fs::create_directories(embedder);
  fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
  std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nretention\nperiod\nfor\n"
                                           "backups\n?\n";
  const fs::path base = dir / "dev" / "a" / "b" / "c";
  fs::create_directories(base);
  return base;
}

std::size_t index_of(const std::vector<std::string>& events, const std::string& needle) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].find(needle) != std::string::npos) return i;
  }
  return events.size();
}

// Starts capture and the bridge, lets `play` make the sound, and checks what reached the events.
// `stop_first`: stop the bridge and the capture before the program; otherwise its exit step does.
void ride(Program& p, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::function<void()>& play, bool stop_first) {
  TestSigner k;
  auto full_env = env;
  full_env["XDG_RUNTIME_DIR"] = p.runtime.string();
  full_env["VELMORRITH_DATA_DIR"] = "";
  full_env["VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX"] = k.public_hex();
  ASSERT_TRUE(p.child.spawn(argv, full_env, p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  EventClient events;
  ASSERT_TRUE(events.connect(*ipc)) << events.error();
  std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    auto r = call_command(*ipc, command, "main", body);
    return reply_text(r);
  };
  const std::string token = k.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  ASSERT_EQ(call("capture_session_start", R"({"token":")" + token + R"("})"), "200 null");
  ASSERT_EQ(call("transcript_bridge_start"), "200 null") << read_file(p.err);
  EXPECT_EQ(call("transcript_bridge_is_active"), "200 true");
  if (play) play();

  // The final's own transcript event leaves before the question events of its dispatch.
  const bool triggered = events.wait_for(R"("event":"question-trigger-event")", 60s) &&
                         events.wait_for(R"("payload":{"kind":"final")", 10s);
  const auto got = events.received();
  std::string all;
  for (const auto& m : got) all += m + "\n";
  ASSERT_TRUE(triggered) << all << read_file(p.err);

  EXPECT_NE(index_of(got, R"("payload":{"kind":"interim","source":"loopback","text":"What)"), got.size()) << all;
  const std::size_t final_at =
      index_of(got, std::string(R"("payload":{"kind":"final","source":"loopback","text":")") + kHeard + R"(","tMicros":)");
  ASSERT_NE(final_at, got.size()) << all;
  EXPECT_EQ(got[final_at].find(R"("spanStartMicros":null)"), std::string::npos) << "the final carries its span: " << got[final_at];
  const std::size_t cascade_at = index_of(
      got, std::string(R"({"event":"question-cascade-event","payload":{"source":"loopback","text":")") + kHeard +
               R"(","verdict":"likely_question"}})");
  const std::size_t trigger_at = index_of(got, R"({"event":"question-trigger-event","payload":{"kind":"triggered","source":"loopback")");
  ASSERT_NE(cascade_at, got.size()) << all;
  ASSERT_NE(trigger_at, got.size()) << all;
  EXPECT_LT(cascade_at, trigger_at);
  EXPECT_LT(final_at, cascade_at) << "a final's transcript event never waits for its dispatch";
  EXPECT_NE(index_of(got, R"("event":"asr-endpoint-event")"), got.size()) << all;

  if (stop_first) {
    EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
    EXPECT_EQ(call("transcript_bridge_is_active"), "200 false");
    EXPECT_EQ(call("capture_session_stop"), "200 null");
  }
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

std::vector<std::string> base_argv(const Program& p, const fs::path& dev_base) {
  return {VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
          "--test-scripted-sentence", kHeard, "--test-model-dev-base", dev_base.string()};
}

TEST(LiveRoad, ASpokenQuestionFromTheFileBackendReachesTheEvents) {
  TempDir tmp("velmorrith-road");
  Program p(tmp.dir, "road");
  const fs::path wav = spoken_wav(tmp.dir, kSpoken, "question");
  ASSERT_FALSE(wav.empty()) << read_file(tmp.dir / "espeak.err") << read_file(tmp.dir / "sox.err");
  const fs::path dev = prepare(tmp.dir, p.data);
  auto argv = base_argv(p, dev);
  argv.insert(argv.end(), {"--audio-loopback-file", wav.string()});
  ride(p, argv, {{"PULSE_SERVER", "unix:" + (tmp.dir / "no-server").string()}}, {}, true);
}

// A sound file the backend cannot play is refused when the program starts, with its name and
// the reason, before anything listens; a capture that ran silent would tell the user nothing.
TEST(LiveRoad, AnAudioFileThatCannotBePlayedIsRefusedAtStart) {
  TempDir tmp("velmorrith-road-bad");
  Program p(tmp.dir, "bad");
  const fs::path text = tmp.dir / "notes.wav";
  {
    std::ofstream(text) << "not sound\n";
  }
  struct Case {
    std::string flag;
    fs::path file;
  };
  for (const Case& c : {Case{"--audio-loopback-file", text}, Case{"--audio-mic-file", tmp.dir / "missing.wav"}}) {
    Child child;
    ASSERT_TRUE(p.start(child, {c.flag, c.file.string()}, p.out, p.err));
    auto st = child.wait_for(kSanitized ? 60s : 20s);
    ASSERT_TRUE(st) << "the program did not refuse " << c.file;
    EXPECT_EQ(exit_code(*st), 2);
    const std::string err = read_file(p.err);
    EXPECT_TRUE(err.starts_with("velmorrith: " + c.flag + ": " + c.file.string() + " cannot be read as WAV: ")) << err;
    EXPECT_FALSE(fs::exists(p.ipc_file()));
  }
}

TEST(LiveRoad, ASpokenQuestionPlayedIntoTheNullSinkReachesTheEvents) {
  namespace pa = velmorrith::platform::audio::testing;
  TempDir tmp("velmorrith-road-pa");
  auto server = pa::PulseServer::start({{"vt_live", 48000, 2}});
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_EQ((*server)->pactl({"set-default-sink", "vt_live"}), 0);
  Program p(tmp.dir, "road-pa");
  const fs::path wav = spoken_wav(tmp.dir, kSpoken, "question");
  ASSERT_FALSE(wav.empty());
  const fs::path dev = prepare(tmp.dir, p.data);
  ride(p, base_argv(p, dev), {{"PULSE_SERVER", (*server)->server()}}, [&] {
    std::this_thread::sleep_for(500ms);  // the monitor stream opens
    EXPECT_EQ((*server)->run({"paplay", "--device=vt_live", wav.string()}), 0);
  }, false);  // the program ends with the session running: its exit step stops it
}

}  // namespace
