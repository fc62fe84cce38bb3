// The on-device speech model through the running program, as a new user meets it without a
// network: the product's hosts and the model hub are reached through connect-to entries that
// point at a closed loopback port, so every connection is refused at once and nothing leaves
// this computer. A build without the speech model's pins answers the live start at once with
// its plain text; with the published pins the start and the download command fail as downloads.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/support/json.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
namespace json = velmorrith::json;

std::string as_json(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// One second of 48 kHz stereo silence as 16-bit PCM.
void write_silence(const fs::path& path) {
  const std::uint32_t rate = 48000, frames = 48000;
  const std::uint16_t channels = 2, bits = 16;
  const std::uint32_t data = frames * channels * (bits / 8);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * (bits / 8));
  u16(static_cast<std::uint16_t>(channels * (bits / 8)));
  u16(bits);
  out.write("data", 4);
  u32(data);
  const std::string zeros(data, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The program with the voice model and the generated embedder in place, the capture reading a
// silent WAV as loopback, and every download host behind a refused connection.
class SpeechProgram {
 public:
  explicit SpeechProgram(bool speech_pins_unset) : program_(tmp_.dir, "models") {
    const fs::path root = tmp_.dir;
    fs::create_directories(program_.data / "models" / "vad");
    fs::copy_file(VELMORRITH_SILERO_MODEL, program_.data / "models" / "vad" / "silero_vad.onnx");
    const fs::path embedder = root / "dev" / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
    fs::create_directories(embedder);
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
    std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\n";
    fs::create_directories(root / "dev" / "a" / "b" / "c");
    write_silence(root / "silence.wav");
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_.data.string(), "--ipc-port", "0",
                                  "--audio-loopback-file", (root / "silence.wav").string(), "--test-model-dev-base",
                                  (root / "dev" / "a" / "b" / "c").string()};
    const std::string refused = ":443:127.0.0.1:" + std::to_string(closed_port());
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co", "raw.githubusercontent.com"}) {
      argv.push_back("--test-connect-to");
      argv.push_back(host + refused);
    }
    if (speech_pins_unset) argv.push_back("--test-speech-pins-unset");
    ok_ = program_.child.spawn(argv,
                               {{"XDG_RUNTIME_DIR", program_.runtime.string()},
                                {"VELMORRITH_DATA_DIR", ""},
                                {"VELMORRITH_DIAGNOSTICS", "1"},
                                {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer_.public_hex()}},
                               program_.out, program_.err, false);
    if (!ok_) return;
    auto info = wait_for_ipc_json(program_.ipc_file(), program_.child, kStartBudget);
    ok_ = info.has_value();
    if (ok_) ipc_ = *info;
  }
  ~SpeechProgram() { program_.child.stop(); }

  [[nodiscard]] bool ok() const { return ok_; }
  std::string call(const std::string& command, const std::string& body = "{}") {
    auto r = call_command(ipc_, command, "main", body, 120s);
    return reply_text(r);
  }
  std::string start_capture() {
    const std::string token = signer_.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
    return call("capture_session_start", R"({"token":")" + token + R"("})");
  }
  [[nodiscard]] std::string stderr_text() const { return read_file(program_.err); }
  [[nodiscard]] const fs::path& data() const { return program_.data; }

 private:
  TempDir tmp_{"velmorrith-speechprog"};
  TestSigner signer_;
  Program program_;
  IpcInfo ipc_;
  bool ok_ = false;
};

TEST(SpeechModelProgram, WithoutItsPinsTheLiveStartSaysSoAtOnce) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  SpeechProgram p(true);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  ASSERT_EQ(p.start_capture(), "200 null") << p.stderr_text();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p.call("transcript_bridge_start"),
            "400 " + as_json("failed to open local transcription session: the on-device speech model is not available "
                             "in this build"))
      << p.stderr_text();
  // A hang bound, not a speed check: a download without a network backs off for 3 s per host.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "no download was attempted";
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 false");
  EXPECT_FALSE(fs::exists(p.data() / "models" / "transcription-local" / "sherpa-onnx-streaming-zipformer-en-2023-06-21"));
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
}

TEST(SpeechModelProgram, WithThePublishedPinsAndNoNetworkTheStartAndTheDownloadFailAsDownloads) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  SpeechProgram p(false);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  ASSERT_EQ(p.start_capture(), "200 null") << p.stderr_text();
  const std::string encoder_url =
      "https://downloads.velmorrith.com/a/32c98281c7bd8b63e3e142d007251b37f120572e8fdea9a4f5a79ce22b10ec4f/"
      "encoder-epoch-99-avg-1.int8.onnx";
  const std::string started = p.call("transcript_bridge_start");
  EXPECT_TRUE(started.starts_with("400 \"failed to open local transcription session: could not fetch local "
                                  "transcription model: every origin failed for encoder-epoch-99-avg-1.int8.onnx: "
                                  "failed to fetch " +
                                  encoder_url))
      << started;
  EXPECT_NE(started.find(encoder_url), std::string::npos) << started;
  EXPECT_NE(started.find("https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/resolve/main/"
                         "encoder-epoch-99-avg-1.int8.onnx"),
            std::string::npos)
      << started;
  EXPECT_EQ(started.find("not a valid pin"), std::string::npos) << started;
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");

  EXPECT_EQ(p.call("speech_model_state"), R"(200 {"status":"missing","sizeBytes":190180941,"doneBytes":0})");
  EXPECT_EQ(p.call("speech_model_download"), "200 null");
  std::string state;
  for (int i = 0; i < 600; ++i) {
    state = p.call("speech_model_state");
    if (state.find("\"failed\"") != std::string::npos || state.find("\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state, R"(200 {"status":"failed","sizeBytes":190180941,"doneBytes":0})");
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("[SM-01] could not fetch local transcription model: every origin failed for "
                     "encoder-epoch-99-avg-1.int8.onnx: failed to fetch " +
                     encoder_url),
            std::string::npos)
      << err;
}

}  // namespace
