// A first search and a first grant through the running program when the model hosts take the
// connection and never answer (a captive portal, a firewall that holds, a proxy that hangs), or
// refuse it (offline), and no embedder is on this computer: every search answers at once from
// the keyword side while the embedder's download goes on in the background, the download is
// told failed with its cause within its quiet budget, and a grant never waits for it: the
// folder is kept, listed as waiting for the model that day and the next, and indexed by itself
// when the model comes.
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
#include "support/live_road.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/egress/fetch.hpp"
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
// folder), every model host reaching the silent host (or, offline, a port that refuses every
// connection), and a download's quiet budget of kBudgetSeconds, so that the whole road takes
// seconds. `restart` runs the program again on the same data folder, as the next day does.
class SilentHubProgram {
 public:
  static constexpr int kBudgetSeconds = 6;
  enum class Hosts : std::uint8_t { silent, offline };

  explicit SilentHubProgram(Hosts hosts = Hosts::silent) : hosts_(hosts) {
    if (hosts_ == Hosts::silent) {
      auto host = SilentHost::start();
      if (!host) return;
      host_ = std::move(*host);
    }
    auto bus = SecretSession::start(false);
    if (!bus) return;
    bus_ = std::move(*bus);
    auto portal = PortalStandIn::start(bus_->address(), {0, "file://" + tmp_.dir.string()});
    if (!portal) return;
    portal_ = std::move(*portal);
    fs::create_directories(dev_base());
    ok_ = start();
  }
  ~SilentHubProgram() {
    if (program_) program_->child.stop();
    if (host_) host_->stop();
  }

  // Quits the program and starts it again on the same data folder.
  bool restart() {
    events_ = std::make_unique<EventClient>();
    if (program_) program_->child.stop();
    return ok_ = start();
  }
  // The development base the program looks for its models in (empty at first).
  [[nodiscard]] fs::path dev_base() const { return tmp_.dir / "dev" / "a" / "b" / "c"; }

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
  [[nodiscard]] std::string stderr_text() const { return program_ ? read_file(program_->err) : std::string(); }
  EventClient& events() { return *events_; }
  SilentHost& host() { return *host_; }

 private:
  bool start() {
    program_ = std::make_unique<Program>(tmp_.dir, "silent" + std::to_string(++runs_));
    const std::string here = ":443:127.0.0.1:" + std::to_string(host_ ? host_->port() : closed_port());
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_->data.string(), "--ipc-port", "0",
                                  "--test-model-dev-base", dev_base().string(), "--test-quiet-budget-s",
                                  std::to_string(kBudgetSeconds)};
    for (const char* name : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co",
                             "raw.githubusercontent.com"}) {
      argv.push_back("--test-connect-to");
      argv.push_back(name + here);
    }
    if (!program_->child.spawn(argv,
                               {{"XDG_RUNTIME_DIR", program_->runtime.string()},
                                {"VELMORRITH_DATA_DIR", ""},
                                {"VELMORRITH_DEV_MODEL_DIR", ""},
                                {"VELMORRITH_DIAGNOSTICS", "1"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}},
                               program_->out, program_->err, false)) {
      return false;
    }
    auto info = wait_for_ipc_json(program_->ipc_file(), program_->child, kStartBudget);
    if (!info || !events_->connect(*info)) return false;
    ipc_ = *info;
    std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
    return true;
  }

  TempDir tmp_{"velmorrith-silenthub"};
  Hosts hosts_;
  int runs_ = 0;
  std::unique_ptr<Program> program_;
  std::unique_ptr<SilentHost> host_;
  std::unique_ptr<SecretSession> bus_;
  std::unique_ptr<PortalStandIn> portal_;
  IpcInfo ipc_;
  std::unique_ptr<EventClient> events_ = std::make_unique<EventClient>();
  bool ok_ = false;
};

// The grant's "waiting" as the reply and the folder list give it for a folder whose first pass
// waits for the embedder.
const std::string kWaitsForModel = R"("waiting":{"files":0,"whole_folder":true,"held_for":"model_download"})";

// A practice answer to a question asked in a session, graded against the notes: the reply, and
// how long it took.
std::pair<std::string, Ms> practise(SilentHubProgram& p, const std::string& text, const std::string& answer) {
  const std::string question = R"({"id":)" + as_json(velmorrith::practice::asked_question_id(text)) + R"(,"text":)" +
                               as_json(text) + R"(,"origin":"asked","sourceId":null,"relativePath":null,"topic":null})";
  const auto began = std::chrono::steady_clock::now();
  std::string reply = p.call("practice_feedback", R"({"question":)" + question + R"(,"answer":)" + as_json(answer) + "}", 30s);
  return {reply, since(began)};
}
// What grading says while the sentence model it needs is not on the computer.
const std::string kGradingNeedsTheModel = R"(400 "Grading an answer needs the on-device sentence model, which is )";

TEST(SilentHubProgram, SearchesAnswerAtOnceTheDownloadFailsWithinItsBudgetAndAGrantIsKeptWaitingForIt) {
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

  // A grant needs the embedder and does not wait for its download: the folder is kept, waiting
  // for the model; searches made meanwhile still answer at once.
  ASSERT_EQ(p.pick(folder), "200 " + as_json(folder.string())) << p.stderr_text();
  const auto granting = std::chrono::steady_clock::now();
  const std::string grant =
      p.call("folder_grant_create", R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})", 120s);
  const Ms grant_took = since(granting);
  EXPECT_TRUE(grant.starts_with("200 {")) << grant << p.stderr_text();
  EXPECT_NE(grant.find(kWaitsForModel), std::string::npos) << grant;
  EXPECT_LT(grant_took, 1s) << grant_took.count() << " ms";
  for (const char* query : {"beta in March", "launch"}) {
    auto [reply, took] = p.search(query);
    EXPECT_EQ(reply, "200 []") << query;
    EXPECT_LT(took, 1s) << query << ": " << took.count() << " ms";
  }
  // Grading cannot run without the model: the reply says so, and how far its download is, not
  // that the notes hold no answer.
  auto [graded, graded_took] = practise(p, "What is the launch plan?", "We ship the beta in March.");
  EXPECT_TRUE(graded.starts_with(kGradingNeedsTheModel)) << graded;
  EXPECT_EQ(graded.find("noAnswer"), std::string::npos) << graded;
  EXPECT_LT(graded_took, 1s) << graded_took.count() << " ms";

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

  // Once the download failed, grading says why in the download's own words.
  const std::string after_failure = practise(p, "What is the launch plan?", "We ship the beta in March.").first;
  EXPECT_EQ(after_failure,
            "400 " + as_json("Grading an answer needs the on-device sentence model, which is not on this computer: " +
                             std::string(velmorrith::egress::failure_text(velmorrith::egress::FailureCause::stalled))))
      << after_failure;

  // The folder is still kept, waiting for the model.
  const std::string listed = p.call("folder_grant_list");
  EXPECT_NE(listed.find(R"("display_path":"Notes")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(kWaitsForModel), std::string::npos) << listed;

  // Once failed, a search still answers at once and asks no host again within the minute.
  const std::size_t asked = p.host().connections();
  auto [after, after_took] = p.search("launch plan");
  EXPECT_EQ(after, "200 []");
  EXPECT_LT(after_took, 1s) << after_took.count() << " ms";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.host().connections(), asked);
}

}  // namespace

namespace {

// A computer offline on its first day (every connection refused at once): a folder granted
// then is answered at once and kept, listed as waiting for the model that day and after a
// restart the next day, and indexed by itself once the model comes; its words are found then,
// and it is watched from there on.
TEST(SilentHubProgram, AFolderGrantedOfflineIsKeptAndIndexedByItselfWhenTheModelComes) {
  SilentHubProgram p(SilentHubProgram::Hosts::offline);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  fs::create_directories(p.dir() / "notes");
  const fs::path folder = fs::canonical(p.dir() / "notes");
  std::ofstream(folder / "plan.txt") << "The launch plan is to ship the beta in March.\n";

  ASSERT_EQ(p.pick(folder), "200 " + as_json(folder.string())) << p.stderr_text();
  const auto granting = std::chrono::steady_clock::now();
  const std::string grant =
      p.call("folder_grant_create", R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})");
  EXPECT_LT(since(granting), 1s) << since(granting).count() << " ms";
  ASSERT_TRUE(grant.starts_with("200 {")) << grant << p.stderr_text();
  EXPECT_NE(grant.find(kWaitsForModel), std::string::npos) << grant;
  EXPECT_NE(grant.find(R"("file_count":0)"), std::string::npos) << grant;
  auto listed = [&] { return p.call("folder_grant_list"); };
  EXPECT_NE(listed().find(kWaitsForModel), std::string::npos) << listed();

  // The next day, still offline: the folder is listed, still waiting for the model.
  ASSERT_TRUE(p.restart()) << p.stderr_text();
  const std::string next_day = listed();
  EXPECT_NE(next_day.find(R"("display_path":"Notes")"), std::string::npos) << next_day;
  EXPECT_NE(next_day.find(kWaitsForModel), std::string::npos) << next_day << p.stderr_text();
  EXPECT_EQ(p.search("beta in March").first, "200 []");

  // The model comes (the front end's prefetch finds it): the folder is indexed without being
  // granted again, and its words are found.
  dev_models(p.dir(), {{velmorrith::desktop::models::ModelRole::embedder, "embedder.onnx",
                        "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nlaunch\nplan\nis\nto\nship\nbeta\nin\nmarch\n.\n"}});
  ASSERT_EQ(p.call("models_prefetch_start"), "200 null") << p.stderr_text();
  std::string found;
  for (const auto by = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < by && found.find("plan.txt") == std::string::npos;) {
    found = p.search("beta in March").first;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(found.find("plan.txt"), std::string::npos) << found << p.stderr_text();
  const std::string done = listed();
  EXPECT_EQ(done.find(R"("held_for":"model_download")"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("file_count":1)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("waiting":null)"), std::string::npos) << done;
}

}  // namespace
