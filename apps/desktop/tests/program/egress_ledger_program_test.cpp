// The egress ledger through the running program, as a new user without a network meets it: on
// a fresh data directory, with every outbound connection refused (a proxy that is not there),
// the speech model's download, a search that wants the embedder, the voice model's download a
// live session starts and that session itself all fail. The ledger is the user's account of what left the computer: each
// use is listed, and none claims bytes that never left.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;
namespace json = velmorrith::json;

TEST(EgressLedgerProgram, WithNoNetworkNoRowClaimsBytesThatNeverLeft) {
  TempDir tmp("velmorrith-ledger");
  Program p(tmp.dir, "ledger");
  const fs::path silence = tmp.dir / "silence.wav";
  ASSERT_TRUE(run({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", silence.string(), "trim", "0", "2"}, tmp.dir, "sox"))
      << read_file(tmp.dir / "sox.err");
  const std::uint16_t port = closed_port();
  ASSERT_NE(port, 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  TestSigner key;
  const std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                      "--audio-loopback-file", silence.string()};
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()},
                                               {"VELMORRITH_DATA_DIR", ""},
                                               {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", key.public_hex()},
                                               {"PULSE_SERVER", "unix:" + (tmp.dir / "no-server").string()},
                                               {"http_proxy", proxy},
                                               {"https_proxy", proxy},
                                               {"HTTPS_PROXY", proxy},
                                               {"ALL_PROXY", proxy},
                                               {"no_proxy", ""},
                                               {"NO_PROXY", ""}};
  ASSERT_TRUE(p.child.spawn(argv, env, p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto call = [&](const std::string& command, const std::string& body = "{}", std::chrono::milliseconds limit = 60s) {
    auto r = call_command(*ipc, command, "main", body, limit);
    return reply_text(r);
  };
  const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
  while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
    std::this_thread::sleep_for(25ms);
  }

  // The speech model's download: refused at once when this build carries no pins, else it fails
  // in the background; either way it asks for nothing more than it sent.
  const std::string download = call("speech_model_download");
  EXPECT_TRUE(download.starts_with("200 ") || download.starts_with("400 ")) << download;
  const std::string search = call("local_retrieval_search", R"({"query":"refund window","topK":3})");
  EXPECT_FALSE(search.starts_with("200 [{")) << search;
  const std::string token = key.token(claims_text(false, true, std::to_string(now_ms() + 120'000)));
  ASSERT_EQ(call("capture_session_start", R"({"token":")" + token + R"("})"), "200 null") << read_file(p.err);
  // The voice model's download goes on in the background; the start fails for the speech
  // model, which it needs now.
  const std::string started = call("transcript_bridge_start");
  EXPECT_TRUE(started.starts_with(R"(400 "failed to open local transcription session: )")) << started;

  // The writer is asynchronous: the rows of every attempt, once they stop coming. The search's
  // embedder download and the voice model's run in the background one after the other, so the
  // rows are complete only once the voice model's are there too.
  std::string body;
  std::size_t rows = 0;
  for (auto by = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < by;) {
    body = call("list_egress_ledger", R"({"limit":500})");
    auto v = json::parse(body.substr(body.find(' ') + 1));
    const std::size_t now = v && v->if_array() ? v->if_array()->size() : 0;
    if (now > 0 && now == rows && body.find("hearing when someone speaks") != std::string::npos) break;
    rows = now;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(body.starts_with("200 [")) << body;
  auto v = json::parse(body.substr(4));
  ASSERT_TRUE(v && v->if_array()) << body;
  ASSERT_FALSE(v->if_array()->empty()) << "each use is still listed: " << read_file(p.err);
  bool voice_model_listed = false;
  for (const json::Value& row : *v->if_array()) {
    auto bytes = json::get_int(row, "byte_count", INT64_MIN, INT64_MAX);
    ASSERT_TRUE(bytes) << json::dump(row);
    EXPECT_EQ(*bytes, 0) << "nothing could leave: " << json::dump(row);
    auto purpose = json::get_string(row, "purpose");
    voice_model_listed = voice_model_listed || (purpose && purpose->find("hearing when someone speaks") != std::string::npos);
  }
  EXPECT_TRUE(voice_model_listed) << body;

  EXPECT_EQ(call("capture_session_stop"), "200 null");
  auto st = p.child.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
}

}  // namespace
