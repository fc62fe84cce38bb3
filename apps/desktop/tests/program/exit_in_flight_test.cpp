// Quitting the running program while long work is in flight: a folder grant in the middle of its
// first pass, a grant that waits on a model download from a hub that has stopped sending, an
// update download from a peer that sends nothing, and a question being read aloud. In each, SIGTERM ends the program with code 0,
// the call in flight is answered with the shutting-down error (never a closed connection), and
// no process the program started outlives it.
//
// The bound on the exit is a hang check, generous for a loaded machine: what is asserted is that
// the stop wakes each wait (a stalled peer would otherwise hold the program for its 60 s guard).
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "support/live_road.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/json.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
namespace egress_testing = velmorrith::egress_testing;

constexpr auto kExitBound = kSanitized ? 20s : 5s;
const std::string kShuttingDown = R"(503 "the program is shutting down")";

using velmorrith::desktop::testing_json::as_json;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The running program on a private session bus with a portal stand-in that picks `picked`.
class QuitProgram {
 public:
  explicit QuitProgram(const char* stem) : tmp_(stem) { root_ = fs::canonical(tmp_.dir); }

  // `binary` with `extra` arguments; `dev_models`: the generated embedder in the development
  // model folder (else the program must download it).
  void start(const fs::path& picked, const std::string& binary, std::vector<std::string> extra, bool dev_models,
             const std::map<std::string, std::string>& extra_env = {}) {
    ASSERT_TRUE(portal_bus_.start(picked));
    program_.emplace(root_, "quit");
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", program_->runtime.string()},
                                           {"VELMORRITH_DATA_DIR", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", portal_bus_.bus->address()}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    if (dev_models) {
      const fs::path embedder = root_ / "models" / "all-MiniLM-L6-v2";
      fs::create_directories(embedder);
      fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
      write(embedder / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nnote\n");
      env["VELMORRITH_DEV_MODEL_DIR"] = (root_ / "models").string();
    }
    std::vector<std::string> argv{binary, "--data-dir", program_->data.string(), "--ipc-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(program_->child.spawn(argv, env, program_->out, program_->err, false));
    auto info = wait_for_ipc_json(program_->ipc_file(), program_->child, kStartBudget);
    ASSERT_TRUE(info) << read_file(program_->err);
    ipc_ = *info;
  }
  ~QuitProgram() {
    if (program_) program_->child.stop();
  }

  [[nodiscard]] const fs::path& dir() const { return root_; }
  [[nodiscard]] const fs::path& data() const { return program_->data; }
  [[nodiscard]] const IpcInfo& ipc() const { return ipc_; }
  Child& child() { return program_->child; }
  [[nodiscard]] std::string stderr_text() const { return read_file(program_->err); }

  std::string call(const std::string& command, const std::string& body = "{}") {
    return reply_text(call_command(ipc_, command, "main", body, 120s));
  }
  // Starts a call on its own thread; its "<status> <body>" (or "no reply") when it ends.
  std::future<std::string> call_async(const std::string& command, const std::string& body = "{}") {
    return std::async(std::launch::async, [ipc = ipc_, command, body] {
      return reply_text(call_command(ipc, command, "main", body, 120s));
    });
  }
  std::string grant(const fs::path& folder) {
    return R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})";
  }

  // SIGTERM, then the exit within the bound: its code and how long it took.
  struct Ended {
    std::optional<int> status;
    std::chrono::duration<double> took{};
  };
  Ended terminate() {
    const auto t0 = std::chrono::steady_clock::now();
    Ended e;
    if (!program_->child.signal(SIGTERM)) return e;
    e.status = program_->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound));
    e.took = std::chrono::steady_clock::now() - t0;
    return e;
  }

 private:
  TempDir tmp_;
  fs::path root_;
  PortalBus portal_bus_;
  std::optional<Program> program_;
  IpcInfo ipc_;
};

// Checks what every quit here must show once the program ended: code 0 within the bound, the
// call in flight answered with the shutting-down error, and none of `children` left running.
void expect_clean_quit(QuitProgram& p, const QuitProgram::Ended& ended, std::future<std::string>& in_flight,
                       const std::vector<pid_t>& children) {
  ASSERT_TRUE(ended.status) << "still running " << std::chrono::duration<double>(kExitBound).count()
                            << " s after SIGTERM\n" << p.stderr_text();
  std::printf("the program ended %.0f ms after SIGTERM, %zu processes of its own\n", ended.took.count() * 1000,
              children.size());
  EXPECT_EQ(exit_code(*ended.status), 0) << p.stderr_text();
  for (pid_t c : children) EXPECT_FALSE(still_running(c)) << "process " << c << " outlived the program";
  ASSERT_EQ(in_flight.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(in_flight.get(), kShuttingDown);
}

// Files enough that the first pass is still going when the signal comes, in HTML so that each
// is read by the extraction helper.
fs::path many_notes(const fs::path& root, int count) {
  const fs::path folder = root / "Notes";
  for (int i = 0; i < count; ++i) {
    write(folder / ("d" + std::to_string(i % 50)) / ("note-" + std::to_string(i) + ".html"),
          "<html><body><p>The note " + std::to_string(i) + " says the meeting moved to room " +
              std::to_string(i % 97) + ".</p></body></html>\n");
  }
  return folder;
}

TEST(QuitInFlight, DuringAFolderGrantsFirstPass) {
  QuitProgram p("velmorrith-quit-grant");
  const fs::path folder = many_notes(p.dir(), 4000);
  ASSERT_NO_FATAL_FAILURE(p.start(folder, VELMORRITH_BINARY, {}, true));
  ASSERT_EQ(p.call("folder_pick"), "200 " + as_json(folder.string()));
  auto grant = p.call_async("folder_grant_create", p.grant(folder));
  // The pass is under way once the extraction helper runs.
  std::vector<pid_t> children;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (children.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    children = descendants(p.child().pid());
  }
  ASSERT_FALSE(children.empty()) << "the grant never started the extraction helper\n" << p.stderr_text();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(grant.wait_for(0s), std::future_status::timeout) << "the grant ended before the signal: " << grant.get();
  children = descendants(p.child().pid());
  const auto ended = p.terminate();
  expect_clean_quit(p, ended, grant, children);
}

// The speech synthesizer's stand-in first on PATH: it answers --version, and otherwise "reads"
// for a minute (as a long question does), so the speak call waits on it.
TEST(QuitInFlight, WhileAQuestionIsReadAloud) {
  QuitProgram p("velmorrith-quit-speak");
  const fs::path bin = p.dir() / "bin";
  write(bin / "espeak-ng", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexec sleep 60\n");
  fs::permissions(bin / "espeak-ng", fs::perms::owner_all, fs::perm_options::add);
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(p.start(many_notes(p.dir(), 1), VELMORRITH_BINARY, {}, true,
                                  {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}));
  ASSERT_EQ(p.call("practice_voice_available"), "200 true");
  auto speak = p.call_async("practice_voice_speak", R"({"text":"Tell me about a project you led."})");
  // Reading once the stand-in runs.
  auto reading = [&] {
    for (pid_t c : descendants(p.child().pid())) {
      if (read_file("/proc/" + std::to_string(c) + "/comm") == "sleep\n") return std::optional<pid_t>(c);
    }
    return std::optional<pid_t>();
  };
  std::optional<pid_t> reader;
  for (const auto end = std::chrono::steady_clock::now() + 30s; !reader && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    reader = reading();
  }
  ASSERT_TRUE(reader) << "the synthesizer never started\n" << p.stderr_text();
  ASSERT_EQ(speak.wait_for(0s), std::future_status::timeout) << "the speak call ended before the signal: " << speak.get();
  const auto children = descendants(p.child().pid());
  const auto ended = p.terminate();
  ASSERT_TRUE(ended.status) << "still running " << std::chrono::duration<double>(kExitBound).count()
                            << " s after SIGTERM\n" << p.stderr_text();
  EXPECT_EQ(exit_code(*ended.status), 0) << p.stderr_text();
  for (pid_t c : children) EXPECT_FALSE(still_running(c)) << "process " << c << " outlived the program";
  // The reading ended with the program, and so did the call that waited on it.
  ASSERT_EQ(speak.wait_for(10s), std::future_status::ready);
  const std::string answer = speak.get();
  EXPECT_TRUE(answer == "200 null" || answer == kShuttingDown) << answer;
}

// An HTTPS peer for the product's hosts and the model hub that accepts each request and then
// sends nothing at all.
struct SilentPeer {
  std::unique_ptr<egress_testing::HttpsServer> server;
  fs::path ca_file;
  std::vector<std::string> connect_to;
  explicit SilentPeer(const fs::path& dir, const std::vector<std::string>& hosts) {
    auto ca = egress_testing::TestCa::generate(hosts);
    if (!ca) throw std::runtime_error(ca.error().message);
    auto s = egress_testing::HttpsServer::start(*ca, [](const egress_testing::HttpRequest&) {
      egress_testing::HttpResponse r;
      r.stall_before_headers = true;
      return r;
    });
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    ca_file = dir / "ca.pem";
    write(ca_file, ca->ca_cert_pem);
    for (const auto& h : hosts) connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(server->port()));
  }
  [[nodiscard]] bool asked() const { return !server->requests().empty(); }
};

// A grant made while the embedder is not on this computer answers at once and keeps the folder
// waiting for the model, whose download goes on: from a hub that sends nothing, or none at all
// (every connection refused, as offline: the download waits between attempts). A quit during
// that download ends the program within the bound.
class QuitDuringAModelDownload : public ::testing::TestWithParam<bool> {};

TEST_P(QuitDuringAModelDownload, TheDownloadAWaitingGrantBeganHoldsNoQuit) {
  const bool silent = GetParam();
  QuitProgram p("velmorrith-quit-model");
  const fs::path folder = many_notes(p.dir(), 3);
  const std::vector<std::string> hosts{"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"};
  std::optional<SilentPeer> peer;
  std::vector<std::string> extra{"--test-model-dev-base", (p.dir() / "dev" / "a" / "b" / "c").string()};
  if (silent) {
    peer.emplace(p.dir(), hosts);
    extra.insert(extra.end(), {"--test-ca", peer->ca_file.string()});
    for (const auto& c : peer->connect_to) extra.insert(extra.end(), {"--test-connect-to", c});
  } else {
    const std::string refused = ":443:127.0.0.1:" + std::to_string(closed_port());
    for (const auto& h : hosts) extra.insert(extra.end(), {"--test-connect-to", h + refused});
  }
  ASSERT_NO_FATAL_FAILURE(p.start(folder, VELMORRITH_MODELS_TEST_BINARY, extra, false));
  ASSERT_EQ(p.call("folder_pick"), "200 " + as_json(folder.string()));
  const std::string grant = p.call("folder_grant_create", p.grant(folder));
  EXPECT_NE(grant.find(R"("held_for":"model_download")"), std::string::npos) << grant << p.stderr_text();
  if (silent) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!peer->asked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer->asked()) << "the embedder was never asked for\n" << p.stderr_text();
  }
  std::this_thread::sleep_for(1500ms);  // offline: between two attempts
  const auto children = descendants(p.child().pid());
  const auto ended = p.terminate();
  ASSERT_TRUE(ended.status) << "still running " << std::chrono::duration<double>(kExitBound).count()
                            << " s after SIGTERM\n" << p.stderr_text();
  EXPECT_EQ(exit_code(*ended.status), 0) << p.stderr_text();
  for (pid_t c : children) EXPECT_FALSE(still_running(c)) << "process " << c << " outlived the program";
}
INSTANTIATE_TEST_SUITE_P(Hub, QuitDuringAModelDownload, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SendsNothing" : "CannotBeReached"; });

}  // namespace

namespace {

// A live start, a speech model download and a folder grant sent as the quit begins, a little
// earlier or later in each round: each is answered (done, or refused as shutting down; a call
// that found the program gone has no reply), the program ends with code 0 within the bound, and
// no live session is left open when it has ended (the test program says so and ends with 70).
TEST(QuitInFlight, AStartADownloadAndAGrantSentAsTheQuitBeginsLeaveNothingRunning) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LiveRoad live("velmorrith-quit-race", "vt_quit_race");
    ASSERT_TRUE(live.server) << live.server_error;
    PortalBus portal;
    const fs::path folder = many_notes(live.tmp.dir, 3);
    ASSERT_TRUE(portal.start(folder));
    const fs::path dev = dev_models(live.tmp.dir, {{velmorrith::desktop::models::ModelRole::embedder, "embedder.onnx",
                                                    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nnote\n"}});
    ASSERT_TRUE(live.start("Where is the meeting?", dev, {.env = portal.env(), .listen = false}));
    ASSERT_EQ(live.capture_loopback(), "200 null") << read_file(live.p.err);
    ASSERT_EQ(live.call("folder_pick"), "200 " + as_json(folder.string()));

    const IpcInfo ipc = *live.ipc;
    auto send = [&ipc](std::string command, std::string body) {
      return std::async(std::launch::async, [ipc, command = std::move(command), body = std::move(body)] {
        return reply_text(call_command(ipc, command, "main", body, 60s));
      });
    };
    auto start = send("transcript_bridge_start", "{}");
    auto download = send("speech_model_download", "{}");
    auto grant = send("folder_grant_create",
                      R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    ASSERT_TRUE(live.p.child.signal(SIGTERM));
    const auto status = live.p.child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound));
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << read_file(live.p.err);
    EXPECT_EQ(exit_code(*status), 0) << read_file(live.p.err);
    EXPECT_EQ(read_file(live.p.err).find("outlived the program"), std::string::npos) << read_file(live.p.err);

    const auto answered = [](std::future<std::string>& f) {
      return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string("still waiting");
    };
    const std::string started = answered(start);
    EXPECT_TRUE(started == "200 null" || started == kShuttingDown || started == "no reply") << started;
    const std::string downloaded = answered(download);
    EXPECT_TRUE(downloaded.starts_with("200 ") || downloaded.starts_with("400 ") || downloaded == kShuttingDown ||
                downloaded == "no reply")
        << downloaded;
    EXPECT_NE(downloaded, "still waiting");
    const std::string granted = answered(grant);
    EXPECT_TRUE(granted.starts_with("200 {") || granted == kShuttingDown || granted == "no reply") << granted;
  }
}

}  // namespace
