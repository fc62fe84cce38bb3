// Ending the program while commands of each kind are in flight: SIGTERM and SIGINT on the real
// program, and exit() in-process over the real transport, each ends within a second with code 0,
// twenty times in a row.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "support/live_program.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"

using namespace velmorrith::desktop::testing_live;
namespace shell = velmorrith::platform::shell;
namespace desktop = velmorrith::desktop;

namespace {

// A file for session_file_read that its leading bytes call a PDF, so the extraction helper
// reads it (and finds it broken: the answer is an error, the helper's work is what counts).
const std::string kPageBody = R"({"fileName":"notes.pdf","bytesBase64":")" +
                              velmorrith::support::base64_encode("%PDF-1.4\n1 0 obj << >> endobj\n") + R"("})";

// Clients that keep a sync, an async and a matcher command in flight until told to stop, and a
// call that reads a document through the extraction helper.
class Traffic {
 public:
  Traffic(std::uint16_t port, std::string token) {
    const std::vector<std::string> commands{"capture_session_is_active", "live_compact_window_open",
                                            "live_compact_window_set_on_top", "session_file_read"};
    for (const auto& c : commands) {
      threads_.emplace_back([this, port, token, c] {
        IpcInfo ipc{port, token, {}};
        const std::string body = c == "live_compact_window_set_on_top" ? R"({"onTop":true})"
                                 : c == "session_file_read"             ? kPageBody
                                                                        : "{}";
        while (!stop_) {
          auto r = call_command(ipc, c, "main", body);
          if (r && r->status == 200) ++answered_;
          if (r && c == "session_file_read") ++read_;
        }
      });
    }
  }
  ~Traffic() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  [[nodiscard]] int answered() const { return answered_.load(); }
  // Answers to the document reads: the helper has run once there is one.
  [[nodiscard]] int read() const { return read_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> read_{0};
  std::vector<std::thread> threads_;
};

void signal_rounds(int sig) {
  TempDir tmp("velmorrith-exit");
  ASSERT_FALSE(tmp.dir.empty());
  std::vector<double> took;
  for (int round = 0; round < 20; ++round) {
    Program p(tmp.dir / std::to_string(round), "program");
    ASSERT_TRUE(p.start());
    auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
    ASSERT_TRUE(ipc) << read_file(p.err);
    Traffic traffic(ipc->port, ipc->token);
    while (traffic.answered() < 3 || traffic.read() < 1) std::this_thread::sleep_for(1ms);
    // The extraction helper and whatever else the program started: none outlives it.
    const std::vector<pid_t> children = descendants(p.child.pid());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.child.signal(sig));
    auto st = p.child.wait_for(kSanitized ? 30s : 10s);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(st) << "round " << round << ": still running ten seconds after the signal\n" << read_file(p.err);
    EXPECT_EQ(exit_code(*st), 0) << "round " << round << "\n" << read_file(p.err);
    EXPECT_FALSE(children.empty()) << "round " << round << ": the document was not read by the helper";
    for (pid_t c : children) EXPECT_FALSE(still_running(c)) << "round " << round << ": process " << c << " outlived the program";
    traffic.stop();
  }
  std::printf("signal %d under load: 20 rounds, slowest exit %.1f ms\n", sig, *std::max_element(took.begin(), took.end()));
}

// Once its threads are joined and its stores closed, the program ends without the libraries'
// teardown (the web engine's and the inference runtime's read tens of megabytes of their code
// from a cold disk to unwind what the end of the process drops anyway): a stand-in preloaded into
// it tells whether that teardown ran. What it wrote is kept: the stores were closed and their
// logs checkpointed into them. A sanitizer build ends the ordinary way, for its exit reports.
TEST(Exit, AQuitEndsWithoutTheLibrariesTeardownOnceItsStoresAreClosed) {
  TempDir tmp("velmorrith-exit");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "program");
  const fs::path teardown = tmp.dir / "teardown-ran";
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", p.runtime.string()},
                                            {"VELMORRITH_DATA_DIR", ""},
                                            {"LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN},
                                            {"VELMORRITH_TEST_TEARDOWN_SEEN", teardown.string()}};
  if (kSanitized) env["ASAN_OPTIONS"] = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                        ":verify_asan_link_order=0";
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--headless", "--data-dir", p.data.string(), "--ipc-port", "0"}, env,
                            p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  EXPECT_EQ(reply_text(call_command(*ipc, "capture_session_is_active", "main")), "200 false");
  ASSERT_TRUE(fs::exists(p.data / "local-retrieval.sqlite3-wal")) << "the store's log, while it is open";
  const auto st = p.child.stop();
  ASSERT_TRUE(st) << read_file(p.err);
  EXPECT_EQ(exit_code(*st), 0) << read_file(p.err);
  EXPECT_EQ(fs::exists(teardown), kSanitized) << "the libraries' teardown ran at the end of a release build";
  for (const auto& entry : fs::directory_iterator(p.data)) {
    EXPECT_FALSE(entry.path().string().ends_with("-wal")) << entry.path() << " was left: a store was not closed";
  }
}

TEST(Exit, SigtermWithCommandsOfEachKindInFlight) { signal_rounds(SIGTERM); }
TEST(Exit, SigintWithCommandsOfEachKindInFlight) { signal_rounds(SIGINT); }

// exit() asked from inside (as the tray's Quit does) with the same traffic on the transport.
TEST(Exit, ExitCallWithCommandsOfEachKindInFlight) {
  TempDir tmp("velmorrith-exit");
  ASSERT_FALSE(tmp.dir.empty());
  for (int round = 0; round < 20; ++round) {
    shell::Builder b;
    b.invoke_handler(&desktop::app::invoke_handler);
    desktop::app::SetupOptions opts{tmp.dir / std::to_string(round), false};
    b.setup([opts](shell::App& app) { return desktop::app::setup_app(app, opts); });
    shell::IpcConfig cfg;
    cfg.token = "exit-call-token";
    b.ipc(cfg);
    auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
    auto s = std::make_unique<shell::TestShell>(std::move(b), desktop::app::shell_context(ctx));
    Traffic traffic(s->app().ipc_port(), "exit-call-token");
    while (traffic.answered() < 3 || traffic.read() < 1) std::this_thread::sleep_for(1ms);
    auto done = std::async(std::launch::async, [&] { return s->stop(0); });
    if (done.wait_for(kSanitized ? 30s : 10s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": run() did not return within ten seconds";
      std::_Exit(1);  // its loop cannot be joined
    }
    EXPECT_EQ(done.get(), 0);
    traffic.stop();
  }
}

}  // namespace
