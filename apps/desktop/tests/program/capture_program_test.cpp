// The capture commands through the running program's IPC as window "main", on the WAV-file
// audio backend: a test token starts capture, the microphone is the file, and a malformed
// argument changes nothing.
#include <chrono>

#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;

// Builds the JSON arguments for starting or renewing capture: `mic` and `loopback` are the sources
// the token authorizes, and `exp` is an absolute time in milliseconds, such as now_ms() + 60'000
// for one minute ahead. The token goes into the JSON text unescaped.
std::string token_body(const TestSigner& k, bool mic, bool loopback, std::int64_t exp) {
  return R"({"token":")" + k.token(claims_text(mic, loopback, std::to_string(exp))) + R"("})";
}

// Follows one capture session from a refused start through start, renewal and microphone restart
// to stop. The steps share one running program, so each expected reply depends on the calls before
// it.
TEST(CaptureProgram, FileBackendCapturesTheMicFileThroughTheIpc) {
  TempDir tmp("velmorrith-capture");
  Program p(tmp.dir, "capture");
  const fs::path wav = tmp.dir / "interview-mic.wav";
  Child sox;
  // Half a second of a 440 Hz mono tone. The 48000 rate set here comes back as sampleRate in the
  // diagnosis, and the file must be complete before the program is given its path.
  ASSERT_TRUE(sox.spawn({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", wav.string(), "synth", "0.5", "sine", "440"},
                        {}, tmp.dir / "sox.out", tmp.dir / "sox.err", false));
  auto sox_status = sox.wait_for(20s);
  ASSERT_TRUE(sox_status && exit_code(*sox_status) == 0) << read_file(tmp.dir / "sox.err");

  TestSigner k;
  std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                "--audio-mic-file", wav.string()};
  // The program gets the public half of `k`, so it can verify the tokens this test signs.
  // PULSE_SERVER names a socket path that the test never creates, which keeps the machine's own
  // sound server out of the result.
  ASSERT_TRUE(p.child.spawn(argv,
                            {{"XDG_RUNTIME_DIR", p.runtime.string()},
                             {"VELMORRITH_DATA_DIR", ""},
                             {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", k.public_hex()},
                             {"PULSE_SERVER", "unix:" + (tmp.dir / "no-server").string()}},
                            p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  // Returns status and body as one text, so each comparison below checks both.
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    auto r = call_command(*ipc, command, "main", body);
    EXPECT_TRUE(r) << command;
    return reply_text(r);
  };

  EXPECT_EQ(call("capture_session_start", R"({"token":5})"),
            R"(400 "invalid args `token` for command `capture_session_start`: invalid type: integer `5`, expected a string")");
  EXPECT_EQ(call("capture_session_is_active"), "200 false");
  EXPECT_EQ(call("audio_default_input_name"), R"(200 "interview-mic.wav")");
  EXPECT_EQ(call("capture_session_start", token_body(k, true, true, now_ms() + 60'000)), "200 null");
  EXPECT_EQ(call("capture_session_is_active"), "200 true");
  std::string name;
  // The start is answered before the name is sure to be known, so it is polled, with at least five
  // seconds of pauses before giving up.
  for (int i = 0; i < 500 && name != R"(200 "interview-mic.wav")"; ++i) {
    name = call("capture_session_mic_name");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(name, R"(200 "interview-mic.wav")");
  const std::string want =
      R"(200 {"permission":"unknown","inputDevices":1,"defaultInput":{"name":"interview-mic.wav","volume":null,"muted":null,"virtual":null,"sampleRate":48000},"failure":"none","restartFailures":0})";
  std::string diagnosis;
  for (int i = 0; i < 500 && diagnosis != want; ++i) {
    diagnosis = call("mic_diagnosis");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(diagnosis, want);
  // The session began with both sources, so a token for the microphone alone is refused. The
  // renewal after it succeeds, which shows that the refusal did not end the session.
  EXPECT_EQ(call("capture_session_renew", token_body(k, true, false, now_ms() + 60'000)),
            R"(400 "renewed token no longer authorizes loopback capture")");
  EXPECT_EQ(call("capture_session_renew", token_body(k, true, true, now_ms() + 90'000)), "200 null");
  EXPECT_EQ(call("restart_mic_capture"), "200 null");
  EXPECT_EQ(call("capture_session_stop"), "200 null");
  EXPECT_EQ(call("capture_session_is_active"), "200 false");
  EXPECT_EQ(call("restart_mic_capture"), R"(400 "No microphone is being captured right now.")");
  EXPECT_EQ(call("capture_session_mic_name"), "200 null");

  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

}  // namespace
