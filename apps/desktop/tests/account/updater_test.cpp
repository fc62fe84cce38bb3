// The updater against a loopback feed: a TLS server that answers for the product's two test
// hosts (the egress layer connects those names to it, so addresses and certificate checks keep
// their form), installers signed by Debian's minisign with a key made at test time.
#include "account/updater.hpp"
#include "app/app_context.hpp"
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <random>
#include <fstream>
#include <thread>

#include "support/live_program.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress/registry.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/set_aside.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/update_verify_testing/signer.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::account {
namespace {

using egress_testing::HttpRequest;
using egress_testing::HttpResponse;
using egress_testing::HttpsServer;
using update_verify::testing::Signer;
using update_verify::testing::slurp;
using update_verify::testing::spit;
using update_verify::testing::TempFolder;
using namespace std::chrono_literals;

constexpr std::string_view kFeedHost = "update.velmorrith.test";
constexpr std::string_view kDownloadHost = "download.velmorrith.test";
const update_verify::Hosts kHosts{std::string(kFeedHost), std::string(kDownloadHost)};
const std::string kEndpoint = "https://update.velmorrith.test/desktop/{{target}}/{{arch}}/{{current_version}}";
constexpr std::string_view kFeedPath = "/desktop/linux/x86_64/0.10.2";

// The error of a call expected to fail; "<succeeded>" when it did not.
template <class T>
std::string failure(const std::expected<T, std::string>& r) {
  return r ? std::string("<succeeded>") : r.error();
}

const egress_testing::TestCa& ca() {
  static const egress_testing::TestCa c = [] {
    auto g = egress_testing::TestCa::generate({std::string(kFeedHost), std::string(kDownloadHost)});
    if (!g) throw std::runtime_error(g.error().message);
    return *g;
  }();
  return c;
}

// One key pair for the whole program; its folder (with the secret key) goes when the program ends.
Signer& signer() {
  static Signer s;
  return s;
}

std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                      const char* notes = "Faster answers") {
  json::Writer w;
  w.begin_object();
  w.key("version").value(version);
  w.key("url").value(url);
  w.key("signature").value(signature);
  w.key("notes");
  if (notes != nullptr) w.value(notes);
  else w.null();
  w.key("pub_date").value("2026-12-01");
  w.end_object();
  return w.take();
}

// The two hosts on one loopback server: the feed at kFeedPath, packages under /files/. An
// updater reaches them through `transport()`.
class Server {
 public:
  Server() {
    auto s = HttpsServer::start(ca(), [this](const HttpRequest& r) { return answer(r); });
    if (!s) throw std::runtime_error(s.error().message);
    server_ = std::move(*s);
    transport_.extra_ca_pem = ca().ca_cert_pem;
    for (std::string_view host : {kFeedHost, kDownloadHost}) {
      transport_.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_->port()));
    }
  }

  // The CA trusted and both hosts' names connected to this server.
  [[nodiscard]] const egress::TransportSettings& transport() const { return transport_; }

  void set_feed(HttpResponse r) {
    std::lock_guard lock(mu_);
    feed_ = std::move(r);
  }
  // Serves `bytes` at /files/<version> and offers it in the feed with its signature.
  std::string offer(const std::string& version, const std::string& bytes, const char* notes = "Faster answers") {
    const std::string url = "https://download.velmorrith.test/files/" + version;
    std::lock_guard lock(mu_);
    packages_["/files/" + version] = HttpResponse::ok(bytes);
    feed_ = HttpResponse::ok(feed_json(version, url, signer().sign(bytes, "timestamp:1 version:" + version), notes));
    return url;
  }
  void set_package(const std::string& path, HttpResponse r) {
    std::lock_guard lock(mu_);
    packages_[path] = std::move(r);
  }
  [[nodiscard]] std::vector<HttpRequest> requests() const { return server_->requests(); }
  void stop() { server_->stop(); }

 private:
  HttpResponse answer(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == kFeedPath) return feed_;
    if (auto it = packages_.find(r.target); it != packages_.end()) return it->second;
    return HttpResponse::with_status(404);
  }
  mutable std::mutex mu_;
  HttpResponse feed_ = HttpResponse::ok("");
  std::map<std::string, HttpResponse> packages_;
  std::unique_ptr<HttpsServer> server_;
  egress::TransportSettings transport_;
};

class Updater : public ::testing::Test {
 protected:
  // The network uses these tests declare while no program runs wait in the test's own queue,
  // which goes with the test: neither a program after it nor a later test sees them.
  egress::PendingUses uses;
  std::shared_ptr<UpdaterContext> make(std::string version = "0.10.2") {
    Environment env;
    env.hosts = kHosts;
    env.transport = server.transport();
    env.live_session = [this] { return live.load(); };
    env.clock = clock;
    env.installer_folder = [this]() -> std::optional<fs::path> {
      if (!installer_usable) return std::nullopt;
      return folder.dir / "cache" / "velmorrith" / "updates";
    };
    env.launch = [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      std::lock_guard lock(launch_mu);
      launched.push_back(argv);
      launched_bytes.push_back(slurp(argv.at(0)));
      if (!launch_works) return std::unexpected(std::string("Permission denied"));
      return {};
    };
    env.tell = [this](desktop::base::Notice n) {
      std::lock_guard lock(launch_mu);
      told.push_back(std::move(n));
    };
    auto u = std::make_shared<UpdaterContext>(folder.dir / "data", std::move(version), signer().public_key(), kEndpoint,
                                              std::move(env));
    return u;
  }
  fs::path staged_bin() const { return folder.dir / "data" / "updates" / "staged-update.bin"; }
  fs::path staged_record() const { return folder.dir / "data" / "updates" / "staged-update.json"; }

  TempFolder folder;
  Server server;
  std::shared_ptr<support::Clock> clock = support::system_clock();
  std::atomic<bool> live{false};
  bool installer_usable = true;
  bool launch_works = true;
  std::mutex launch_mu;
  std::vector<std::vector<std::string>> launched;
  std::vector<std::string> launched_bytes;
  std::vector<desktop::base::Notice> told;  // guarded by launch_mu
  const std::string package = "#!/bin/sh\nexit 0\n";
};

TEST_F(Updater, CheckDownloadInstallAndTheLedger) {
  auto u = make();
  EXPECT_EQ(u->state(), (UpdateState{"idle", std::nullopt, std::nullopt}));
  EXPECT_EQ(failure(u->stage()), "no_update");
  server.offer("1.4.0", package);
  auto checked = u->fetch_feed("AbCdEfGhIjKlMnOpQr-_09");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(wire::write(*checked), R"({"status":"available","version":"1.4.0","notes":"Faster answers"})");
  auto staged = u->stage();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(wire::write(*staged), R"({"status":"ready","version":"1.4.0","notes":null})");
  EXPECT_EQ(slurp(staged_bin()), package);
  EXPECT_EQ(slurp(staged_record()).substr(0, 21), R"({"version":"1.4.0","s)");
  auto outcome = u->install();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(wire::write(*outcome), R"("installed")");
  const fs::path copy = folder.dir / "cache" / "velmorrith" / "updates" / "velmorrith-update-setup";
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{copy.string(), "/P", "/R", "/UPDATE"}));
  EXPECT_EQ(launched_bytes[0], package);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(staged_bin()));
  EXPECT_FALSE(fs::exists(staged_record()));
  EXPECT_EQ(failure(u->install()), "nothing_staged");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kFeedPath);
  EXPECT_EQ(requests[0].header("X-Velmorrith-Update-Id"), "AbCdEfGhIjKlMnOpQr-_09");
  EXPECT_EQ(requests[1].header("X-Velmorrith-Update-Id"), "");
  // Each request and each received body is declared, labelled with the host it went to.
  std::vector<std::string> seen;
  for (const egress::EgressEvent& e : uses.events()) {
    EXPECT_EQ(e.category, egress::EgressCategory::account);
    seen.push_back(std::string(e.destination) + " " + std::string(e.purpose));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"update.velmorrith.test app-update-check", "update.velmorrith.test app-update-check",
                                            "download.velmorrith.test app-update-download",
                                            "download.velmorrith.test app-update-download"}));
}

// A program that ran in this process and ended leaves the downloads after it alone: its stop
// ends its own downloads, and its ledger its own records, not those of whatever the process
// does next.
TEST_F(Updater, AProgramThatEndedLeavesLaterDownloadsAlone) {
  {
    platform::shell::Builder b;
    app::SetupOptions opts{folder.dir / "program", true};
    opts.secret_store = std::make_shared<platform::credentials::MemorySecretStore>();
    b.setup([opts](platform::shell::App& app) { return app::setup_app(app, opts); });
    platform::shell::TestShell program(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    program.stop();
  }
  server.offer("1.4.0", package);
  auto u = make();
  auto checked = u->fetch_feed("id");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->status, "available");
  // Its use of the network waits for the next ledger, not for the ended program's.
  EXPECT_EQ(egress::registry_lock()->sink, nullptr);
  const auto waiting = uses.events();
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.front().purpose, "app-update-check");
}

TEST_F(Updater, FeedsThatOfferNothingAndAnOfflineServer) {
  auto u = make();
  struct Case {
    std::string name;
    HttpResponse feed;
    std::string status;  // or the error
  };
  const std::string sig = signer().sign(package, "version:1.4.0");
  const Case cases[] = {
      {"blank", HttpResponse::ok(" \n"), "idle"},
      {"current version", HttpResponse::ok(feed_json("0.10.2", "https://download.velmorrith.test/f", sig)), "idle"},
      {"older", HttpResponse::ok(feed_json("0.9.0", "https://download.velmorrith.test/f", sig)), "idle"},
      {"foreign download host", HttpResponse::ok(feed_json("1.4.0", "https://evil.test/f", sig)), "idle"},
      {"duplicate key", HttpResponse::ok(R"({"version":"1.4.0","version":"1.4.0","url":"u","signature":"s"})"), "idle"},
      {"nested deep", HttpResponse::ok(std::string(100000, '[') + std::string(100000, ']')), "idle"},
      {"1 MiB + 1 byte", HttpResponse::ok(std::string(kFeedCap + 1, ' ')), "network"},
      {"server error", HttpResponse::with_status(500), "network"},
  };
  for (const Case& c : cases) {
    server.offer("1.4.0", package);  // an earlier offer
    ASSERT_EQ(u->fetch_feed("id")->status, "available");
    server.set_feed(c.feed);
    auto r = u->fetch_feed("id");
    if (c.status == "network") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "network") << c.name;
      EXPECT_EQ(u->state().status, "available") << c.name << ": a failed check keeps the offer";
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->status, c.status) << c.name;
    }
  }
  // A dropped connection, then no server at all.
  HttpResponse cut = HttpResponse::ok(feed_json("1.4.0", "https://download.velmorrith.test/f", sig));
  cut.cut_after = 10;
  server.set_feed(cut);
  EXPECT_EQ(failure(u->fetch_feed("id")), "network");
  server.stop();
  EXPECT_EQ(failure(u->fetch_feed("id")), "network");
  EXPECT_EQ(u->state().status, "available");  // failed checks keep the last offer
}

TEST_F(Updater, AStagedUpdateWinsUntilTheNextDownload) {
  auto u = make();
  server.offer("1.3.0", package);
  ASSERT_TRUE(u->fetch_feed("id"));
  ASSERT_EQ(u->stage()->version, "1.3.0");
  const std::string newer = package + "# 1.4.0\n";
  server.offer("1.4.0", newer);
  EXPECT_EQ(*u->fetch_feed("id"), (UpdateState{"ready", "1.3.0", std::nullopt}));
  // A poll with auto-install on stages only when nothing is staged yet: the status stays ready.
  EXPECT_EQ(u->check_now("id")->version, "1.3.0");
  EXPECT_EQ(slurp(staged_bin()), package);
  EXPECT_EQ(u->stage()->version, "1.4.0");
  EXPECT_EQ(slurp(staged_bin()), newer);
  // After an update by other means the staged files no longer count.
  auto updated = make("1.4.0");
  EXPECT_EQ(updated->state().status, "idle");
  EXPECT_EQ(failure(updated->install()), "nothing_staged");
  EXPECT_TRUE(fs::exists(staged_bin()));
}

TEST_F(Updater, RefusalsLeaveTheStagedUpdateAsItWas) {
  auto u = make();
  server.offer("1.4.0", package);
  ASSERT_TRUE(u->fetch_feed("id"));
  ASSERT_TRUE(u->stage());

  live = true;
  EXPECT_EQ(failure(u->install()), "live_session_running");
  EXPECT_TRUE(u->read_staged());
  live = false;

  installer_usable = false;
  EXPECT_EQ(*u->install(), InstallOutcome::needs_manual);
  EXPECT_TRUE(u->read_staged());
  installer_usable = true;
  launch_works = false;
  EXPECT_EQ(*u->install(), InstallOutcome::needs_manual);
  EXPECT_TRUE(u->read_staged());
  launch_works = true;

  // A download that does not match its signature stages nothing.
  server.set_package("/files/1.4.0", HttpResponse::ok(package + "tampered"));
  EXPECT_EQ(failure(u->stage()), "verify_failed");
  EXPECT_TRUE(u->read_staged());  // the earlier staging stands

  // A staged installer changed on disk: refused and both files removed.
  spit(staged_bin(), package + "x");
  EXPECT_EQ(failure(u->install()), "verify_failed");
  EXPECT_FALSE(fs::exists(staged_bin()));
  EXPECT_FALSE(fs::exists(staged_record()));
  EXPECT_EQ(u->state().status, "available");
}

TEST_F(Updater, OversizedStalledAndCutPackagesEndAsNetworkFailures) {
  auto u = make();
  server.offer("1.4.0", package);
  ASSERT_TRUE(u->fetch_feed("id"));
  HttpResponse big;
  big.body = std::string(1 << 20, 'x');
  big.content_length = kPackageCap + 1;  // announced over the cap
  big.cut_after = 1 << 20;
  server.set_package("/files/1.4.0", big);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(u->stage()), "network");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  HttpResponse cut = HttpResponse::ok(package);
  cut.cut_after = 4;
  server.set_package("/files/1.4.0", cut);
  EXPECT_EQ(failure(u->stage()), "network");
  EXPECT_FALSE(fs::exists(staged_bin()));
}

TEST_F(Updater, AWriteThatFailsMidwayLeavesNothingStaged) {
  auto u = make();
  const std::string large(64 * 1024, '#');
  server.offer("1.4.0", large);
  ASSERT_TRUE(u->fetch_feed("id"));
  // A file-size limit below the package: the write stops part of the way through.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = u->stage();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_FALSE(u->read_staged());
  for (const auto& e : fs::directory_iterator(folder.dir / "data" / "updates")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Updater, ConcurrentStagingInstallingAndTamperingNeverStartAnUnverifiedFile) {
  auto u = make();
  server.offer("1.4.0", package);
  ASSERT_TRUE(u->fetch_feed("id"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) (void)u->stage();
  });
  threads.emplace_back([&] {
    while (!stop) (void)u->install();
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::error_code ec;
      if (fs::exists(staged_bin(), ec)) spit(staged_bin(), "#!/bin/sh\nrm -rf /\n");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  std::lock_guard lock(launch_mu);
  for (const std::string& started : launched_bytes) EXPECT_EQ(started, package);
}

TEST_F(Updater, PreferencesAndTheExitStep) {
  auto u = make();
  EXPECT_TRUE(u->read_prefs());
  EXPECT_TRUE(told.empty());  // never set: the default, nothing to tell
  ASSERT_TRUE(u->write_prefs(false));
  EXPECT_EQ(slurp(folder.dir / "data" / "update-prefs.json"), R"({"auto_install":false})");
  EXPECT_FALSE(u->read_prefs());

  server.offer("1.4.0", package);
  ASSERT_TRUE(u->fetch_feed("id"));
  // With auto-install off a poll does not download, and the exit keeps what is staged.
  EXPECT_EQ(u->check_now("id")->status, "available");
  ASSERT_TRUE(u->stage());
  u->on_exit();
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(u->read_staged());
  ASSERT_TRUE(u->write_prefs(true));
  EXPECT_EQ(slurp(folder.dir / "data" / "update-prefs.json"), R"({"auto_install":true})");
  u->on_exit();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_FALSE(u->read_staged());
}

// Damaged preferences (or a folder in their place) give the default, automatic installs on, as
// before; the file is kept aside, never over an earlier copy, and the user told once each time.
TEST_F(Updater, DamagedPreferencesAreKeptAsideAndTheResetTold) {
  auto u = make();
  const fs::path prefs = folder.dir / "data" / "update-prefs.json";
  fs::create_directories(prefs.parent_path());
  const std::string damaged[] = {"not json", "", R"({"auto_install":"false"})", R"({"auto_install":false} x)"};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(damaged[i]);
    spit(prefs, damaged[i]);
    EXPECT_TRUE(u->read_prefs());
    EXPECT_TRUE(u->read_prefs());  // found once: the second read finds no file
    const fs::path aside = velmorrith::support::set_aside_name(prefs, "bad", i + 1);
    EXPECT_EQ(slurp(aside), damaged[i]);
    ASSERT_EQ(told.size(), i + 1);
    EXPECT_EQ(told.back(), desktop::base::update_prefs_reset(prefs, aside, "its contents are damaged"));
  }
  EXPECT_EQ(told.back().title, "Update preferences reset");
  fs::create_directories(prefs / "inside");
  EXPECT_TRUE(u->read_prefs());
  EXPECT_TRUE(fs::is_directory(prefs.string() + ".bad-5/inside"));
  ASSERT_EQ(told.size(), 5u);
  EXPECT_NE(told.back().text.find("(it is not a file)"), std::string::npos) << told.back().text;
  // Written again afterwards, the preference holds.
  ASSERT_TRUE(u->write_prefs(false));
  EXPECT_FALSE(u->read_prefs());
  EXPECT_EQ(told.size(), 5u);
}

TEST_F(Updater, PollTimingAndThreadsJoinedAtExit) {
  auto manual = std::make_shared<support::ManualClock>();
  clock = manual;
  auto u = make();
  server.offer("1.4.0", package);
  const std::size_t before = egress_testing::thread_count();
  ASSERT_TRUE(u->spawn_poll_thread());
  // Each step lets one sleep of the thread end and waits until it has looked at the time and
  // gone to sleep again, so that no advance is lost between two sleeps.
  const auto step = [&](std::chrono::seconds jump, std::chrono::seconds d = 60s) {
    ASSERT_TRUE(manual->wait_for_blocked(1));
    const int turns = u->poll_turns();
    if (jump.count() != 0) manual->set_wall(manual->now() + jump);
    manual->advance(d);
    for (int i = 0; i < 4000 && u->poll_turns() == turns; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(u->poll_turns(), turns);
  };
  ASSERT_TRUE(manual->wait_for_blocked(1));
  manual->advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(u->poll_turns(), 0);  // nothing in the first minute
  step(0s, 1s);
  EXPECT_EQ(u->polls_run(), 1);  // then a poll at once
  for (int minute = 1; minute < 60; ++minute) step(0s);
  EXPECT_EQ(u->polls_run(), 1);
  step(0s);
  EXPECT_EQ(u->polls_run(), 2);  // an hour later the next one
  // The computer slept: a minute's sleep that took 359 s asks nothing; one that took 360 s does.
  step(299s);
  EXPECT_EQ(u->polls_run(), 2);
  step(300s);
  EXPECT_EQ(u->polls_run(), 3);
  // A clock set back is no reason to ask.
  step(-7200s);
  EXPECT_EQ(u->polls_run(), 3);
  // Auto-install is on: the first poll staged the offer.
  EXPECT_EQ(u->state().status, "ready");
  std::weak_ptr<platform::shell::App> no_app;
  ASSERT_TRUE(u->spawn_restart(no_app));
  EXPECT_GT(egress_testing::thread_count(), before);
  u->on_exit();
  EXPECT_TRUE(egress_testing::thread_count_becomes(before)) << egress_testing::thread_count() << " vs " << before;
}

// A package that arrives slowly: 16 KiB/s, well above the stall guard's floor.
HttpResponse trickled(const std::string& bytes) {
  HttpResponse r = HttpResponse::ok(bytes);
  r.trickle_bytes_per_second = 16 * 1024;
  return r;
}

bool package_asked(const Server& server, const std::string& target) {
  for (const auto& r : server.requests()) {
    if (r.target == target) return true;
  }
  return false;
}

// Nothing but the record and the file of a staged update is ever left in the folder.
std::vector<std::string> leftovers(const fs::path& updates) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(updates, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The package from a peer that answers nothing at all, not even its headers.
HttpResponse silent() {
  HttpResponse r;
  r.stall_before_headers = true;
  return r;
}

class UpdaterExit : public Updater, public ::testing::WithParamInterface<bool> {};

// A trickled package, or one from a silent peer (which only the stall guard would end, a minute
// on): either way the exit step cancels the download at once.
TEST_P(UpdaterExit, TheExitStepCancelsThePollsDownloadAtOnce) {
  auto manual = std::make_shared<support::ManualClock>();
  clock = manual;
  auto u = make();
  const std::string big(160 << 10, '#');  // ten seconds of trickle
  server.offer("1.4.0", big);
  server.set_package("/files/1.4.0", GetParam() ? silent() : trickled(big));
  ASSERT_TRUE(u->spawn_poll_thread());
  ASSERT_TRUE(manual->wait_for_blocked(1));
  manual->advance(60s);  // the first poll: the feed, then (auto-install on) the package
  for (int i = 0; i < 10000 && !package_asked(server, "/files/1.4.0"); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(package_asked(server, "/files/1.4.0"));
  std::this_thread::sleep_for(300ms);  // part of the body is on its way
  const auto asked = std::chrono::steady_clock::now();
  u->on_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_FALSE(fs::exists(staged_bin()));
  EXPECT_FALSE(fs::exists(staged_record()));
  EXPECT_TRUE(leftovers(folder.dir / "data" / "updates").empty());
  EXPECT_EQ(u->state().status, "available");
  // Once stopped, the updater downloads nothing more.
  EXPECT_EQ(failure(u->stage()), "network");
}
INSTANTIATE_TEST_SUITE_P(Package, UpdaterExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromASilentPeer" : "Trickled"; });

TEST(UpdaterRecords, StagedRecordReaderUnderMutation) {
  EXPECT_TRUE(parse_staged(R"({"version":"1.4.0","signature":"s","extra":1})"));
  EXPECT_FALSE(parse_staged(R"({"version":"1.4.0"})"));
  EXPECT_FALSE(parse_staged(R"({"version":1,"signature":"s"})"));
  EXPECT_FALSE(parse_staged(R"({"version":"1","version":"2","signature":"s"})"));
  std::mt19937_64 rng(7);
  const std::string seed = R"({"version":"1.4.0","signature":"c2lnbmF0dXJl"})";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    for (int k = 0; k < 3; ++k) s[rng() % s.size()] = static_cast<char>(rng() & 0xff);
    if (auto m = parse_staged(s)) {
      EXPECT_TRUE(unicode::is_valid_utf8(m->version + m->signature));
    }
  }
}

// ---- the running program

using desktop::testing_live::call_command;
using desktop::testing_live::Child;
using desktop::testing_live::exit_code;
using desktop::testing_live::Program;
using desktop::testing_live::wait_for_ipc_json;

// The update program's arguments for `p`'s data folder: it trusts the test CA (written as
// <dir>/ca.pem), reaches the feed and download hosts at `server`, checks with the test signer's
// key and keeps its installers in <dir>/cache/velmorrith/updates.
std::vector<std::string> update_program_argv(const Program& p, const fs::path& dir, const Server& server) {
  const fs::path ca_file = dir / "ca.pem";
  spit(ca_file, ca().ca_cert_pem);
  std::vector<std::string> argv{VELMORRITH_UPDATE_TEST_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0",
                                "--test-ca", ca_file.string(), "--test-feed-host", std::string(kFeedHost),
                                "--test-download-host", std::string(kDownloadHost), "--test-update-key",
                                signer().public_key(), "--test-installer-folder",
                                (dir / "cache" / "velmorrith" / "updates").string()};
  for (const auto& entry : server.transport().connect_to) {
    argv.push_back("--test-connect-to");
    argv.push_back(entry);
  }
  return argv;
}

// Starts the update program for `p` against `server`; its transport once it listens, none when it
// did not start or listen.
std::optional<desktop::testing_live::IpcInfo> start_update_program(Program& p, const fs::path& dir, const Server& server) {
  if (!p.child.spawn(update_program_argv(p, dir, server), {{"XDG_RUNTIME_DIR", p.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}},
                     p.out, p.err, false)) {
    return std::nullopt;
  }
  return wait_for_ipc_json(p.ipc_file(), p.child, desktop::testing_live::kStartBudget);
}

TEST(UpdaterProgram, CheckDownloadInstallThroughTheIpcThenTheProgramEnds) {
  desktop::testing_live::TempDir tmp("velmorrith-update");
  Server server;
  const fs::path record = tmp.dir / "installer-ran.txt";
  // The installer notes its path, arguments, session and process id.
  const std::string installer = "#!/bin/sh\necho \"$0 $* $(cut -d' ' -f6 /proc/$$/stat) $$\" >> " + record.string() + "\n";
  server.offer("1.4.0", installer);
  const fs::path installers = tmp.dir / "cache" / "velmorrith" / "updates";
  Program p(tmp.dir, "update");
  auto ipc = start_update_program(p, tmp.dir, server);
  ASSERT_TRUE(ipc) << desktop::testing_live::read_file(p.err);
  const auto call = [&](const std::string& command, const std::string& body = "{}") {
    auto r = call_command(*ipc, command, "main", body);
    return reply_text(r);
  };
  EXPECT_EQ(call("update_ready"), "200 null");
  EXPECT_EQ(call("update_prefs_get"), "200 true");
  EXPECT_EQ(call("update_prefs_set", R"({"autoInstall":"yes"})"),
            R"(400 "invalid args `autoInstall` for command `update_prefs_set`: invalid type: string \"yes\", expected a boolean")");
  EXPECT_EQ(call("update_download"), R"(400 "no_update")");
  EXPECT_EQ(call("update_check"), R"(200 {"status":"available","version":"1.4.0","notes":"Faster answers"})");
  EXPECT_EQ(call("update_download"), R"(200 {"status":"ready","version":"1.4.0","notes":null})");
  EXPECT_EQ(call("update_ready"), R"(200 "1.4.0")");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("update_install"), R"(200 "installed")");
  auto st = p.child.wait_for(20s);
  ASSERT_TRUE(st) << "the program did not end after the installation";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(exit_code(*st), 0) << desktop::testing_live::read_file(p.err);

  // The installer ran once (the exit step found nothing staged), detached in a session of its own.
  std::string ran;
  for (int i = 0; i < 500 && ran.empty(); ++i) {
    ran = slurp(record);
    if (ran.empty()) std::this_thread::sleep_for(10ms);
  }
  std::istringstream line(ran);
  std::string path, a1, a2, a3, sid, pid;
  line >> path >> a1 >> a2 >> a3 >> sid >> pid;
  EXPECT_EQ(path, (installers / "velmorrith-update-setup").string());
  EXPECT_EQ(a1 + " " + a2 + " " + a3, "/P /R /UPDATE");
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("X-Velmorrith-Update-Id"), slurp(p.data / "update-id"));
  EXPECT_EQ(slurp(p.data / "update-id").size(), 22u);
}


// Downloads held by a silent peer, more of them than the program has task workers, leave every
// other command's work answering at once.
TEST(UpdaterProgram, DownloadsHeldByASilentPeerLeaveOtherCommandsAnswering) {
  desktop::testing_live::TempDir tmp("velmorrith-update");
  Server server;
  server.offer("1.4.0", std::string(1024, '#'));
  server.set_package("/files/1.4.0", silent());
  Program p(tmp.dir, "update");
  auto ipc = start_update_program(p, tmp.dir, server);
  ASSERT_TRUE(ipc) << desktop::testing_live::read_file(p.err);
  auto checked = call_command(*ipc, "update_check", "main", "{}");
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->status, 200) << checked->body;
  std::vector<std::thread> downloads;
  for (int i = 0; i < 6; ++i) {
    downloads.emplace_back([ipc = *ipc] { (void)call_command(ipc, "update_download", "main", "{}"); });
  }
  for (int i = 0; i < 10000 && !package_asked(server, "/files/1.4.0"); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);  // every download is in flight
  const auto asked = std::chrono::steady_clock::now();
  const std::string probed = reply_text(call_command(*ipc, "disk_encryption_status", "main", "{}"));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(probed.starts_with("200 ")) << probed;
  EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
  ASSERT_TRUE(p.child.signal(SIGTERM));
  auto st = p.child.wait_for(20s);
  for (auto& t : downloads) t.join();
  ASSERT_TRUE(st) << "the program did not end after SIGTERM";
  EXPECT_EQ(exit_code(*st), 0) << desktop::testing_live::read_file(p.err);
}

class UpdaterProgramExit : public ::testing::TestWithParam<bool> {};

// The download command in flight, its package trickled or its peer silent.
TEST_P(UpdaterProgramExit, SigtermDuringADownloadEndsTheProgramWithinASecond) {
  desktop::testing_live::TempDir tmp("velmorrith-update");
  Server server;
  const std::string big(160 << 10, '#');  // ten seconds of trickle
  server.offer("1.4.0", big);
  server.set_package("/files/1.4.0", GetParam() ? silent() : trickled(big));
  Program p(tmp.dir, "update");
  auto ipc = start_update_program(p, tmp.dir, server);
  ASSERT_TRUE(ipc) << desktop::testing_live::read_file(p.err);
  auto checked = call_command(*ipc, "update_check", "main", "{}");
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->status, 200) << checked->body;
  // The download runs on a thread of its own; the stop cuts it short and says so.
  std::string download_reply;
  std::thread download([ipc = *ipc, &download_reply] {
    download_reply = reply_text(call_command(ipc, "update_download", "main", "{}"));
  });
  for (int i = 0; i < 10000 && !package_asked(server, "/files/1.4.0"); ++i) std::this_thread::sleep_for(1ms);
  const bool asked = package_asked(server, "/files/1.4.0");
  if (asked) std::this_thread::sleep_for(300ms);  // part of the body is on its way
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.child.signal(SIGTERM));
  auto st = p.child.wait_for(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  download.join();
  ASSERT_TRUE(asked) << "the package was never asked for";
  ASSERT_TRUE(st) << "the program did not end after SIGTERM";
  EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(exit_code(*st), 0) << desktop::testing_live::read_file(p.err);
  EXPECT_TRUE(leftovers(p.data / "updates").empty());
  EXPECT_EQ(download_reply, R"(503 "the program is shutting down")");
}
INSTANTIATE_TEST_SUITE_P(Package, UpdaterProgramExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromASilentPeer" : "Trickled"; });

}  // namespace
}  // namespace velmorrith::desktop::account
