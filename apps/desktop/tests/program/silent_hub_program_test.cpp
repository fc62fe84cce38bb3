// A first search and a first grant through the running program when the model hosts take the
// connection and never answer (a captive portal, a firewall that holds, a proxy that hangs), or
// refuse it (offline), and no embedder is on this computer: every search answers at once from
// the keyword side while the embedder's download goes on in the background, the download is
// told failed with its cause within its quiet budget, and a grant never waits for it: the
// folder is kept, listed as waiting for the model that day and the next, and indexed by itself
// when the model comes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/models.hpp"
#include "support/event_client.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "support/live_road.hpp"
#include "velmorrith/core-algo/quiz/practice.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/egress_testing/silent_host.hpp"
#include "velmorrith/platform/dbus_testing.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support_testing/namespace_root.hpp"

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

// The words of the generated embedder's vocabulary that the notes below use.
constexpr const char* kPlanWords =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nlaunch\nplan\nis\nto\nship\nbeta\nin\nmarch\n.\n";

// A model host for the embedder that refuses every request (503, as a host that is down), or
// holds it unanswered, until told to answer; then it serves the generated embedder and its vocabulary, which the program
// is pinned to ("--test-embedder-pins"). `retry_after`: the program's retry wait after a failed
// download.
class EmbedderHub {
 public:
  EmbedderHub(const fs::path& dir, Ms retry_after) : retry_after_(retry_after) {
    std::ifstream in(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", std::ios::binary);
    graph_.assign(std::istreambuf_iterator<char>(in), {});
    vocab_ = kPlanWords;
    auto ca = velmorrith::egress_testing::TestCa::generate(
        {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co", "raw.githubusercontent.com"});
    if (!ca || graph_.empty()) return;
    ca_file_ = dir / "hub-ca.pem";
    std::ofstream(ca_file_) << ca->ca_cert_pem;
    pins_ = dir / "embedder-pins.txt";
    std::ofstream(pins_) << pin(graph_) << " " << graph_.size() << "\n" << pin(vocab_) << " " << vocab_.size() << "\n";
    auto started = velmorrith::egress_testing::HttpsServer::start(*ca, [this](const velmorrith::egress_testing::HttpRequest& req) {
      ++requests_;
      using velmorrith::egress_testing::HttpResponse;
      // Held: no byte until the hold ends (or 10 s), a stall to the program past its budget.
      for (int i = 0; holding_.load() && i < 1000; ++i) std::this_thread::sleep_for(10ms);
      if (!answering_.load()) return HttpResponse::with_status(503);
      if (req.target.ends_with("model_int8.onnx")) return HttpResponse::ok(graph_);
      if (req.target.ends_with("vocab.txt")) return HttpResponse::ok(vocab_);
      return HttpResponse::with_status(404);
    });
    if (started) server_ = std::move(*started);
  }
  [[nodiscard]] bool ok() const { return server_ != nullptr; }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  // Serves the model from now on, also to a request held till now.
  void answer() {
    answering_.store(true);
    holding_.store(false);
  }
  // Holds every request, refused or served once the hold ends.
  void hold() { holding_.store(true); }
  [[nodiscard]] std::size_t requests() const { return requests_.load(); }
  [[nodiscard]] std::vector<std::string> args() const {
    return {"--test-ca", ca_file_.string(), "--test-embedder-pins", pins_.string(),
            "--test-model-retry-after-ms", std::to_string(retry_after_.count())};
  }

 private:
  static std::string pin(const std::string& bytes) {
    return velmorrith::desktop::models::sha256_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  Ms retry_after_;
  std::string graph_, vocab_;
  fs::path ca_file_, pins_;
  std::atomic<bool> answering_{false};
  std::atomic<bool> holding_{false};
  std::atomic<std::size_t> requests_{0};
  std::unique_ptr<velmorrith::egress_testing::HttpsServer> server_;
};

// The program with no embedder anywhere (an empty development base, no development model
// folder), every model host reaching the silent host (or, offline, a port that refuses every
// connection, or the embedder hub above), and a download's quiet budget of kBudgetSeconds, so
// that the whole road takes seconds; with the hub, a failed download is tried again after
// `retry_after`. `restart` runs the program again on the same data folder,
// as the next day does. The session bus has a notification service, which keeps the notices.
class SilentHubProgram {
 public:
  static constexpr int kBudgetSeconds = 6;
  enum class Hosts : std::uint8_t { silent, offline, hub };

  explicit SilentHubProgram(Hosts hosts = Hosts::silent, Ms retry_after = 1s) : hosts_(hosts) {
    if (hosts_ == Hosts::silent) {
      auto host = SilentHost::start();
      if (!host) return;
      host_ = std::move(*host);
    }
    if (hosts_ == Hosts::hub) {
      hub_ = std::make_unique<EmbedderHub>(tmp_.dir, retry_after);
      if (!hub_->ok()) return;
    }
    auto bus = SecretSession::start(false);
    if (!bus) return;
    bus_ = std::move(*bus);
    toasts_ = std::make_unique<velmorrith::platform::testing::NotificationServer>(bus_->address());
    if (!toasts_->ready()) return;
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

  // Quits the program and starts it again on the same data folder; `hidden`: in the tray, with
  // no window (no command is served then, nor the window's events).
  bool restart(bool hidden = false) {
    events_ = std::make_unique<EventClient>();
    if (program_) program_->child.stop();
    return ok_ = start(hidden);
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
  EmbedderHub& hub() { return *hub_; }
  velmorrith::platform::testing::NotificationServer& toasts() { return *toasts_; }

 private:
  bool start(bool hidden = false) {
    program_ = std::make_unique<Program>(tmp_.dir, "silent" + std::to_string(++runs_));
    const std::uint16_t port = host_ ? host_->port() : hub_ ? hub_->port() : closed_port();
    const std::string here = ":443:127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv{VELMORRITH_MODELS_TEST_BINARY, "--data-dir", program_->data.string(), "--ipc-port", "0",
                                  "--test-model-dev-base", dev_base().string(), "--test-quiet-budget-s",
                                  // The hub's refusals fail over at once, rather than be asked again.
                                  std::to_string(hub_ ? 1 : kBudgetSeconds)};
    if (hub_) {
      const auto more = hub_->args();
      argv.insert(argv.end(), more.begin(), more.end());
    }
    if (hidden) argv.push_back("--hidden");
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
    if (!info) return false;
    ipc_ = *info;
    if (hidden) return true;
    if (!events_->connect(*info)) return false;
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
  std::unique_ptr<EmbedderHub> hub_;
  std::unique_ptr<velmorrith::platform::testing::NotificationServer> toasts_;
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

namespace {

// The folder notes/plan.txt under the test's folder, picked and granted while the embedder is
// not here: the grant's reply, which says the folder waits for the model.
std::string grant_notes(SilentHubProgram& p, fs::path* root = nullptr) {
  fs::create_directories(p.dir() / "notes");
  const fs::path folder = fs::canonical(p.dir() / "notes");
  std::ofstream(folder / "plan.txt") << "The launch plan is to ship the beta in March.\n";
  if (root != nullptr) *root = folder;
  EXPECT_EQ(p.pick(folder), "200 " + as_json(folder.string())) << p.stderr_text();
  const std::string grant =
      p.call("folder_grant_create", R"({"rootPath":)" + as_json(folder.string()) + R"(,"displayPath":"Notes"})");
  EXPECT_NE(grant.find(kWaitsForModel), std::string::npos) << grant << p.stderr_text();
  return grant;
}

// The source id a grant's reply ("200 {...}") names.
std::string source_id_of(const std::string& grant) { return text_member(*json::parse(grant.substr(4)), "source_id"); }

const std::string kReadyTitle = "A folder is ready to search";

std::size_t ready_notices(SilentHubProgram& p) {
  std::size_t n = 0;
  for (const auto& call : p.toasts().calls()) n += call.summary == kReadyTitle ? 1 : 0;
  return n;
}

// A first day whose model hosts refuse every request: the folder granted waits for the embedder,
// whose download is tried again by itself while the folder waits; once the hosts answer the
// folder is indexed with no command of the user's, and the front end is told once that it is
// searchable (with the window open, by its event alone).
TEST(SilentHubProgram, AFolderGrantedWhileTheHostsRefuseIsIndexedByItselfOnceTheyAnswer) {
  SilentHubProgram p(SilentHubProgram::Hosts::hub);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  const std::string source_id = source_id_of(grant_notes(p));
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"failed")", 30s)) << p.stderr_text();

  // No command from here on. The download is tried again by itself while the hosts refuse.
  const std::size_t refused = p.hub().requests();
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"failed")", 30s, 1)) << p.stderr_text();
  EXPECT_GT(p.hub().requests(), refused);
  EXPECT_NE(p.stderr_text().find("[GW-03] the embedder's download is tried again by itself"), std::string::npos)
      << p.stderr_text();

  p.hub().answer();
  ASSERT_TRUE(p.events().wait_for(R"("event":"folder-searchable-event")", 30s)) << p.stderr_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.events().count(R"("event":"folder-searchable-event")"), 1u);
  EXPECT_EQ(p.events().count(R"({"sourceId":")" + source_id + R"(","displayPath":"Notes","waitedFor":"model_download"})"),
            1u);

  // Indexed: its words are found, and it waits for nothing.
  EXPECT_NE(p.search("beta in March").first.find("plan.txt"), std::string::npos) << p.stderr_text();
  const std::string listed = p.call("folder_grant_list");
  EXPECT_EQ(listed.find(R"("held_for":"model_download")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("file_count":1)"), std::string::npos) << listed;
  EXPECT_EQ(ready_notices(p), 0u) << "the window is open: its event tells it";

}

// How many times `needle` occurs in `text`.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A folder revoked while it waits for the embedder waits no more: its download is no longer
// tried again by itself for it.
TEST(SilentHubProgram, AFolderRevokedWhileItWaitsHasTheDownloadTriedNoMore) {
  SilentHubProgram p(SilentHubProgram::Hosts::hub);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  const std::string source_id = source_id_of(grant_notes(p));
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"failed")", 30s)) << p.stderr_text();
  ASSERT_EQ(p.call("folder_grant_revoke", R"({"sourceId":)" + as_json(source_id) + "}"), "200 null");
  std::this_thread::sleep_for(300ms);  // an attempt under way at the revoke ends
  const std::size_t asked = p.hub().requests();
  const std::size_t retries = count_of(p.stderr_text(), "[GW-03]");
  std::this_thread::sleep_for(3s);  // three retry waits
  EXPECT_EQ(p.hub().requests(), asked) << p.stderr_text();
  EXPECT_EQ(count_of(p.stderr_text(), "[GW-03]"), retries) << p.stderr_text();
}

// The folder left waiting at the end of the first day; the next day the program starts in the
// tray, with no window, and the hosts answer: the folder is indexed and a desktop notice names
// it, once.
TEST(SilentHubProgram, AFolderThatWaitedIsToldByANoticeWhenNoWindowIsOpen) {
  SilentHubProgram p(SilentHubProgram::Hosts::hub);
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  (void)grant_notes(p);
  p.hub().answer();
  ASSERT_TRUE(p.restart(true)) << p.stderr_text();
  ASSERT_TRUE(p.toasts().wait_for(1, 30s)) << p.stderr_text();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ready_notices(p), 1u) << p.stderr_text();
  for (const auto& call : p.toasts().calls()) {
    if (call.summary == kReadyTitle) {
      EXPECT_EQ(call.body, "\"Notes\" is indexed: Velmorrith can find its files now.");
    }
  }

  ASSERT_TRUE(p.restart()) << p.stderr_text();
  const std::string listed = p.call("folder_grant_list");
  EXPECT_EQ(listed.find(R"("held_for":"model_download")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("file_count":1)"), std::string::npos) << listed;
}

}  // namespace

namespace {

// A case that changes the network runs in a network of its own: the case runs again in a child
// of this test program, inside a new user and network namespace in which the user is root (or,
// run as root, a network namespace alone) and whose loopback link is up, so the hub, the
// program and the test's own network changes share it and the machine's network is never
// touched. Its outcome is checked here.
//
//   if (auto run = in_own_network(); run.ran) {
//     if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
//     return;
//   }
constexpr const char* kOwnNetworkMarker = "VELMORRITH_OWN_NETWORK";

// In the forked child of a threaded process: plain system calls only.
bool bring_loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  ::close(s);
  return ok;
}

velmorrith::testing::NamespaceRun in_own_network() {
  namespace d = velmorrith::testing::namespace_root_detail;
  if (std::getenv(kOwnNetworkMarker) != nullptr) return {};
  return d::run_case_in_child(kOwnNetworkMarker, "in its own network namespace",
                              "no user and network namespace of the test's own can be made here",
                              [](const std::string& uid_map, const std::string& gid_map) {
                                // Root where user namespaces are refused (a container) may still
                                // make a network one.
                                const bool inside = d::enter_user_namespace(CLONE_NEWNET, uid_map, gid_map) ||
                                                    ::unshare(CLONE_NEWNET) == 0;
                                return inside && bring_loopback_up();
                              });
}

// The network comes up as the kernel tells it when a link gets an address (10.213.7.1 on the
// loopback link): a new address and its route.
bool give_the_network_an_address() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo:1", 5);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const bool parsed = ::inet_pton(AF_INET, "10.213.7.1", &address.sin_addr) == 1;
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  const bool ok = parsed && ::ioctl(s, SIOCSIFADDR, &request) == 0;
  ::close(s);
  return ok;
}

// A folder granted while the hosts refuse waits for the embedder, whose next attempt by the
// clock is an hour away; the hosts answer and then the machine's network comes up: the download
// is tried again at once, and the folder is indexed with no command of the user's.
TEST(SilentHubProgram, AFolderWaitingForTheModelHasItsDownloadTriedAgainAtOnceWhenTheNetworkComesUp) {
  if (auto run = in_own_network(); run.ran) {
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    return;
  }
  SilentHubProgram p(SilentHubProgram::Hosts::hub, std::chrono::hours(1));
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  (void)grant_notes(p);
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"failed")", 30s)) << p.stderr_text();

  // No command from here on.
  p.hub().answer();
  const std::size_t asked = p.hub().requests();
  ASSERT_TRUE(give_the_network_an_address()) << std::strerror(errno);
  ASSERT_TRUE(p.events().wait_for(R"("event":"folder-searchable-event")", 5s)) << p.stderr_text();
  EXPECT_GT(p.hub().requests(), asked);
  EXPECT_NE(p.stderr_text().find("[GW-03] the embedder's download is tried again by itself"), std::string::npos)
      << p.stderr_text();
  EXPECT_NE(p.search("beta in March").first.find("plan.txt"), std::string::npos) << p.stderr_text();
  const std::string listed = p.call("folder_grant_list");
  EXPECT_EQ(listed.find(R"("held_for":"model_download")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("file_count":1)"), std::string::npos) << listed;
}

// The network comes up while the download runs on the network that went (the hosts hold it
// unanswered, as a dead route does): once it fails the download is tried again at once, not
// an hour later, and the folder is indexed.
TEST(SilentHubProgram, ANetworkThatCameUpDuringTheDownloadHasItTriedAgainAtOnceOnceItFails) {
  if (auto run = in_own_network(); run.ran) {
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    return;
  }
  SilentHubProgram p(SilentHubProgram::Hosts::hub, std::chrono::hours(1));
  ASSERT_TRUE(p.ok()) << p.stderr_text();
  p.hub().hold();
  (void)grant_notes(p);
  const auto by = std::chrono::steady_clock::now() + 10s;
  while (p.hub().requests() == 0 && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(10ms);
  ASSERT_GT(p.hub().requests(), 0u) << p.stderr_text();
  ASSERT_TRUE(give_the_network_an_address()) << std::strerror(errno);
  ASSERT_TRUE(p.events().wait_for(R"("id":"embedder","status":"failed")", 30s)) << p.stderr_text();

  p.hub().answer();
  ASSERT_TRUE(p.events().wait_for(R"("event":"folder-searchable-event")", 5s)) << p.stderr_text();
  EXPECT_NE(p.search("beta in March").first.find("plan.txt"), std::string::npos) << p.stderr_text();
}

}  // namespace
