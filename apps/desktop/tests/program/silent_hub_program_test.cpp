// A first search and a first grant through the running program when the model hosts take the
// connection and never answer (a captive portal, a firewall that holds, a proxy that hangs) and
// no embedder is on this computer: every search answers at once from the keyword side while
// the embedder's download goes on in the background, the download is told failed with its
// cause within its quiet budget, and a grant that waits for the embedder answers within that
// budget, saying why nothing was added.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_client.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "velmorrith/egress_testing/silent_host.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/json.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
namespace json = velmorrith::json;
using velmorrith::desktop::testing_json::as_json;
using velmorrith::egress_testing::SilentHost;
using velmorrith::platform::credentials::testing::SecretSession;
using velmorrith::platform::dialog::testing::PortalStandIn;

using Ms = std::chrono::milliseconds;

Ms since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// The program with no embedder anywhere (an empty development base, no development model
// folder), every model host reaching the silent host, and a download's quiet budget of
// kBudgetSeconds, so that the whole road takes seconds.
class SilentHubProgram {
 public:
  static constexpr int kBudgetSeconds = 6;

  SilentHubProgram() : program_(tmp_.dir, "silent") {
    auto host = SilentHost::start();
    if (!host) return;
    host_ = std::move(*host);
    auto bus = SecretSession::start(false);
    if (!bus) return;
    bus_ = std::move(*bus);
    auto portal = PortalStandIn::start(bus_->address(), {0, "file://" + tmp_.dir.string()});
    if (!portal) return;
    portal_ = std::move(*portal);
    const fs::path empty_dev = tmp_.dir / "dev" / "a" / "b" / "c";
    fs::create_directories(empty_dev);
    const std::string here = ":443:127.0.0.1:" + std::to_string(host_->port());
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_.data.string(), "--ipc-port", "0",
                                  "--test-model-dev-base", empty_dev.string(), "--test-quiet-budget-s",
                                  std::to_string(kBudgetSeconds)};
    for (const char* name : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co",
                             "raw.githubusercontent.com"}) {
      argv.push_back("--test-connect-to");
      argv.push_back(name + here);
    }
    ok_ = program_.child.spawn(argv,
                               {{"XDG_RUNTIME_DIR", program_.runtime.string()},
                                {"VELMORRITH_DATA_DIR", ""},
                                {"VELMORRITH_DEV_MODEL_DIR", ""},
                                {"VELMORRITH_DIAGNOSTICS", "1"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}},
                               program_.out, program_.err, false);
    if (!ok_) return;
    auto info = wait_for_ipc_json(program_.ipc_file(), program_.child, kStartBudget);
    ok_ = info.has_value() && events_.connect(*info);
    if (ok_) ipc_ = *info;
    std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
  }
  ~SilentHubProgram() {
    program_.child.stop();
    if (host_) host_->stop();
  }

  [[nodiscard]] bool ok() const { return ok_; }
  // "<status> <body>" of one command; a command that never answers shows as "no reply".
  std::string call(const std::string& command, const std::string& body = "{}", Ms limit = 60s) {
    return reply_text(call_command(ipc_, command, "main", body, limit));
  }
  // A search's reply and how long it took.
  std::pair<std::string, Ms> search(const std::string& query) {
    const auto began = std::chrono::steady_clock::now();
    std::string reply = call("local_retrieval_search", R"({"query":)" + as_json(query) + R"(,"topK":5})", 30s);
    return {reply, since(began)};
  }
  // The portal's next answer is `folder`; "<status> <body>" of folder_pick.
  std::string pick(const fs::path& folder) {
    portal_->answer({0, "file://" + folder.string()});
    return call("folder_pick");
  }
  [[nodiscard]] const fs::path& dir() const { return tmp_.dir; }
  [[nodiscard]] std::string stderr_text() const { return read_file(program_.err); }
  EventClient& events() { return events_; }
  SilentHost& host() { return *host_; }

 private:
  TempDir tmp_{"velmorrith-silenthub"};
  Program program_;
  std::unique_ptr<SilentHost> host_;
  std::unique_ptr<SecretSession> bus_;
  std::unique_ptr<PortalStandIn> portal_;
  IpcInfo ipc_;
  EventClient events_;
  bool ok_ = false;
};

TEST(SilentHubProgram, SearchesAnswerAtOnceTheDownloadFailsWithinItsBudgetAndAGrantSaysWhy) {
  SilentHubProgram p;
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  fs::create_directories(p.dir() / "notes");
  const fs::path folder = fs::canonical(p.dir() / "notes");
  std::ofstream(folder / "plan.txt") << "The launch plan is to ship the beta in March.\n";

  // The first search answers at once, from the keyword side, and starts the download.
  const auto started = std::chrono::steady_clock::now();
  auto [first, first_took] = p.search("what is the launch plan");
  EXPECT_EQ(first, "200 []") << p.stderr_text();
  EXPECT_LT(first_took, 1s) << first_took.count() << " ms";
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"downloading")", 10s)) << p.stderr_text();

  // A grant needs the embedder and waits for its download (on its own task); searches made
  // meanwhile still answer at once.
  ASSERT_EQ(p.pick(folder), "200 " + as_json(folder.string())) << p.stderr_text();
  std::string grant;
  Ms grant_took{};
  std::jthread granting([&] {
    const auto began = std::chrono::steady_clock::now();
    grant = p.call("folder_grant_create",
                   R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})", 120s);
    grant_took = since(began);
  });
  std::this_thread::sleep_for(300ms);
  for (const char* query : {"beta in March", "launch"}) {
    auto [reply, took] = p.search(query);
    EXPECT_EQ(reply, "200 []") << query;
    EXPECT_LT(took, 1s) << query << ": " << took.count() << " ms";
  }

  // The download is told failed, as a stall, within its budget (and a little for a busy
  // machine), far below the minutes nine connect limits took.
  const std::string failed = R"("id":"embedder","status":"failed")";
  ASSERT_TRUE(p.events().wait_for(failed, 60s)) << p.stderr_text();
  const Ms failed_after = since(started);
  EXPECT_LT(failed_after, std::chrono::seconds(SilentHubProgram::kBudgetSeconds + 15)) << failed_after.count() << " ms";
  std::optional<json::Value> event;
  for (const auto& m : p.events().received()) {
    if (auto v = payload_of(m, "models:progress"); v && text_member(*v, "status") == "failed") event = v;
  }
  ASSERT_TRUE(event);
  EXPECT_EQ(text_member(*event, "cause"), "stalled");
  EXPECT_GE(p.host().connections(), 3u) << "each of the three hosts is asked";
  EXPECT_NE(p.stderr_text().find("[MD-02] Embedder every origin failed for model_int8.onnx: "), std::string::npos)
      << p.stderr_text();

  // The grant answers within the same bound, with the download's cause, and adds nothing.
  granting.join();
  EXPECT_EQ(grant, "400 " + as_json("Velmorrith's one-time download stopped because the download server stopped "
                                     "sending. Try again in a little while."))
      << p.stderr_text();
  EXPECT_LT(grant_took, std::chrono::seconds(SilentHubProgram::kBudgetSeconds + 15)) << grant_took.count() << " ms";
  EXPECT_EQ(p.call("folder_grant_list"), "200 []");

  // Once failed, a search still answers at once and asks no host again within the minute.
  const std::size_t asked = p.host().connections();
  auto [after, after_took] = p.search("launch plan");
  EXPECT_EQ(after, "200 []");
  EXPECT_LT(after_took, 1s) << after_took.count() << " ms";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.host().connections(), asked);
}

}  // namespace
