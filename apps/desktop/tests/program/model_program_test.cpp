// The on-device speech model through the running program, as a new user meets it: without a
// network (the product's hosts and the model hub are reached through connect-to entries that
// lead nowhere, so nothing leaves this computer), and from a loopback hub that sends the test's
// own stand-in files slowly or wrongly. A build without the speech model's pins answers the
// live start at once with its plain text; with pins, the first on-device start never waits for
// the model: it answers at once how far the one download is, and that download is told,
// cancelled and tried again as the speech model commands tell it.
#include <chrono>
#include <filesystem>
#include <span>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_client.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription/transcription.hpp"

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
  // Every download host out of reach, unless `hosts` gives the test's own arguments for the
  // product's hosts and the model hub.
  // With `broken_models`, the voice model and the embedder are files of their right names and
  // the wrong bytes, as a disk fault or a half-restored backup leaves them.
  explicit SpeechProgram(bool speech_pins_unset, const std::vector<std::string>& hosts = {}, bool broken_models = false)
      : program_(tmp_.dir, "models") {
    const fs::path root = tmp_.dir;
    fs::create_directories(program_.data / "models" / "vad");
    const fs::path voice = program_.data / "models" / "vad" / "silero_vad.onnx";
    const fs::path embedder = root / "dev" / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
    fs::create_directories(embedder);
    if (broken_models) {
      std::ofstream(voice) << std::string(fs::file_size(VELMORRITH_SILERO_MODEL), 'v');
      std::ofstream(embedder / "model_int8.onnx") << std::string(fs::file_size(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx"), 'e');
    } else {
      fs::copy_file(VELMORRITH_SILERO_MODEL, voice);
      fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
    }
    std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\n";
    fs::create_directories(root / "dev" / "a" / "b" / "c");
    write_silence(root / "silence.wav");
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_.data.string(), "--ipc-port", "0",
                                  "--audio-loopback-file", (root / "silence.wav").string(), "--test-model-dev-base",
                                  (root / "dev" / "a" / "b" / "c").string()};
    // ".invalid" is reserved never to resolve.
    const std::string unreachable = ":443:no-such-host.invalid:443";
    std::vector<std::string> away{"raw.githubusercontent.com"};
    if (hosts.empty()) away.insert(away.end(), {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"});
    for (const std::string& host : away) {
      argv.push_back("--test-connect-to");
      argv.push_back(host + unreachable);
    }
    if (speech_pins_unset) argv.push_back("--test-speech-pins-unset");
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    ok_ = program_.child.spawn(argv,
                               {{"XDG_RUNTIME_DIR", program_.runtime.string()},
                                {"VELMORRITH_DATA_DIR", ""},
                                {"VELMORRITH_DIAGNOSTICS", "1"},
                                {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer_.public_hex()}},
                               program_.out, program_.err, false);
    if (!ok_) return;
    auto info = wait_for_ipc_json(program_.ipc_file(), program_.child, kStartBudget);
    ok_ = info.has_value() && events_.connect(*info);
    if (ok_) ipc_ = *info;
  }
  ~SpeechProgram() { program_.child.stop(); }
  // Asks the program to quit; its exit status.
  std::optional<int> quit() { return program_.child.stop(); }
  EventClient& events() { return events_; }
  // The "speech-model:progress" payloads so far, in order.
  std::vector<json::Value> progress() {
    std::vector<json::Value> out;
    for (const auto& m : events_.received()) {
      if (auto v = payload_of(m, "speech-model:progress")) out.push_back(*v);
    }
    return out;
  }
  // The status that speech_model_state reports ("downloading", "failed", ...).
  std::string phase() { return state_member("status"); }
  // What a downloading status stands for: "downloading", "checking", or empty when not told.
  std::string activity() { return state_member("activity"); }
  std::string state_member(const std::string& key) {
    const std::string reply = call("speech_model_state");
    if (!reply.starts_with("200 ")) return reply;
    auto v = json::parse(reply.substr(4));
    return v ? text_member(*v, key) : reply;
  }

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
  EventClient events_;
  bool ok_ = false;
};

// The capture stopped, then a quit that the program answers by ending well.
void stop_capture_and_quit(SpeechProgram& p) {
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
  const auto status = p.quit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << p.stderr_text();
}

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

// Without a network the first start answers at once (the download it began is still trying the
// hosts); the download's failure is told with its cause, and the next start and download within
// the minute say why at once and ask no host again.
TEST(SpeechModelProgram, WithThePublishedPinsAndNoNetworkTheStartAndTheDownloadFailAsDownloads) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  SpeechProgram p(false);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  ASSERT_EQ(p.start_capture(), "200 null") << p.stderr_text();
  const std::string encoder_url =
      "https://downloads.velmorrith.com/a/32c98281c7bd8b63e3e142d007251b37f120572e8fdea9a4f5a79ce22b10ec4f/"
      "encoder-epoch-99-avg-1.int8.onnx";
  EXPECT_EQ(p.phase(), "missing");
  EXPECT_EQ(p.call("transcript_bridge_start"),
            "400 " + as_json("failed to open local transcription session: the on-device speech model is still "
                             "downloading (0%, 0 of 190 MB); start the session again once it has finished"));
  std::string state;
  for (int i = 0; i < 600; ++i) {
    state = p.call("speech_model_state");
    if (state.find("\"failed\"") != std::string::npos || state.find("\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string offline = "Velmorrith's one-time download isn't finished. Connect to the internet and try again.";
  EXPECT_EQ(state, R"(200 {"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"network","message":)" +
                       as_json(offline) + "}")
      << "the failure says why";
  // The user reads plain words; the file names and addresses are in the diagnostics line.
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("[SM-01] could not fetch local transcription model: every origin failed for "
                     "encoder-epoch-99-avg-1.int8.onnx: failed to fetch " +
                     encoder_url),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("https://huggingface.co/csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-21/"
                     "resolve/main/encoder-epoch-99-avg-1.int8.onnx"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("not a valid pin"), std::string::npos) << err;

  EXPECT_EQ(p.call("transcript_bridge_start"), "400 " + as_json("failed to open local transcription session: " + offline));
  EXPECT_EQ(p.call("speech_model_download"), "400 " + as_json(offline));
  EXPECT_EQ(p.phase(), "failed") << "no download began within the minute";
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
}

// The generated stand-in of the speech model, which the recognizer library opens: its three
// graphs and a token table, under the real files' names.
std::vector<std::pair<std::string, std::string>> generated_speech_model() {
  const fs::path models(VELMORRITH_TEST_MODEL_DIR);
  return {{"encoder-epoch-99-avg-1.int8.onnx", read_file(models / "speech_encoder.onnx")},
          {"decoder-epoch-99-avg-1.onnx", read_file(models / "speech_decoder.onnx")},
          {"joiner-epoch-99-avg-1.int8.onnx", read_file(models / "speech_joiner.onnx")},
          {"tokens.txt", "<blk> 0\n<sos/eos> 1\n\u2581A 2\n\u2581B 3\nC 4\n"}};
}

// A loopback stand-in for the product's download hosts and the model hub: the test's own four
// stand-in speech model files (pinned for the test program through --test-speech-pins), sent at
// `bytes_per_second`, the encoder as a wrong file of its size when asked. The stand-ins are
// random bytes (which the recognizer cannot use) unless `files` gives them.
class SpeechHub {
 public:
  static constexpr std::size_t kEncoderBytes = 24u << 20;  // 12 s at 2 MB/s
  static constexpr std::size_t kTwoMegabytesPerSecond = 2'000'000;

  SpeechHub(const fs::path& dir, std::size_t bytes_per_second, bool wrong_encoder = false,
            std::vector<std::pair<std::string, std::string>> files = {})
      : pins_(dir / "speech-pins") {
    auto ca = et::TestCa::generate({"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"});
    if (!ca) return;
    ca_file_ = dir / "speech-ca.pem";
    std::ofstream(ca_file_) << ca->ca_cert_pem;
    const std::vector<std::pair<std::string, std::size_t>> table = {{"encoder-epoch-99-avg-1.int8.onnx", kEncoderBytes},
                                                                    {"decoder-epoch-99-avg-1.onnx", 200'000},
                                                                    {"joiner-epoch-99-avg-1.int8.onnx", 50'000},
                                                                    {"tokens.txt", 5'000}};
    files_ = std::move(files);
    std::uint32_t x = 0x2545F491u;
    for (std::size_t i = files_.size(); i < table.size(); ++i) {
      std::string bytes(table[i].second, '\0');
      for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      files_.emplace_back(table[i].first, std::move(bytes));
    }
    std::ofstream pins(pins_);
    for (const auto& [name, bytes] : files_) {
      pins << velmorrith::egress::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
           << ' ' << bytes.size() << '\n';
    }
    if (wrong_encoder) files_[0].second.assign(files_[0].second.size(), 'x');
    auto started = et::HttpsServer::start(*ca, [this, bytes_per_second](const et::HttpRequest& req) {
      for (const auto& [name, bytes] : files_) {
        if (!req.target.ends_with("/" + name)) continue;
        auto r = et::HttpResponse::ok(bytes);
        r.trickle_bytes_per_second = bytes_per_second;
        return r;
      }
      return et::HttpResponse::with_status(404);
    });
    if (started) server_ = std::move(*started);
  }
  ~SpeechHub() {
    if (server_) server_->stop();
  }
  [[nodiscard]] bool ok() const { return server_ != nullptr; }
  // The test program's arguments: the stand-ins' pins, and every host reaching this hub.
  [[nodiscard]] std::vector<std::string> args() const {
    std::vector<std::string> out{"--test-speech-pins", pins_.string(), "--test-ca", ca_file_.string()};
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"}) {
      out.push_back("--test-connect-to");
      out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_->port()));
    }
    return out;
  }
  // How many times the encoder was asked for.
  [[nodiscard]] std::size_t encoder_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target.ends_with("/encoder-epoch-99-avg-1.int8.onnx");
    return n;
  }

 private:
  fs::path pins_;
  fs::path ca_file_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<et::HttpsServer> server_;
};

// Waits until `done` holds, looking every 20 ms; whether it did within `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The stand-in hub (as SpeechHub takes them) and the program that downloads from it, its capture
// session started by start().
struct HubAndProgram {
  TempDir hub_dir{"velmorrith-speechhub"};
  SpeechHub hub;
  std::optional<SpeechProgram> program;
  explicit HubAndProgram(std::size_t bytes_per_second, bool wrong_encoder = false,
                         std::vector<std::pair<std::string, std::string>> files = {})
      : hub(hub_dir.dir, bytes_per_second, wrong_encoder, std::move(files)) {}
  void start(const std::vector<std::string>& more_args = {}) {
    ASSERT_TRUE(hub.ok());
    std::vector<std::string> args = hub.args();
    args.insert(args.end(), more_args.begin(), more_args.end());
    program.emplace(false, args);
    ASSERT_TRUE(program->ok()) << program->stderr_text();
    ASSERT_EQ(program->start_capture(), "200 null") << program->stderr_text();
  }
};

// Whether a start's reply says the speech model is still downloading.
bool still_downloading(const std::string& reply) {
  const std::string quoted =
      as_json("failed to open local transcription session: the on-device speech model is still downloading (");
  return reply.starts_with("400 " + quoted.substr(0, quoted.size() - 1));
}

// The model trickling in at 2 MB/s, its download asked for from the front end first: a first
// on-device start answers at once that the model is still downloading and how far, joins that
// download rather than starting a second, and holds no stop; progress is told while it runs, and
// the model comes over one transfer.
TEST(SpeechModelProgram, AFirstOnDeviceStartAnswersAtOnceAndJoinsTheOneDownload) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  HubAndProgram run(SpeechHub::kTwoMegabytesPerSecond);
  ASSERT_NO_FATAL_FAILURE(run.start());
  SpeechProgram& p = *run.program;
  ASSERT_EQ(p.call("speech_model_download"), "200 null");
  ASSERT_TRUE(within(30s, [&] { return run.hub.encoder_requests() == 1; })) << p.stderr_text();

  const auto asked = std::chrono::steady_clock::now();
  const std::string started = p.call("transcript_bridge_start");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(still_downloading(started)) << started;
  EXPECT_NE(started.find(" of 190 MB); start the session again once it has finished"), std::string::npos) << started;
  // A bound for a hang, far below the download's own twelve seconds.
  EXPECT_LT(took, kSanitized ? 10s : 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 false");
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(p.call("transcript_bridge_stop"), "200 null");
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, kSanitized ? 5s : 1s);

  // While it runs, progress is told over and over, its bytes growing (some ten reports a second
  // are sent; three in three seconds is the floor, for a busy machine).
  const std::size_t before = p.progress().size();
  std::this_thread::sleep_for(3s);
  const auto progress = p.progress();
  EXPECT_GE(progress.size(), before + 3) << "a report at least once a second";
  std::uint64_t last = 0;
  for (const auto& v : progress) {
    if (text_member(v, "status") != "downloading") continue;
    EXPECT_EQ(text_member(v, "activity"), "downloading") << json::dump(v);
    const auto done = json::get_uint(v, "doneBytes", 0, UINT64_MAX);
    ASSERT_TRUE(done);
    EXPECT_GE(*done, last);
    last = *done;
  }
  EXPECT_GT(last, 0u);
  EXPECT_EQ(p.phase(), "downloading");
  EXPECT_EQ(p.activity(), "downloading");

  // Asked again, from either side, while it runs: the same download, no second transfer.
  EXPECT_EQ(p.call("speech_model_download"), "200 null");
  const std::string again = p.call("transcript_bridge_start");
  EXPECT_TRUE(still_downloading(again)) << again;
  ASSERT_TRUE(within(120s, [&] { return p.phase() == "ready"; })) << p.phase() << p.stderr_text();
  EXPECT_EQ(run.hub.encoder_requests(), 1u) << "one transfer, whoever asked";
  EXPECT_TRUE(fs::exists(p.data() / "models" / "transcription-local" / "sherpa-onnx-streaming-zipformer-en-2023-06-21" /
                         "encoder-epoch-99-avg-1.int8.onnx"));
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
}

// The start begins the download itself; a cancel ends it at once, the next start begins it
// again, and quitting the program does not wait for it.
TEST(SpeechModelProgram, TheDownloadAStartBeganIsCancelledAndQuitAtOnce) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  HubAndProgram run(SpeechHub::kTwoMegabytesPerSecond);
  ASSERT_NO_FATAL_FAILURE(run.start());
  SpeechProgram& p = *run.program;
  const std::string started = p.call("transcript_bridge_start");
  EXPECT_TRUE(still_downloading(started)) << started;
  EXPECT_EQ(p.phase(), "downloading") << "the start's download is the one the commands tell";
  ASSERT_TRUE(within(30s, [&] { return run.hub.encoder_requests() == 1 && p.progress().size() >= 2; })) << p.stderr_text();

  const auto cancelling = std::chrono::steady_clock::now();
  EXPECT_EQ(p.call("speech_model_cancel"), "200 null");
  ASSERT_TRUE(within(30s, [&] { return p.phase() == "missing"; })) << p.stderr_text();
  // The fetch looks at the flag at every chunk, and every 50 ms while nothing comes.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelling, kSanitized ? 10s : 2s);
  ASSERT_FALSE(p.progress().empty());
  EXPECT_EQ(text_member(p.progress().back(), "status"), "missing");

  // A cancel is no failure: the next start begins the download again.
  EXPECT_TRUE(still_downloading(p.call("transcript_bridge_start")));
  ASSERT_TRUE(within(30s, [&] { return run.hub.encoder_requests() == 2; })) << p.stderr_text();
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
  const auto quitting = std::chrono::steady_clock::now();
  const auto status = p.quit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << p.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - quitting, kSanitized ? 10s : 3s);
}

// A wrong encoder: the download fails as a mismatch, told with its cause in
// "speech-model:progress" and its detail in the diagnostics; for the next minute neither a start
// nor the download command fetches it again, and each says why at once.
TEST(SpeechModelProgram, AWrongFileIsToldAsAMismatchAndNotFetchedAgainWithinTheMinute) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  HubAndProgram run(0, true);
  ASSERT_NO_FATAL_FAILURE(run.start());
  SpeechProgram& p = *run.program;
  EXPECT_TRUE(still_downloading(p.call("transcript_bridge_start")));
  ASSERT_TRUE(within(60s, [&] { return p.phase() == "failed"; })) << p.phase() << p.stderr_text();
  const std::string mismatch =
      "Velmorrith's one-time download didn't match the file it should be, so it wasn't kept. Try again later.";
  const auto progress = p.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(text_member(progress.back(), "status"), "failed");
  EXPECT_EQ(text_member(progress.back(), "cause"), "mismatch");
  EXPECT_EQ(text_member(progress.back(), "message"), mismatch);
  EXPECT_NE(p.stderr_text().find("[SM-01] could not fetch local transcription model: every origin failed for "
                                 "encoder-epoch-99-avg-1.int8.onnx"),
            std::string::npos)
      << p.stderr_text();

  const std::size_t asked = run.hub.encoder_requests();
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(p.call("transcript_bridge_start"), "400 " + as_json("failed to open local transcription session: " + mismatch));
  EXPECT_EQ(p.call("speech_model_download"), "400 " + as_json(mismatch));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run.hub.encoder_requests(), asked) << "the wrong file was fetched again within the minute";
  EXPECT_EQ(p.phase(), "failed");
  EXPECT_EQ(p.call("capture_session_stop"), "200 null");
}

// The speech model's folder as a disk fault or a half-restored backup leaves it: the four files
// of their right names and the wrong bytes; with `graphs`, the model files are other models'
// well-formed graphs (which the recognizer's library reads, then ends the process over).
void place_wrong_speech_model(const fs::path& data, bool graphs = false) {
  const fs::path dir = data / "models" / "transcription-local" / "sherpa-onnx-streaming-zipformer-en-2023-06-21";
  fs::create_directories(dir);
  for (const char* name :
       {"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx", "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"}) {
    if (graphs && std::string_view(name).ends_with(".onnx")) {
      fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx", dir / name, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(dir / name) << std::string(4096, 'w');
    }
  }
}

const std::string kUnusableStart =
    "400 " + as_json("failed to open local transcription session: " +
                     std::string(velmorrith::transcription::kSpeechModelUnusable));

// The speech model's files are here and do not load: the start answers at once in plain words
// (the recognizer's own, with the path, go to diagnostics), the program lives on, the model is
// told failed for the cause "unusable", and its download fetches every file again; with good
// files served, the next start opens the session.
TEST(SpeechModelProgram, FilesThatDoNotLoadAreToldUnusableAndFetchedAgain) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  HubAndProgram run(0, false, generated_speech_model());
  ASSERT_NO_FATAL_FAILURE(run.start());
  SpeechProgram& p = *run.program;
  place_wrong_speech_model(p.data(), true);
  EXPECT_EQ(p.phase(), "ready") << "files here count as ready until they are tried";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p.call("transcript_bridge_start"), kUnusableStart) << p.stderr_text();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, kSanitized ? 10s : 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Checked against their pins before the recognizer's library reads them.
  EXPECT_NE(p.stderr_text().find("[SM-05] could not load local transcription model: " + p.data().string() +
                                 "/models/transcription-local/sherpa-onnx-streaming-zipformer-en-2023-06-21/"
                                 "encoder-epoch-99-avg-1.int8.onnx does not match its pin"),
            std::string::npos)
      << p.stderr_text();

  // It died 2 or 3 seconds after such a start, at the next use of the lock left poisoned.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 false");
  EXPECT_TRUE(p.call("models_state").starts_with("200 "));
  const std::string unusable(velmorrith::egress::failure_text(velmorrith::egress::FailureCause::unusable));
  EXPECT_EQ(p.call("speech_model_state"),
            R"(200 {"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"unusable","message":)" +
                as_json(unusable) + "}");
  ASSERT_FALSE(p.progress().empty());
  EXPECT_EQ(text_member(p.progress().back(), "cause"), "unusable");
  EXPECT_EQ(p.call("transcript_bridge_start"), kUnusableStart) << "tried again, told again";

  EXPECT_EQ(p.call("speech_model_download"), "200 null");
  ASSERT_TRUE(within(60s, [&] { return p.phase() == "ready"; })) << p.phase() << p.stderr_text();
  EXPECT_EQ(run.hub.encoder_requests(), 1u) << "the files here were not kept";
  EXPECT_EQ(p.call("transcript_bridge_start"), "200 null") << p.stderr_text();
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 true");
  EXPECT_EQ(p.call("speech_model_state"),
            R"(200 {"status":"ready","sizeBytes":190180941,"doneBytes":190180941})");
  EXPECT_EQ(p.call("transcript_bridge_stop"), "200 null");
  stop_capture_and_quit(p);
}

// The speech model told unusable says to download it again: the models' own "download again"
// command does that (the files here removed, every file fetched again), not only the speech
// model's download command.
TEST(SpeechModelProgram, DownloadAgainFetchesASpeechModelToldUnusable) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  HubAndProgram run(0, false, generated_speech_model());
  ASSERT_NO_FATAL_FAILURE(run.start());
  SpeechProgram& p = *run.program;
  place_wrong_speech_model(p.data(), true);
  ASSERT_EQ(p.call("transcript_bridge_start"), kUnusableStart) << p.stderr_text();
  ASSERT_TRUE(within(10s, [&] { return p.phase() == "failed"; })) << p.phase();
  ASSERT_NE(p.call("speech_model_state").find(R"("cause":"unusable")"), std::string::npos);

  EXPECT_EQ(p.call("models_download_again"), "200 null") << p.stderr_text();
  ASSERT_TRUE(within(60s, [&] { return p.phase() == "ready"; })) << p.phase() << p.stderr_text();
  EXPECT_EQ(run.hub.encoder_requests(), 1u) << "the files here were not kept";
  EXPECT_EQ(p.call("transcript_bridge_start"), "200 null") << p.stderr_text();
  EXPECT_EQ(p.call("transcript_bridge_stop"), "200 null");
  stop_capture_and_quit(p);
}

// The embedder, the voice model and the speech model as files of the wrong bytes, in a build
// without the speech model's pins (so the recognizer's library itself refuses its files): the
// live start says what it could not use, in plain words (the library's own, with the path, go to
// diagnostics), the embedder is told failed "unusable", and the program lives.
TEST(SpeechModelProgram, ModelFilesOfTheWrongBytesLeaveTheProgramRunning) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  SpeechProgram p(true, {}, true);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  place_wrong_speech_model(p.data());
  // Warming the recognizer up finds it out as a start does.
  EXPECT_EQ(p.call("transcript_bridge_prewarm"),
            "400 " + as_json(std::string(velmorrith::transcription::kSpeechModelUnusable)));
  EXPECT_EQ(p.phase(), "failed");
  ASSERT_EQ(p.start_capture(), "200 null") << p.stderr_text();
  EXPECT_EQ(p.call("transcript_bridge_start"), kUnusableStart) << p.stderr_text();
  EXPECT_NE(p.stderr_text().find("[TB-21] could not load local transcription model: Load model from " +
                                 p.data().string() + "/models/transcription-local/"),
            std::string::npos)
      << p.stderr_text();
  std::this_thread::sleep_for(5s);
  const std::string models = p.call("models_state");
  ASSERT_TRUE(models.starts_with("200 ")) << models;
  // The embedder's entry, up to the end of its record.
  const auto at = models.find(R"("id":"embedder")");
  ASSERT_NE(at, std::string::npos) << models;
  const std::string entry = models.substr(at, models.find('}', at) - at);
  EXPECT_NE(entry.find(R"("status":"failed")"), std::string::npos) << models;
  EXPECT_NE(entry.find(R"("cause":"unusable")"), std::string::npos) << models;
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 false");
  stop_capture_and_quit(p);
}

// A cloud session whose vendor cannot be reached falls back to the device at once; the speech
// model's folder holds well-formed graphs that are not the speech model (the generated embedder
// over the encoder, decoder and joiner). The fall-back opens the recognizer through the same step
// as a start, which checks the pins first: the library never reads the files (it ended the
// process over them), the session's end is told in plain words with what mends it, and the model
// is told unusable.
TEST(SpeechModelProgram, ACloudSessionFallingBackToTheDeviceChecksTheFilesFirst) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  SpeechProgram p(false);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  const fs::path dir = p.data() / "models" / "transcription-local" / "sherpa-onnx-streaming-zipformer-en-2023-06-21";
  fs::create_directories(dir);
  for (const char* name : {"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx", "joiner-epoch-99-avg-1.int8.onnx"}) {
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", dir / name);
  }
  std::ofstream(dir / "tokens.txt") << "<blk> 0\n<sos/eos> 1\n";
  ASSERT_EQ(p.start_capture(), "200 null") << p.stderr_text();
  ASSERT_EQ(p.call("transcript_bridge_start", R"({"cloud":{"sources":["loopback"],"vendors":["openai"]},"sessionShape":"live"})"),
            "200 null")
      << p.stderr_text();
  ASSERT_TRUE(p.events().wait_for(R"("event":"transcript-cloud-token-request-event")", 20s)) << p.stderr_text();
  // The vendor cannot be reached: no credential comes for it.
  EXPECT_EQ(p.call("transcript_bridge_provide_cloud_socket", R"({"provider":"openai","socketUrl":null,"authorization":null})"),
            "200 null");
  const std::string ended = json::dump(json::Value(std::string(velmorrith::transcription::failover::kTiersExhaustedModelUnusable)));
  ASSERT_TRUE(p.events().wait_for(ended, 30s)) << p.stderr_text();
  // It died within seconds of the fall-back.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(p.call("transcript_bridge_is_active"), "200 false") << p.stderr_text();
  const std::string unusable(velmorrith::egress::failure_text(velmorrith::egress::FailureCause::unusable));
  EXPECT_EQ(p.call("speech_model_state"),
            R"(200 {"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"unusable","message":)" +
                as_json(unusable) + "}");
  EXPECT_NE(p.stderr_text().find("[SM-05] could not load local transcription model: " + (dir / "encoder-epoch-99-avg-1.int8.onnx").string() +
                                 " does not match its pin"),
            std::string::npos)
      << p.stderr_text();
  EXPECT_EQ(p.stderr_text().find("Unknown model type"), std::string::npos) << "the library read the files";
  stop_capture_and_quit(p);
}

// The speech model's files are here and read from a slow disk (a tenth of a kilobyte a tenth of a
// second: some four seconds for the generated model). The first on-device start answers within a
// second with how far the check is, the check is told as a download is, a stop does not wait for
// it; once it has passed, a start opens the session and nothing is read again. A quit during a
// check is not held up by it either.
TEST(SpeechModelProgram, TheCheckOfASlowDiskHoldsNoStartStopOrQuit) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the published voice model is not installed";
  const auto model = generated_speech_model();
  auto place = [&](const fs::path& data) {
    const fs::path dir = data / "models" / "transcription-local" / "sherpa-onnx-streaming-zipformer-en-2023-06-21";
    fs::create_directories(dir);
    for (const auto& [name, bytes] : model) std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  const std::vector<std::string> slow = {"--test-speech-check-bytes-per-second", "1000"};
  {
    HubAndProgram run(0, false, model);
    ASSERT_NO_FATAL_FAILURE(run.start(slow));
    SpeechProgram& p = *run.program;
    place(p.data());
    const auto asked = std::chrono::steady_clock::now();
    const std::string started = p.call("transcript_bridge_start");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(started.starts_with("400 " + as_json("failed to open local transcription session: the on-device speech "
                                                     "model is being checked (")
                                                 .substr(0, 90)))
        << started;
    EXPECT_LT(took, kSanitized ? 10s : 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // Told as a download is for callers that know only the phases, and as a check beside.
    EXPECT_EQ(p.phase(), "downloading");
    EXPECT_EQ(p.activity(), "checking") << "nothing is downloaded";
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(p.call("transcript_bridge_stop"), "200 null");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, kSanitized ? 5s : 500ms);
    ASSERT_TRUE(within(30s, [&] { return p.phase() == "ready"; })) << p.phase() << p.stderr_text();
    // Its progress was told, growing, as a download's, and as a check's.
    std::uint64_t last = 0;
    std::size_t told = 0;
    for (const auto& v : p.progress()) {
      if (text_member(v, "status") != "downloading") continue;
      EXPECT_EQ(text_member(v, "activity"), "checking") << json::dump(v);
      const auto done = json::get_uint(v, "doneBytes", 0, UINT64_MAX);
      ASSERT_TRUE(done);
      EXPECT_GE(*done, last);
      last = *done;
      ++told;
    }
    EXPECT_GE(told, 3u) << "the check's steps were told";
    EXPECT_GT(last, 0u);
    // What the check learnt holds for the rest of the run: the next start opens at once.
    const std::size_t before = p.progress().size();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(p.call("transcript_bridge_start"), "200 null") << p.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - again, kSanitized ? 10s : 1s);
    EXPECT_EQ(p.call("transcript_bridge_stop"), "200 null");
    for (std::size_t i = before; i < p.progress().size(); ++i) {
      EXPECT_NE(text_member(p.progress()[i], "status"), "downloading") << "the files were read again";
    }
    EXPECT_EQ(p.call("capture_session_stop"), "200 null");
  }
  HubAndProgram run(0, false, model);
  ASSERT_NO_FATAL_FAILURE(run.start(slow));
  SpeechProgram& p = *run.program;
  place(p.data());
  EXPECT_TRUE(p.call("transcript_bridge_start").starts_with("400 ")) << "the check goes on";
  EXPECT_EQ(p.phase(), "downloading");
  const auto quitting = std::chrono::steady_clock::now();
  const auto status = p.quit();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0) << p.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - quitting, kSanitized ? 10s : 1500ms);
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
