#pragma once
// The set-up the live road tests share: the test program (VELMORRITH_LIVE_TEST_BINARY, whose
// scripted tier hears the sentences it is given) on a private PulseAudio daemon's null sink, the
// voice-activity model in place, the on-device models in a development folder, a signed capture
// token, a folder picked through the desktop portal's stand-in, and the front end's event stream.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/models.hpp"
#include "support/event_client.hpp"
#include "support/live_program.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/pulse_fixture.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"

namespace velmorrith::desktop::testing_live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The voice-activity model where the program keeps it, under its data folder.
inline void place_voice_model(const fs::path& data) {
  fs::create_directories(data / "models" / "vad");
  fs::copy_file(VELMORRITH_SILERO_MODEL, data / "models" / "vad" / "silero_vad.onnx");
}

// One generated model (a file of VELMORRITH_TEST_MODEL_DIR) and the vocabulary written beside it.
struct DevModel {
  desktop::models::ModelRole role;
  std::string file;
  std::string vocab;
};

// A development folder, dir/dev/a/b/c, for "--test-model-dev-base": each model where the
// catalogue looks for it (as a registry with that development base finds it).
inline fs::path dev_models(const fs::path& dir, const std::vector<DevModel>& models) {
  namespace m = desktop::models;
  const fs::path base = dir / "dev" / "a" / "b" / "c";
  fs::create_directories(base);
  m::Settings settings;
  settings.development_base = base;
  const m::ModelRegistry registry(std::move(settings));
  for (const DevModel& model : models) {
    const auto paths = registry.model_file_path(registry.spec_for(model.role));
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / model.file, paths.first);
    std::ofstream(paths.second) << model.vocab;
  }
  return base;
}

// A development folder with no model in it: the program finds none on the computer.
inline fs::path no_dev_models(const fs::path& dir) {
  const fs::path base = dir / "no-models" / "a" / "b" / "c";
  fs::create_directories(base);
  return base;
}

// A question, the policy note that answers it, and a vocabulary holding the words of both.
inline constexpr const char* kRefundQuestion = "What is the refund window for annual plans?";
inline constexpr const char* kRefundPassage =
    "Refund policy. The refund window for annual plans is 30 days from the date of purchase; monthly plans are "
    "not refunded.";
inline constexpr const char* kRefundWords =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nwhat\nis\nthe\nrefund\nwindow\nfor\nannual\nplans\npolicy\n30\ndays\nfrom\n"
    "date\nof\npurchase\nmonthly\nare\nnot\nrefunded\n?\n.\n;\n";

// dir/Policies, a folder of one note: the refund passage under a "Refunds" heading.
inline fs::path refund_policy_folder(const fs::path& dir) {
  const fs::path root = dir / "Policies";
  fs::create_directories(root);
  std::ofstream(root / "refunds.md") << "# Refunds\n\n" << kRefundPassage << "\n";
  return root;
}

// A private session bus whose desktop portal stand-in answers every folder pick with `root`.
struct PortalBus {
  std::unique_ptr<platform::credentials::testing::SecretSession> bus;
  std::unique_ptr<platform::dialog::testing::PortalStandIn> portal;

  ::testing::AssertionResult start(const fs::path& root) {
    auto session = platform::credentials::testing::SecretSession::start(false);
    if (!session) return ::testing::AssertionFailure() << session.error().message;
    bus = std::move(*session);
    auto stand_in = platform::dialog::testing::PortalStandIn::start(bus->address(), {0, "file://" + root.string()});
    if (!stand_in) return ::testing::AssertionFailure() << stand_in.error().message;
    portal = std::move(*stand_in);
    return ::testing::AssertionSuccess();
  }
  [[nodiscard]] std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}; }
};

// What a live road's start adds to the common arguments and environment (its entries win), and
// whether it connects the event stream once the main window is up.
struct RoadLaunch {
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  bool listen = true;
};

// The test program on a null sink of its own (none for an empty sink name: the program then
// plays from a file or hears nothing), with the voice model in place.
struct LiveRoad {
  TempDir tmp;
  std::string sink;
  std::unique_ptr<platform::audio::testing::PulseServer> server;
  std::string server_error;
  Program p;
  audio_capture::testing::TestSigner key;
  std::optional<IpcInfo> ipc;
  EventClient events;

  LiveRoad(const char* stem, std::string sink_name) : tmp(stem), sink(std::move(sink_name)), p(tmp.dir, stem) {
    if (!sink.empty()) {
      auto started = platform::audio::testing::PulseServer::start({{sink, 48000, 2}});
      if (started) {
        server = std::move(*started);
      } else {
        server_error = started.error().message;
      }
    }
    place_voice_model(p.data);
  }

  // Starts the program hearing `script` ("|" between utterances), its models looked up in
  // `dev_base`; the main window is up when it returns.
  ::testing::AssertionResult start(const std::string& script, const fs::path& dev_base, RoadLaunch launch = {}) {
    if (!sink.empty()) {
      if (!server) return ::testing::AssertionFailure() << "no sound server: " << server_error;
      if (server->pactl({"set-default-sink", sink}) != 0) return ::testing::AssertionFailure() << "no default sink";
    }
    std::vector<std::string> argv{VELMORRITH_LIVE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                  "--test-scripted-sentence", script, "--test-model-dev-base", dev_base.string()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::map<std::string, std::string> env = std::move(launch.env);
    env.insert({{"XDG_RUNTIME_DIR", p.runtime.string()},
                {"VELMORRITH_DATA_DIR", ""},
                {"VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", key.public_hex()}});
    if (server) env.insert({"PULSE_SERVER", server->server()});
    if (!p.child.spawn(argv, env, p.out, p.err, false)) return ::testing::AssertionFailure() << "no spawn";
    ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    if (!ipc) return ::testing::AssertionFailure() << read_file(p.err);
    // The main window appears shortly after start (a loaded machine may take a while).
    const auto window_by = std::chrono::steady_clock::now() + kStartBudget;
    while (call("transcript_bridge_is_active") != "200 false" && std::chrono::steady_clock::now() < window_by) {
      std::this_thread::sleep_for(25ms);
    }
    return launch.listen ? listen() : ::testing::AssertionSuccess();
  }

  // Connects the event stream as the front end reads it.
  ::testing::AssertionResult listen() {
    if (!events.connect(*ipc)) return ::testing::AssertionFailure() << events.error();
    std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
    return ::testing::AssertionSuccess();
  }

  // A session's first start loads its models, which under a sanitizer takes longer than a plain
  // call's bound (10.4 s seen under ThreadSanitizer): every call has the start's budget.
  std::string call(const std::string& command, const std::string& body = "{}") {
    return reply_text(call_command(*ipc, command, "main", body, kStartBudget));
  }

  // Searches `query` (a local_retrieval_search body) until a hit names `needle`, for the start
  // budget at most: the grant's indexing has reached that file. The checks that follow tell
  // whether it did.
  void wait_until_searchable(const std::string& query, std::string_view needle) {
    for (auto by = std::chrono::steady_clock::now() + kStartBudget;
         call("local_retrieval_search", query).find(needle) == std::string::npos && std::chrono::steady_clock::now() < by;) {
      std::this_thread::sleep_for(100ms);
    }
  }

  // The folder picked through the portal stand-in, then granted; the grant's reply in `reply`.
  ::testing::AssertionResult grant(const fs::path& root, const std::string& display, std::string* reply = nullptr) {
    const std::string picked = call("folder_pick");
    if (picked != "200 " + json::dump(json::Value(root.string()))) {
      return ::testing::AssertionFailure() << picked << read_file(p.err);
    }
    const std::string granted = call("folder_grant_create", json::dump(json::Value(json::Object{
                                                                {"rootPath", json::Value(root.string())},
                                                                {"displayPath", json::Value(display)}})));
    if (reply != nullptr) *reply = granted;
    if (!granted.starts_with("200 {")) return ::testing::AssertionFailure() << granted << read_file(p.err);
    return ::testing::AssertionSuccess();
  }

  // A capture of the system's audio, with a token signed for the next two minutes.
  std::string capture_loopback() {
    const std::string token = key.token(audio_capture::testing::claims_text(false, true, std::to_string(now_ms() + 120'000)));
    return call("capture_session_start", R"({"token":")" + token + R"("})");
  }

  // `words` spoken into a WAV under the test's folder; empty when a tool failed.
  fs::path speak(const std::string& words, const std::string& name = "question") const {
    return spoken_wav(tmp.dir, words, name);
  }
  // What espeak-ng and sox said when `speak` failed.
  [[nodiscard]] std::string speech_errors() const {
    return read_file(tmp.dir / "espeak.err") + read_file(tmp.dir / "sox.err");
  }
  // paplay's exit code for `wav` played into the null sink.
  int play(const fs::path& wav) { return server->run({"paplay", "--device=" + sink, wav.string()}); }

  // Every message received, one a line.
  std::string all_events() {
    std::string all;
    for (const auto& m : events.received()) all += m + "\n";
    return all;
  }

  // The program ends on its own when asked, with exit code 0; within `limit` when one is given.
  void expect_clean_exit(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const auto asked = std::chrono::steady_clock::now();
    auto st = p.child.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
    if (limit) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, *limit);
    }
  }
  // The bridge and the capture stopped, then the program.
  void stop_all(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    EXPECT_EQ(call("transcript_bridge_stop"), "200 null");
    EXPECT_EQ(call("capture_session_stop"), "200 null");
    expect_clean_exit(limit);
  }
};

}  // namespace velmorrith::desktop::testing_live
