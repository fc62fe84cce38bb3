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

#include "support/event_client.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/support/json.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
namespace json = velmorrith::json;
namespace et = velmorrith::egress_testing;

using velmorrith::desktop::testing_json::as_json;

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
// silent WAV as loopback, and every download host out of reach (no name of theirs resolves, as
// without a network).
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
    // ".invalid" is reserved never to resolve.
    const std::string unreachable = ":443:no-such-host.invalid:443";
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co", "raw.githubusercontent.com"}) {
      argv.push_back("--test-connect-to");
      argv.push_back(host + unreachable);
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
  // The user reads plain words; the file names and addresses are in the diagnostics line.
  EXPECT_EQ(started, "400 " + as_json("failed to open local transcription session: Velmorrith's one-time download "
                                      "isn't finished. Connect to the internet and try again."));
  const std::string fetched = "[SM-02] could not fetch local transcription model: every origin failed for "
                              "encoder-epoch-99-avg-1.int8.onnx: failed to fetch " + encoder_url;
  EXPECT_NE(p.stderr_text().find(fetched), std::string::npos) << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/"
                                 "resolve/main/encoder-epoch-99-avg-1.int8.onnx"),
            std::string::npos)
      << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("not a valid pin"), std::string::npos) << p.stderr_text();
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");

  EXPECT_EQ(p.call("speech_model_state"), R"(200 {"status":"missing","sizeBytes":190180941,"doneBytes":0})");
  EXPECT_EQ(p.call("speech_model_download"), "200 null");
  std::string state;
  for (int i = 0; i < 600; ++i) {
    state = p.call("speech_model_state");
    if (state.find("\"failed\"") != std::string::npos || state.find("\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state, R"(200 {"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"network","message":)" +
                       as_json("Velmorrith's one-time download isn't finished. Connect to the internet and try again.") +
                       "}")
      << "the failure says why";
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("[SM-01] could not fetch local transcription model: every origin failed for "
                     "encoder-epoch-99-avg-1.int8.onnx: failed to fetch " +
                     encoder_url),
            std::string::npos)
      << err;
}

// The catalogue models through the running program against a loopback hub: the product's two
// hosts have no file (404) and the hub serves a wrong file, is down, or stalls. Each failure
// reaches the front end as a "models:progress" failure with its own cause and text, within one
// stall window; a prefetch asked for again within the minute asks no host.
class HubProgram {
 public:
  enum class Hub { wrong_file, down, stalls };
  static constexpr int kStallWindowSeconds = 4;

  explicit HubProgram(Hub hub) : program_(tmp_.dir, "hub") {
    auto ca = et::TestCa::generate({"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"});
    if (!ca) return;
    std::ofstream(tmp_.dir / "ca.pem") << ca->ca_cert_pem;
    auto server = et::HttpsServer::start(*ca, [hub](const et::HttpRequest& req) {
      if (req.target.starts_with("/a/")) return et::HttpResponse::with_status(404);
      auto r = et::HttpResponse::ok("not the file the pin names");
      r.stall_before_headers = hub == Hub::stalls;
      return r;
    });
    if (!server) return;
    server_ = std::move(*server);
    const fs::path empty_dev = tmp_.dir / "dev" / "a" / "b" / "c";
    fs::create_directories(empty_dev);
    // The voice model in place, so that a pass goes straight to the catalogue's models.
    fs::create_directories(program_.data / "models" / "vad");
    fs::copy_file(VELMORRITH_SILERO_MODEL, program_.data / "models" / "vad" / "silero_vad.onnx");
    const std::string here = ":443:127.0.0.1:" + std::to_string(server_->port());
    const std::string nowhere = ":443:127.0.0.1:" + std::to_string(closed_port());
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_.data.string(), "--ipc-port", "0",
                                  "--test-model-dev-base", empty_dev.string(), "--test-ca", (tmp_.dir / "ca.pem").string(),
                                  "--test-stall-window-s", std::to_string(kStallWindowSeconds),
                                  "--test-connect-to", "downloads.velmorrith.com" + here,
                                  "--test-connect-to", "mirror.velmorrith.com" + here,
                                  "--test-connect-to", "huggingface.co" + (hub == Hub::down ? nowhere : here)};
    ok_ = program_.child.spawn(argv,
                               {{"XDG_RUNTIME_DIR", program_.runtime.string()},
                                {"VELMORRITH_DATA_DIR", ""},
                                {"VELMORRITH_DIAGNOSTICS", "1"}},
                               program_.out, program_.err, false);
    if (!ok_) return;
    auto info = wait_for_ipc_json(program_.ipc_file(), program_.child, kStartBudget);
    ok_ = info.has_value() && events_.connect(*info);
    if (ok_) ipc_ = *info;
  }
  ~HubProgram() {
    program_.child.stop();
    if (server_) server_->stop();
  }

  [[nodiscard]] bool ok() const { return ok_; }
  std::string call(const std::string& command) { return reply_text(call_command(ipc_, command, "main", "{}", 60s)); }
  [[nodiscard]] std::string stderr_text() const { return read_file(program_.err); }
  EventClient& events() { return events_; }
  [[nodiscard]] std::size_t hub_requests() const { return server_->request_count(); }

 private:
  TempDir tmp_{"velmorrith-hubprog"};
  Program program_;
  std::unique_ptr<et::HttpsServer> server_;
  IpcInfo ipc_;
  EventClient events_;
  bool ok_ = false;
};

TEST(ModelHubProgram, AWrongFileADownHubAndAStallEachSayWhatHappenedWithinOneStallWindow) {
  struct Case {
    HubProgram::Hub hub;
    std::string cause;
    std::string message;
  };
  const std::vector<Case> cases = {
      {HubProgram::Hub::wrong_file, "mismatch",
       "Velmorrith's one-time download didn't match the file it should be, so it wasn't kept. Try again later."},
      // A hub that refuses the connection is the server's fault: the computer is online.
      {HubProgram::Hub::down, "server_down",
       "Velmorrith's one-time download isn't finished because its download server isn't taking connections right "
       "now. Try again in a little while."},
      {HubProgram::Hub::stalls, "stalled",
       "Velmorrith's one-time download stopped because the download server stopped sending. Try again in a little "
       "while."},
  };
  const auto window = std::chrono::seconds(HubProgram::kStallWindowSeconds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    HubProgram p(c.hub);
    ASSERT_TRUE(p.ok()) << p.stderr_text();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(p.call("models_prefetch_start"), "200 null");
    const std::string failed = R"("id":"embedder","status":"failed")";
    ASSERT_TRUE(p.events().wait_for(failed, 30s)) << p.stderr_text();
    const auto took = std::chrono::steady_clock::now() - asked;
    // One window for the stall itself (the guard looks once a second), none for the others:
    // a stall that was retried would take three.
    EXPECT_LT(took, window + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::optional<json::Value> event;
    for (const auto& m : p.events().received()) {
      if (auto v = payload_of(m, "models:progress"); v && text_member(*v, "status") == "failed") event = v;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(text_member(*event, "cause"), c.cause);
    EXPECT_EQ(text_member(*event, "message"), c.message);
    EXPECT_NE(p.stderr_text().find("[MD-02] Embedder every origin failed for model_int8.onnx: "), std::string::npos)
        << p.stderr_text();

    // Asked again at once: the failure stands for a minute, and no host is asked.
    const std::size_t requests = p.hub_requests();
    ASSERT_EQ(p.call("models_prefetch_start"), "200 null");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(p.hub_requests(), requests);
    EXPECT_EQ(p.events().count(failed), 1u);
  }
}

}  // namespace
