// The on-device model catalogue's lookups and downloads, against a table of small files with
// real pins served by loopback HTTPS origins. Each case makes its own registry from the table.
#include "models/models.hpp"
#include "models/model_prefetch.hpp"
#include "models/voice_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>

#include <cerrno>
#include <limits>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "app/app_context.hpp"
#include "base/file_write.hpp"
#include "base/states.hpp"
#include "support/download_fixture.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/vad/silero_vad.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/hash.hpp"

#ifndef VELMORRITH_PINS_ARE_PUBLISHED
#define VELMORRITH_PINS_ARE_PUBLISHED 0
#endif

namespace velmorrith::desktop::models {
namespace {

using namespace desktop::testing_downloads;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace shell = platform::shell;
using namespace std::chrono_literals;

constexpr std::string_view kUnfinished =
    "Velmorrith's one-time download isn't finished. Connect to the internet and try again.";
constexpr std::string_view kNoSpaceText =
    "There isn't enough free space on this computer for Velmorrith's one-time download. Free up some space, then try "
    "again.";

// The files of the test table: each model's graph and tokenizer, with their pins.
struct Files {
  std::array<std::string, kRoleCount> graph, tokenizer, graph_pin, tokenizer_pin;
  Files() {
    for (std::size_t i = 0; i < kRoleCount; ++i) {
      graph[i] = std::string(30'000 + 1000 * i, static_cast<char>('g' + i));
      tokenizer[i] = "[PAD]\n[UNK]\nword" + std::to_string(i) + "\n";
      graph_pin[i] = hash::sha256_hex(graph[i]);
      tokenizer_pin[i] = hash::sha256_hex(tokenizer[i]);
    }
  }
};

const Files& files() {
  static const Files f;
  return f;
}

// A server's handler the test swaps between cases while a connection of the case before may
// still be served on the server's own thread.
class Handler {
 public:
  using Fn = std::function<HttpResponse(const HttpRequest&)>;
  Handler& operator=(Fn f) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(f);
    return *this;
  }
  Handler& operator=(const Handler& other) { return *this = other.get(); }
  Fn get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  Fn fn_;
};

// Serves every file of the table under "/a/<pin>/<name>" and upstream paths "/up/<name>/...".
struct Origins {
  std::unique_ptr<HttpsServer> a, b, up;
  Handler behaviour;  // of origin A; B and U serve
  Handler hub;        // of U, when set
  std::optional<bool> no_length;

  static HttpResponse lookup(const HttpRequest& req, bool no_length) {
    const auto& f = files();
    for (std::size_t i = 0; i < kRoleCount; ++i) {
      for (auto [pin, body] : {std::pair{&f.graph_pin[i], &f.graph[i]}, std::pair{&f.tokenizer_pin[i], &f.tokenizer[i]}}) {
        if (req.target.find(*pin) != std::string::npos || req.target == "/up/" + *pin) {
          auto r = HttpResponse::ok(*body);
          r.no_length = no_length;
          return r;
        }
      }
    }
    return HttpResponse::with_status(404);
  }

  Origins() {
    a = serve([this](const HttpRequest& r) {
      auto f = behaviour.get();
      return f ? f(r) : lookup(r, no_length.value_or(false));
    });
    b = serve([this](const HttpRequest& r) { return lookup(r, no_length.value_or(false)); });
    up = serve([this](const HttpRequest& r) {
      auto f = hub.get();
      return f ? f(r) : lookup(r, no_length.value_or(false));
    });
  }
};

struct Strings {
  std::array<std::string, kRoleCount> base;
  std::array<std::string, kRoleCount> remote_graph, remote_tokenizer;
};

// The table: five small models; the answer check has no hub base URL.
std::array<ModelSpec, kRoleCount> table(const std::string& hub) {
  static Strings s;
  const auto& f = files();
  std::array<ModelSpec, kRoleCount> out;
  const auto real = built_in_catalogue();
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    s.base[i] = hub + "/up";
    s.remote_graph[i] = f.graph_pin[i];  // the upstream path names the pin, so the server finds it
    s.remote_tokenizer[i] = f.tokenizer_pin[i];
    const auto role = static_cast<ModelRole>(i);
    out[i] = ModelSpec{real[i].source_dir,
                       real[i].name,
                       real[i].label,
                       role == ModelRole::answer_check ? std::string_view{} : std::string_view(s.base[i]),
                       ModelFile{s.remote_graph[i], "model_int8.onnx", f.graph_pin[i], f.graph[i].size()},
                       ModelFile{s.remote_tokenizer[i], real[i].tokenizer.local_name, f.tokenizer_pin[i],
                                 f.tokenizer[i].size()},
                       role};
  }
  return out;
}

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.dir / "data";
    dev = tmp.dir / "src" / "apps" / "desktop" / "src";
    Settings t;
    t.catalogue = table(origins.up->origin());
    t.origins = std::vector<std::string>{origins.a->origin(), origins.b->origin()};
    t.development_base = dev;
    t.disks = [this] { return disks; };
    t.clock = clock;
    t.write = [this](const fs::path& tmp_path, const fs::path& target, std::span<const std::uint8_t> bytes)
        -> std::expected<void, int> {
      if (disk_full) return std::unexpected(ENOSPC);
      if (auto w = desktop::base::write_file_then_rename(tmp_path, target, bytes); !w) return std::unexpected(EIO);
      return {};
    };
    settings = t;
    use(settings);
  }
  void TearDown() override { s.reset(); }

  // The registry the next start() hands to its program, made from `with` and `files` (the model
  // files' file system; nullptr: the real one).
  void use(const Settings& with, support::FileSystem* files = nullptr) { reg = std::make_shared<ModelRegistry>(with, files); }

  // Starts a shell whose setup registers the data directory, the registry and the downloads'
  // transport (the test CA trusted), and runs the start-up scan.
  void start() {
    shell::Builder b;
    const fs::path d = data;
    b.setup([d, r = reg, t = transport](shell::App& app) {
      app.manage(std::make_shared<desktop::base::AppDataDir>(desktop::base::AppDataDir{d}));
      app.manage(r);
      trust_test_ca(app, t);
      startup_scan(app);
      return shell::Result<void>{};
    });
    s = std::make_unique<shell::TestShell>(
        std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context())));
  }

  fs::path cache(ModelRole r) const { return data / "models" / reg->spec_for(r).name; }

  void put_cache(ModelRole r, bool graph = true, bool tokenizer = true) {
    const auto i = static_cast<std::size_t>(r);
    if (graph) write_file(cache(r) / "model_int8.onnx", files().graph[i]);
    if (tokenizer) write_file(cache(r) / reg->spec_for(r).tokenizer.local_name, files().tokenizer[i]);
  }

  std::vector<shell::EventMessage> events(std::string_view name) const {
    std::vector<shell::EventMessage> out;
    for (auto& e : s->events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<json::Value> progress() const {
    std::vector<json::Value> out;
    for (auto& e : events("models:progress")) out.push_back(*json::parse(e.payload));
    return out;
  }

  TempDir tmp;
  Origins origins;
  egress::TransportSettings transport = test_transport();
  fs::path data, dev;
  std::vector<platform::disks::Disk> disks;
  std::shared_ptr<support::Clock> clock = support::system_clock();
  std::atomic<bool> disk_full{false};
  Settings settings;
  std::shared_ptr<ModelRegistry> reg;
  std::unique_ptr<shell::TestShell> s;
};

std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->as_uint64().value_or(~0ull) : ~0ull;
}
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : "<none>";
}
bool is_null(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_null();
}

TEST_F(Models, AValidCacheBehindAWaitingEntryIsReportedReadyWithoutARequest) {
  start();  // nothing on disk yet: every entry waits
  put_cache(ModelRole::embedder);
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, cache(ModelRole::embedder) / "model_int8.onnx");
  EXPECT_EQ(got->second, cache(ModelRole::embedder) / "vocab.txt");
  EXPECT_EQ(origins.a->request_count() + origins.b->request_count() + origins.up->request_count(), 0u);
  auto needed = events("models:needed");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0].payload, R"({"id":"embedder"})");
  auto p = progress();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(text(p[0], "status"), "downloading");
  EXPECT_EQ(num(p[0], "doneBytes"), 0u);
  EXPECT_EQ(text(p[1], "status"), "ready");
  EXPECT_EQ(num(p[1], "doneBytes"), num(p[1], "sizeBytes"));
  EXPECT_EQ(num(p[1], "sizeBytes"), reg->spec_for(ModelRole::embedder).size_bytes());
}

TEST_F(Models, FreeSpaceOfExactlyTheNeedPassesAndOneByteLessFails) {
  start();
  const auto& spec = reg->spec_for(ModelRole::reranker);
  const std::uint64_t need = spec.size_bytes() + kSpaceMargin;
  disks = {{"/", need - 1}, {data, need - 1}};
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto short_by_one = ensure_model(s->app(), spec);
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), kNoSpaceText);
  EXPECT_EQ(err, fmt::format("[MD-01] models.no_space: Reranker needs {} bytes, {} free\n", need, need - 1));
  auto st = reg->status_of(ModelRole::reranker);
  EXPECT_EQ(st->status, ModelState::failed);
  EXPECT_EQ(st->no_space, (NoSpace{need, need - 1}));
  EXPECT_THAT(json::dump(progress().back()), HasSubstr(fmt::format(R"("noSpace":{{"needBytes":{},"freeBytes":{}}})", need, need - 1)));
  EXPECT_EQ(origins.a->request_count(), 0u);

  disks = {{data, need}};
  reg->reset_failed();
  auto exact = ensure_model(s->app(), spec);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(read_file(exact->first), files().graph[1]);
  EXPECT_EQ(reg->status_of(ModelRole::reranker)->no_space, std::nullopt);
}

// Callers that need the model together (the prefetch, a fetch on demand, a folder pass) on a
// disk without room: the need and the failure are told once, not once per caller at one instant.
TEST_F(Models, CallersThatComeTogetherAreToldOnce) {
  start();
  const auto& spec = reg->spec_for(ModelRole::reranker);
  disks = {{"/", 1}, {data, 1}};
  std::vector<std::thread> callers;
  std::vector<std::string> errors(3);
  {
    // Held as a running download holds it: every caller has come before any goes on.
    std::lock_guard running(reg->download_lock(ModelRole::reranker));
    for (std::size_t i = 0; i < errors.size(); ++i) {
      callers.emplace_back([&, i] {
        auto r = ensure_model(s->app(), spec);
        errors[i] = r ? std::string("<ready>") : r.error();
      });
    }
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, kNoSpaceText);
  std::size_t failed = 0;
  for (const auto& p : progress()) failed += json::get_string(p, "status").value_or("") == "failed";
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(events("models:needed").size(), 1u);
}

TEST_F(Models, ADiskWithoutAMatchingMountNeverBlocksADownload) {
  start();
  disks = {{"/somewhere/else", 0}};
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::ready);
}

TEST_F(Models, TheAnswerCheckTriesOnlyTheTwoOriginsAndOthersTryTheHubBetweenThem) {
  // Both origins (A and a second path on A) refuse; the hub must not be asked.
  auto set = settings;
  set.origins = std::vector<std::string>{origins.a->origin(), origins.a->origin() + "/b"};
  use(set);
  start();
  origins.behaviour = [](const HttpRequest&) { return HttpResponse::with_status(404); };
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::answer_check));
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), egress::failure_text(egress::FailureCause::unavailable)) << "every host answered without it";
  ASSERT_EQ(origins.a->request_count(), 2u);
  EXPECT_EQ(origins.up->request_count(), 0u);
  const std::string& pin = files().graph_pin[2];
  EXPECT_EQ(origins.a->requests()[0].target, "/a/" + pin + "/model_int8.onnx");
  EXPECT_EQ(origins.a->requests()[1].target, "/b/a/" + pin + "/model_int8.onnx");
  const std::string internal = "every origin failed for model_int8.onnx: failed to fetch " + origins.a->origin() +
                               "/a/" + pin + "/model_int8.onnx: HTTP status 404; failed to fetch " +
                               origins.a->origin() + "/b/a/" + pin + "/model_int8.onnx: HTTP status 404";
  EXPECT_EQ(err, "[MD-02] AnswerCheck " + internal + "\n[MD-01] models.unavailable: " + internal + "\n");
  EXPECT_EQ(reg->status_of(ModelRole::answer_check)->status, ModelState::failed);

  // The embedder has a hub URL: A, then the hub, which serves it.
  auto embedder = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(embedder) << embedder.error();
  EXPECT_EQ(origins.up->request_count(), 2u);
  EXPECT_EQ(origins.up->requests()[0].target, "/up/" + files().graph_pin[0]);
}

TEST_F(Models, WithoutALengthProgressHasNoTotalAndAfterASkippedGraphItStartsAtItsSize) {
  start();
  origins.no_length = true;
  auto got = ensure_model(s->app(), reg->spec_for(ModelRole::repeat_check));
  ASSERT_TRUE(got) << got.error();
  auto p = progress();
  ASSERT_GE(p.size(), 3u);  // downloading at 0, at least one report, ready
  for (std::size_t i = 0; i + 1 < p.size(); ++i) EXPECT_TRUE(is_null(p[i], "totalBytes")) << json::dump(p[i]);

  origins.no_length = false;
  put_cache(ModelRole::multilingual_rerank, true, false);
  const auto& spec = reg->spec_for(ModelRole::multilingual_rerank);
  const std::size_t before = progress().size();
  ASSERT_TRUE(ensure_model(s->app(), spec));
  auto q = progress();
  ASSERT_GE(q.size(), before + 3);
  const auto& report = q[before + 1];  // after the "downloading at 0" entry
  EXPECT_EQ(text(report, "status"), "downloading");
  EXPECT_GE(num(report, "doneBytes"), spec.model.size_bytes);
  EXPECT_EQ(num(report, "totalBytes"), spec.model.size_bytes + spec.tokenizer.size_bytes);
}

TEST_F(Models, ProgressIsPassedOnAtMostOncePer100Milliseconds) {
  auto manual = std::make_shared<support::ManualClock>();
  auto set = settings;
  set.clock = manual;
  use(set);
  std::vector<ModelStatus> seen;
  reg->set_progress_listener([&](const ModelStatus& st) { seen.push_back(st); });
  DownloadProgress p;
  p.role = ModelRole::reranker;
  p.before = 1000;
  p.after = 50;
  p.last = manual->monotonic_now() - 100ms;
  reg->download_progress(p, 10, 200);
  reg->download_progress(p, 20, 200);
  manual->advance(99ms);
  reg->download_progress(p, 30, 200);
  manual->advance(1ms);
  reg->download_progress(p, 40, std::nullopt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].done_bytes, 1010u);
  EXPECT_EQ(seen[0].total_bytes, 1250u);
  EXPECT_EQ(seen[1].done_bytes, 1040u);
  EXPECT_EQ(seen[1].total_bytes, std::nullopt);
}

TEST_F(Models, TwoCallersOfOneRoleDownloadOnce) {
  start();
  std::expected<ModelPaths, std::string> r1, r2;
  std::thread t1([&] { r1 = ensure_model(s->app(), reg->spec_for(ModelRole::embedder)); });
  std::thread t2([&] { r2 = ensure_model(s->app(), reg->spec_for(ModelRole::embedder)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(origins.a->request_count(), 2u) << "one request per file";
}

// A caller that waited behind a failing download answers its failure instead of trying again.
TEST_F(Models, TwoCallersOfAFailingDownloadTryOnce) {
  auto set = settings;
  set.origins = std::vector<std::string>{origins.a->origin(), origins.a->origin() + "/b"};
  use(set);
  start();
  origins.behaviour = [](const HttpRequest&) {
    std::this_thread::sleep_for(100ms);  // both callers are in before the first answer
    return HttpResponse::ok("not the embedder");
  };
  origins.hub = origins.behaviour;
  std::expected<ModelPaths, std::string> r1, r2;
  std::thread t1([&] { r1 = ensure_model(s->app(), reg->spec_for(ModelRole::embedder)); });
  std::thread t2([&] { r2 = ensure_model(s->app(), reg->spec_for(ModelRole::embedder)); });
  t1.join();
  t2.join();
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), r1.error());
  EXPECT_EQ(origins.a->request_count() + origins.up->request_count(), 3u) << "A, the hub and B once each";
  origins.behaviour = nullptr;
  origins.hub = nullptr;
}

TEST_F(Models, AFullDiskLeavesNothingUnderTheFinalNameAndTheNextAttemptSucceeds) {
  start();
  disk_full = true;
  auto failed = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kNoSpaceText) << "a disk that filled up says so";
  EXPECT_FALSE(fs::exists(cache(ModelRole::embedder) / "model_int8.onnx"));
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::failed);
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->cause, egress::FailureCause::no_space);
  disk_full = false;
  reg->reset_failed();
  auto ok = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(ok->first), files().graph[0]);
  EXPECT_FALSE(fs::exists(cache(ModelRole::embedder) / "model_int8.tmp"));
}

// Each question asks for the reranker: once its download failed, asking again within the minute
// neither fetches nor announces anything and answers the failure's own text; the first ask after
// the minute tries again. Asking for the download again tries at once.
TEST_F(Models, AFailedModelIsTriedAgainByTheNextAskAfterAMinuteAndNotBefore) {
  auto manual = std::make_shared<support::ManualClock>();
  auto set = settings;
  set.clock = manual;
  set.origins = std::vector<std::string>{origins.a->origin(), origins.a->origin() + "/b"};
  use(set);
  start();
  origins.behaviour = [](const HttpRequest&) { return HttpResponse::ok("not the reranker"); };
  origins.hub = origins.behaviour;
  auto first = ensure_model(s->app(), reg->spec_for(ModelRole::reranker));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), egress::failure_text(egress::FailureCause::mismatch));
  ASSERT_EQ(reg->status_of(ModelRole::reranker)->status, ModelState::failed);
  origins.behaviour = nullptr;
  origins.hub = nullptr;
  const auto requests = origins.a->request_count();
  const auto progressed = progress().size();
  const auto needed = events("models:needed").size();
  for (auto wait : {0s, 30s, 29s}) {
    manual->advance(wait);
    auto again = ensure_model(s->app(), reg->spec_for(ModelRole::reranker));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), egress::failure_text(egress::FailureCause::mismatch)) << "the failure's own text";
  }
  EXPECT_EQ(origins.a->request_count(), requests);
  EXPECT_EQ(progress().size(), progressed);
  EXPECT_EQ(events("models:needed").size(), needed);
  EXPECT_EQ(reg->status_of(ModelRole::reranker)->status, ModelState::failed);

  manual->advance(1s);  // a minute since the failure
  auto retried = ensure_model(s->app(), reg->spec_for(ModelRole::reranker));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_GT(origins.a->request_count(), requests);
  EXPECT_EQ(reg->status_of(ModelRole::reranker)->status, ModelState::ready);
  EXPECT_EQ(reg->status_of(ModelRole::reranker)->cause, std::nullopt);

  // The user's own "download again" does not wait for the minute.
  disk_full = true;
  ASSERT_FALSE(ensure_model(s->app(), reg->spec_for(ModelRole::embedder)));
  disk_full = false;
  reg->reset_failed();
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::waiting);
  auto ok = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_TRUE(ok) << ok.error();
}

// Each way a download fails is told in its own words, and the "models:progress" failure carries
// its cause and that text.
TEST_F(Models, EachCauseOfAFailedDownloadHasItsOwnTextAndReachesTheProgressEvent) {
  transport.low_speed_window = 1s;
  std::string closed;
  {
    auto gone = serve([](const HttpRequest&) { return HttpResponse::ok("x"); });
    closed = gone->origin();
  }
  auto not_found = [](const HttpRequest&) { return HttpResponse::with_status(404); };
  auto stall = [](const HttpRequest&) {
    auto r = HttpResponse::ok("x");
    r.stall_before_headers = true;
    return r;
  };
  auto wrong = [](const HttpRequest&) { return HttpResponse::ok("not the file"); };
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> a, hub;
    bool hub_down;  // nothing listens at the hub's address: it refuses the connection
    egress::FailureCause cause;
    bool hub_unknown = false;  // the hub's name does not resolve
  };
  const std::vector<Case> cases = {
      {"wrong file", not_found, wrong, false, egress::FailureCause::mismatch},
      {"hub down", not_found, not_found, true, egress::FailureCause::server_down},
      {"hub stalls", not_found, stall, false, egress::FailureCause::stalled},
      {"nobody has it", not_found, not_found, false, egress::FailureCause::unavailable},
      // Only a host that cannot be found at all reads as a computer without internet.
      {"hub unknown", not_found, not_found, false, egress::FailureCause::network, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.reset();
    auto set = settings;
    // B is A under another path, so that the case decides alone.
    set.origins = std::vector<std::string>{origins.a->origin(), origins.a->origin() + "/b"};
    set.catalogue = table(c.hub_down ? closed : c.hub_unknown ? "https://no-such-hub.invalid" : origins.up->origin());
    use(set);
    origins.behaviour = c.a;
    origins.hub = c.hub;
    start();
    auto got = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), egress::failure_text(c.cause));
    if (c.cause == egress::FailureCause::network) {
      EXPECT_EQ(got.error(), kUnfinished);
    }
    ASSERT_FALSE(progress().empty());
    const json::Value last = progress().back();
    EXPECT_EQ(text(last, "status"), "failed");
    EXPECT_EQ(text(last, "cause"), egress::cause_name(c.cause));
    EXPECT_EQ(text(last, "message"), egress::failure_text(c.cause));
  }
  // The texts differ from each other.
  std::set<std::string_view> texts;
  for (const auto& c : cases) texts.insert(egress::failure_text(c.cause));
  EXPECT_EQ(texts.size(), cases.size());
  origins.behaviour = nullptr;
  origins.hub = nullptr;
}

// A file system that refuses to make folders, or to create files in one folder, with a chosen
// errno (file modes do not bind root, so a read-only folder is played here).
class RefusingFileSystem : public support::FileSystem {
 public:
  int folder_error = 0;  // make_folder fails with it when not 0
  fs::path no_files_in;  // open with O_CREAT fails below it with file_error
  int file_error = EACCES;

  void clear() {
    folder_error = 0;
    no_files_in.clear();
  }
  std::expected<void, int> make_folder(const fs::path& path, mode_t mode) override {
    if (folder_error != 0) return std::unexpected(folder_error);
    return support::FileSystem::make_folder(path, mode);
  }
  std::expected<support::UniqueFd, int> open(const fs::path& path, int flags, mode_t mode) override {
    if (!no_files_in.empty() && (flags & O_CREAT) != 0 && path.parent_path() == no_files_in) {
      return std::unexpected(file_error);
    }
    return support::FileSystem::open(path, flags, mode);
  }
};

// A model folder that cannot be made, or made but not written, is the disk's failure: the entry
// turns failed with the cause "disk" and its sentence, and nothing is fetched first.
TEST_F(Models, AModelFolderThatCannotBeMadeOrWrittenIsToldAsTheDiskBeforeAnyByteIsFetched) {
  const std::string disk_text(egress::failure_text(egress::FailureCause::disk));
  RefusingFileSystem refusing;
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a file in the folder's place", [&] { write_file(data / "models", "a file where the folder goes"); }},
      {"a read-only data folder", [&] { refusing.folder_error = EROFS; }},
      {"a folder that cannot be written", [&] { refusing.no_files_in = cache(ModelRole::embedder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::create_directories(data);
    refusing.clear();
    use(settings, &refusing);
    start();
    c.arrange();
    const auto asked = origins.a->request_count() + origins.b->request_count() + origins.up->request_count();
    auto r = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), disk_text);
    EXPECT_EQ(origins.a->request_count() + origins.b->request_count() + origins.up->request_count(), asked)
        << "nothing is fetched for a folder that cannot take it";
    EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::failed);
    EXPECT_EQ(reg->status_of(ModelRole::embedder)->cause, egress::FailureCause::disk);
    ASSERT_FALSE(progress().empty());
    const json::Value last = progress().back();
    EXPECT_EQ(text(last, "status"), "failed");
    EXPECT_EQ(text(last, "cause"), "disk");
    EXPECT_EQ(text(last, "message"), disk_text);
    EXPECT_EQ(num(last, "doneBytes"), 0u);
  }
  // A full disk under the folder is told as a full disk.
  s.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
  refusing.clear();
  refusing.folder_error = ENOSPC;
  use(settings, &refusing);
  start();
  auto full = ensure_model(s->app(), reg->spec_for(ModelRole::embedder));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kNoSpaceText);
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->cause, egress::FailureCause::no_space);
}

TEST_F(Models, AnUnresolvedDataFolderIsReportedAsItIs) {

  shell::Builder b;  // a shell that never learnt its data directory
  shell::TestShell bare(std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context())));
  auto unresolved = ensure_model(bare.app(), reg->spec_for(ModelRole::embedder));
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error(), StartsWith("could not resolve app data directory: "));
}

TEST_F(Models, TheStartupScanMarksReadyBySizeAndTheLookupChecksPins) {
  const auto& f = files();
  // Right size, other bytes: the scan accepts it, the pin lookup does not.
  write_file(cache(ModelRole::reranker) / "model_int8.onnx", std::string(f.graph[1].size(), 'x'));
  write_file(cache(ModelRole::reranker) / "vocab.txt", f.tokenizer[1]);
  put_cache(ModelRole::embedder, true, false);  // tokenizer missing
  start();
  EXPECT_EQ(reg->status_of(ModelRole::reranker)->status, ModelState::ready);
  EXPECT_EQ(reg->status_of(ModelRole::embedder)->status, ModelState::waiting);
  EXPECT_FALSE(local_model_if_present(s->app(), reg->spec_for(ModelRole::reranker)));
  EXPECT_FALSE(local_model_if_present(s->app(), reg->spec_for(ModelRole::embedder)));
  put_cache(ModelRole::embedder);
  EXPECT_TRUE(local_model_if_present(s->app(), reg->spec_for(ModelRole::embedder)));
  EXPECT_TRUE(events("models:needed").empty()) << "the lookup emits nothing";
}

TEST_F(Models, DevelopmentFilesAreTakenUnhashedOnlyWhenBothExist) {
  start();
  const auto& spec = reg->spec_for(ModelRole::answer_check);
  auto [graph, tok] = reg->model_file_path(spec);
  EXPECT_EQ(graph, (dev / "../../../packages/adapters-reranking/models/qnli-electra-base/model_int8.onnx"));
  write_file(graph, "not the pinned bytes");
  put_cache(ModelRole::answer_check);
  // One development file only: the cache is consulted.
  EXPECT_EQ(local_model_if_present(s->app(), spec)->first, cache(ModelRole::answer_check) / "model_int8.onnx");
  write_file(tok, "nor these");
  EXPECT_EQ(local_model_if_present(s->app(), spec), (ModelPaths{graph, tok}));
  auto ensured = ensure_model(s->app(), spec);
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, (ModelPaths{graph, tok}));
  EXPECT_EQ(reg->status_of(ModelRole::answer_check)->status, ModelState::ready);
}

// Downloading again fetches the data folder's copy of a model told unusable whole: its files go
// first (found here again they would be taken as they are), the voice model's one file too.
// Another entry's files stay, and so does a development copy, which also stays told unusable
// when it is asked for again.
TEST_F(Models, DownloadingAgainRemovesOnlyTheDataFoldersCopyOfAnUnusableModel) {
  start();
  const auto vad_dir = voice_model_dir(s->app());
  ASSERT_TRUE(vad_dir);
  const fs::path voice_file = *vad_dir / std::string(vad::kSileroVadFile);
  write_file(voice_file, "bytes the runtime refused");
  reg->mark_failed(ModelRole::voice_activity, egress::FailureCause::unusable);
  put_cache(ModelRole::reranker);
  put_cache(ModelRole::embedder);
  reg->mark_failed(ModelRole::reranker, egress::FailureCause::unusable);
  reg->mark_failed(ModelRole::embedder, egress::FailureCause::network);
  const auto& check = reg->spec_for(ModelRole::answer_check);
  auto [graph, tok] = reg->model_file_path(check);
  write_file(graph, "a development graph");
  write_file(tok, "its vocabulary");
  reg->mark_failed(ModelRole::answer_check, egress::FailureCause::unusable);
  ASSERT_TRUE(ensure_model(s->app(), check));
  EXPECT_EQ(reg->status_of(ModelRole::answer_check)->status, ModelState::failed) << "being here is not being usable";

  discard_unusable(s->app());
  EXPECT_FALSE(fs::exists(voice_file));
  EXPECT_FALSE(fs::exists(cache(ModelRole::reranker) / "model_int8.onnx"));
  EXPECT_FALSE(fs::exists(cache(ModelRole::reranker) / reg->spec_for(ModelRole::reranker).tokenizer.local_name));
  EXPECT_TRUE(fs::exists(cache(ModelRole::embedder) / "model_int8.onnx")) << "a failed download's files are not the model's";
  EXPECT_TRUE(fs::exists(graph));
  EXPECT_TRUE(fs::exists(tok));
}

// The named folder serves a development build before its development location, and only a
// complete, absolute one; a build without a development base never looks there.
TEST_F(Models, TheDevelopmentModelFolderServesOnlyDevelopmentBuilds) {
  // A copy: each case below starts a program of its own, with a registry of its own.
  const ModelSpec spec = reg->spec_for(ModelRole::reranker);
  const fs::path named = tmp.dir / "named";
  const ModelPaths own{named / spec.name / "model_int8.onnx", named / spec.name / "vocab.txt"};
  write_file(own.first, "generated graph");
  auto [graph, tok] = reg->model_file_path(spec);
  write_file(graph, "development graph");
  write_file(tok, "development vocabulary");
  put_cache(ModelRole::reranker);
  const std::string var(kDevModelDirVariable);

  struct Case {
    std::string value;
    bool tokenizer_there;
    std::optional<fs::path> base;  // the build's development base
    fs::path expected_graph;
  };
  const std::vector<Case> cases = {
      {named.string(), false, dev, graph},                 // incomplete: the development location
      {named.string(), true, dev, own.first},              // complete: it wins
      {"named", true, dev, graph},                         // relative: ignored
      {"", true, dev, graph},                              // empty: ignored
      {named.string(), true, fs::path{}, cache(ModelRole::reranker) / "model_int8.onnx"},  // shipped build
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(own.second, ec);
    if (c.tokenizer_there) write_file(own.second, "generated vocabulary");
    Settings t = settings;
    t.development_base = c.base;
    s.reset();
    use(t);
    start();
    ::setenv(var.c_str(), c.value.c_str(), 1);
    auto found = local_model_if_present(s->app(), spec);
    ASSERT_TRUE(found) << c.value;
    EXPECT_EQ(found->first, c.expected_graph) << c.value << " base " << c.base->string();
    EXPECT_EQ(reg->development_files(spec).has_value(), !c.base->empty()) << c.value;
  }
  ::unsetenv(var.c_str());
}

// The downloads' disk-room check, which other writers of large files share.
TEST(RoomShortfall, KeepsTheMarginFreeAndNeverRefusesOnAnUnknownFigure) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(room_shortfall(std::optional<std::uint64_t>{}, 1000), std::nullopt);
  EXPECT_EQ(room_shortfall(1000 + kSpaceMargin, 1000), std::nullopt);
  EXPECT_EQ(room_shortfall(999 + kSpaceMargin, 1000), (NoSpace{1000 + kSpaceMargin, 999 + kSpaceMargin}));
  EXPECT_EQ(room_shortfall(kMax - 1, kMax - 10), (NoSpace{kMax, kMax - 1})) << "the need saturates";
}

TEST_F(Models, UnreadableFilesAndUpperCasePinsNeverMatch) {
  const fs::path file = tmp.dir / "f";
  write_file(file, "abc");
  const std::string pin = hash::sha256_hex("abc");
  EXPECT_EQ(file_matches_pin(file, pin, {}), PinCheck::matches);
  std::string upper = pin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(file_matches_pin(file, upper, {}), PinCheck::differs);
  EXPECT_EQ(file_matches_pin(tmp.dir, pin, {}), PinCheck::unreadable);
  EXPECT_EQ(file_matches_pin(tmp.dir / "missing", pin, {}), PinCheck::unreadable);
  EXPECT_EQ(file_matches_pin(file, "", {}), PinCheck::differs);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A disk that reads slowly: each read of a pin check gives at most 1000 bytes after `step`, so
// the table's graphs (30 kB and more) take some 30 steps. It counts its steps, and the steps
// begun once the program's stop was asked.
struct SlowDisk {
  std::atomic<std::chrono::milliseconds> step{20ms};
  std::atomic<int> steps{0};
  std::atomic<bool> stop_asked{false};
  std::atomic<int> after_stop{0};

  std::function<ssize_t(int, char*, std::size_t)> reader() {
    return [this](int fd, char* buffer, std::size_t size) -> ssize_t {
      steps.fetch_add(1);
      if (stop_asked.load()) after_stop.fetch_add(1);
      std::this_thread::sleep_for(step.load());
      return ::read(fd, buffer, std::min<std::size_t>(size, 1000));
    };
  }
};

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return pred();
}

// A pin check is read on its own with a stop of its own: a stop part-way ends it within one
// step as "stopped", which is neither a match nor a mismatch; unstopped, the slow read still
// tells a match from a mismatch.
TEST_F(Models, APinCheckStoppedPartWayEndsAtItsNextStepAndSaysStopped) {
  const fs::path file = tmp.dir / "graph";
  write_file(file, files().graph[0]);
  SlowDisk disk;
  disk.step = 1ms;
  support::SharedRead how;
  how.read = disk.reader();
  EXPECT_EQ(file_matches_pin(file, files().graph_pin[0], how), PinCheck::matches);
  EXPECT_EQ(file_matches_pin(file, files().graph_pin[1], how), PinCheck::differs);

  disk.step = 20ms;
  std::stop_source stop;
  how.stop = stop.get_token();
  disk.steps = 0;
  std::jthread stopper([&] {
    if (eventually([&] { return disk.steps.load() >= 5; })) {
      disk.stop_asked = true;
      stop.request_stop();
    }
  });
  const PinCheck found = file_matches_pin(file, files().graph_pin[0], how);
  stopper.join();
  EXPECT_EQ(found, PinCheck::stopped);
  EXPECT_LE(disk.after_stop.load(), 1) << "the check reads on after the stop";
  EXPECT_EQ(file_matches_pin(file, files().graph_pin[0], how), PinCheck::stopped) << "a check asked after the stop";
}

// Every road that checks a catalogue model's files against their pins, on a slow disk, with the
// program's stop asked part-way through a check: the call ends within one read step (and well
// under the check's whole time), as the program's shutting down, and nothing is taken of the
// files: they stay as they were, the entry is not failed, nothing is fetched, nothing is told.
TEST_F(Models, AQuitDuringAPinCheckEndsItAndTakesNothingOfTheFiles) {
  enum class Road { lookup, live_step, ready_check, missing_count, before_fetch };
  struct Case {
    Road road;
    const char* name;
  };
  const Case cases[] = {
      {Road::lookup, "the lookup (local_model_if_present)"},
      {Road::live_step, "a live step's look (present_or_fetch_in_background)"},
      {Road::ready_check, "ensure_model's check of a ready entry"},
      {Road::missing_count, "ensure_model's count of the missing bytes"},
      {Road::before_fetch, "ensure_model's check of a file before its fetch"},
  };
  const ModelRole role = ModelRole::embedder;
  const auto i = static_cast<std::size_t>(role);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
    SlowDisk disk;
    Settings t = settings;
    t.check_read = disk.reader();
    use(t);
    // The entry is ready when the files were there at the start (the start-up scan goes by size),
    // waiting when they came after it.
    if (c.road == Road::ready_check) put_cache(role);
    start();
    if (c.road != Road::ready_check) put_cache(role);
    const ModelState before = reg->status_of(role)->status;
    const std::uint64_t failures = reg->failures_reported(role);

    std::atomic<bool> stopped{false};
    std::mutex told_mutex;
    std::vector<std::string> told_after_stop;
    reg->set_progress_listener([&](const ModelStatus& st) {
      std::lock_guard lock(told_mutex);
      if (stopped.load()) told_after_stop.push_back(status_json(st));
    });
    reg->set_needed_listener([&](ModelRole r) {
      std::lock_guard lock(told_mutex);
      if (stopped.load()) told_after_stop.push_back(fmt::format("needed {}", wire_name(r)));
    });
    std::chrono::steady_clock::time_point stop_at;
    const std::stop_callback on_stop(s->app().stop_token(), [&] {
      stop_at = std::chrono::steady_clock::now();
      disk.stop_asked = true;
      stopped = true;
    });
    // The stop comes a few steps into the check in question: before the fetch, the third look
    // at the graph, once the entry is told downloading.
    std::jthread quit([&] {
      int from = 0;
      if (c.road == Road::before_fetch) {
        if (!eventually([&] { return reg->status_of(role)->status == ModelState::downloading; })) return;
        from = disk.steps.load();
      }
      if (eventually([&] { return disk.steps.load() >= from + 5; })) s->stop();
    });

    bool ended_as_shutting_down = false;
    switch (c.road) {
      case Road::lookup: {
        auto r = local_model_if_present(s->app(), reg->spec_for(role));
        ended_as_shutting_down = !r && r.error() == NotPresent::stopped;
        break;
      }
      case Road::live_step: {
        auto r = present_or_fetch_in_background(s->app(), reg->spec_for(role));
        ended_as_shutting_down = !r && r.error().text == shell::kShuttingDownText && !r.error().fetching;
        break;
      }
      case Road::ready_check:
      case Road::missing_count:
      case Road::before_fetch: {
        auto r = ensure_model(s->app(), reg->spec_for(role));
        ended_as_shutting_down = !r && r.error() == shell::kShuttingDownText;
        break;
      }
    }
    const auto ended = std::chrono::steady_clock::now();
    quit.join();
    ASSERT_TRUE(stopped.load()) << "the stop never came";
    EXPECT_TRUE(ended_as_shutting_down);
    EXPECT_LE(disk.after_stop.load(), 1) << "the check read on after the stop";
    // The whole check takes some 30 steps of 20 ms.
    EXPECT_LT(ended - stop_at, 300ms);
    EXPECT_EQ(read_file(cache(role) / "model_int8.onnx"), files().graph[i]);
    EXPECT_EQ(read_file(cache(role) / "vocab.txt"), files().tokenizer[i]);
    EXPECT_FALSE(fs::exists(cache(role) / "model_int8.tmp"));
    const ModelStatus after = *reg->status_of(role);
    EXPECT_NE(wire_name(after.status), "failed");
    if (c.road != Road::before_fetch) {
      EXPECT_EQ(wire_name(after.status), wire_name(before));
    }
    EXPECT_EQ(reg->failures_reported(role), failures);
    EXPECT_EQ(origins.a->request_count() + origins.b->request_count() + origins.up->request_count(), 0u);
    std::lock_guard lock(told_mutex);
    EXPECT_THAT(told_after_stop, ::testing::IsEmpty());
  }
}

// A download the program's stop ends was cut short, not failed: the call ends as the program's
// shutting down, and the entry is not told failed.
TEST_F(Models, ADownloadEndedByAQuitIsNoFailure) {
  start();
  const ModelRole role = ModelRole::embedder;
  const std::uint64_t failures = reg->failures_reported(role);
  origins.behaviour = [](const HttpRequest&) {
    auto r = HttpResponse::ok(files().graph[0]);
    r.trickle_bytes_per_second = 2000;
    return r;
  };
  std::jthread quit([&] {
    if (eventually([&] { return origins.a->request_count() > 0; })) {
      std::this_thread::sleep_for(100ms);
      s->stop();
    }
  });
  auto r = ensure_model(s->app(), reg->spec_for(role));
  quit.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shell::kShuttingDownText);
  EXPECT_NE(wire_name(reg->status_of(role)->status), "failed");
  EXPECT_EQ(reg->failures_reported(role), failures);
}

// No test table here: the built-in catalogue on a computer without any model files.
class ModelsState : public ::testing::Test {
 protected:
  ModelRegistry reg;
};

// The models this build has no pins for wait like the others but say they will never come.
TEST_F(ModelsState, AnEmptyDiskListsSixWaitingEntriesAndTellsWhichNeverCome) {
  auto never = [this](ModelRole r) {
    return available_in_this_build(reg.spec_for(r)) ? std::string() : std::string(R"(,"available":false)");
  };
  EXPECT_EQ(reg.summary_json(),
            R"({"models":[)"
            R"({"id":"embedder","status":"waiting","sizeBytes":23203878,"doneBytes":0,"totalBytes":null)" +
                never(ModelRole::embedder) + "}," +
                R"({"id":"reranker","status":"waiting","sizeBytes":23243912,"doneBytes":0,"totalBytes":null)" +
                never(ModelRole::reranker) + "}," +
                R"({"id":"answer_check","status":"waiting","sizeBytes":219659261,"doneBytes":0,"totalBytes":null)" +
                never(ModelRole::answer_check) + "}," +
                R"({"id":"repeat_check","status":"waiting","sizeBytes":86380151,"doneBytes":0,"totalBytes":null)" +
                never(ModelRole::repeat_check) + "}," +
                R"({"id":"multilingual_rerank","status":"waiting","sizeBytes":135702676,"doneBytes":0,"totalBytes":null)" +
                never(ModelRole::multilingual_rerank) + "}," +
                R"({"id":"voice_activity","status":"waiting","sizeBytes":2327524,"doneBytes":0,"totalBytes":null)" +
                (voice_model_available() ? "" : R"(,"available":false)") + "}]}");
  // This build (the published pins) has none for the answer check and the repeat check.
  if (VELMORRITH_PINS_ARE_PUBLISHED) {
    EXPECT_EQ(never(ModelRole::answer_check), R"(,"available":false)");
    EXPECT_EQ(never(ModelRole::repeat_check), R"(,"available":false)");
    EXPECT_EQ(never(ModelRole::embedder), "");
  }
  // The built-in embedder pin is the build's (the published file's by default): a valid pin
  // whenever the build sets one.
  EXPECT_EQ(egress::verify_pin(std::vector<std::string>{"https://x"},
                               egress::PinnedFile{std::string(reg.spec_for(ModelRole::embedder).model.sha256), "model_int8.onnx"})
                .has_value(),
            available_in_this_build(reg.spec_for(ModelRole::embedder)));
}


// ---- the voice model

// The voice model's download is told as a catalogue model's: needed, downloading, then failed
// with its cause (a host that sends another file), not tried again within the minute, and
// ready once a later attempt brings the pinned file. Its hosts are the deployment's, reached on
// a loopback server through connect-to entries.
TEST(VoiceModel, ItsDownloadIsToldAsTheOtherModelsAreWithItsCause) {
  if (!voice_model_available()) GTEST_SKIP() << "this build has no voice model";
  const std::string published = read_file(VELMORRITH_SILERO_MODEL);
  TempDir tmp;
  auto ca = egress_testing::TestCa::generate({"downloads.velmorrith.com", "mirror.velmorrith.com", "raw.githubusercontent.com"});
  ASSERT_TRUE(ca) << ca.error().message;
  std::atomic<bool> serve_the_model{false};
  auto server = HttpsServer::start(*ca, [&](const egress_testing::HttpRequest&) {
    return egress_testing::HttpResponse::ok(serve_the_model ? published : std::string("not the voice model"));
  });
  ASSERT_TRUE(server) << server.error().message;
  egress::TransportSettings t;
  t.extra_ca_pem = ca->ca_cert_pem;
  for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "raw.githubusercontent.com"}) {
    t.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string((*server)->port()));
  }
  shell::Builder b;
  const fs::path data = tmp.dir / "data";
  b.setup([data, t](shell::App& app) {
    app.manage(std::make_shared<desktop::base::AppDataDir>(desktop::base::AppDataDir{data}));
    trust_test_ca(app, t);
    app.manage(std::make_shared<ModelRegistry>());
    startup_scan(app);
    scan_voice_model(app);
    return shell::Result<void>{};
  });
  shell::TestShell s(std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(
                                       desktop::app::build_app_context())));
  auto voice_events = [&](std::string_view name) {
    std::vector<json::Value> out;
    for (const auto& e : s.events()) {
      if (e.name != name) continue;
      auto v = json::parse(e.payload);
      if (v && text(*v, "id") == "voice_activity") out.push_back(*v);
    }
    return out;
  };

  // Two needs together (the prefetch's and a live start's): one download, told once.
  std::optional<std::expected<fs::path, std::string>> second;
  std::expected<fs::path, std::string> failed = std::unexpected(std::string());
  {
    // Held as a running download holds it: both needs have come before either goes on.
    std::unique_lock running(registry(s.app())->download_lock(ModelRole::voice_activity));
    std::thread first([&] { failed = ensure_voice_model(s.app()); });
    std::thread other([&] { second = ensure_voice_model(s.app()); });
    std::this_thread::sleep_for(200ms);
    running.unlock();
    first.join();
    other.join();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), egress::failure_text(egress::FailureCause::mismatch));
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error(), failed.error());
  EXPECT_EQ(voice_events("models:needed").size(), 1u);
  auto told = voice_events("models:progress");
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(text(told.front(), "status"), "downloading");
  EXPECT_EQ(text(told.back(), "status"), "failed");
  EXPECT_EQ(text(told.back(), "cause"), "mismatch");
  std::size_t failures = 0;
  for (const auto& v : told) failures += text(v, "status") == "failed";
  EXPECT_EQ(failures, 1u) << "told once";
  EXPECT_FALSE(fs::exists(data / "models" / "vad" / "silero_vad.onnx"));

  const std::size_t asked = (*server)->request_count();
  auto again = ensure_voice_model(s.app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed.error());
  EXPECT_EQ((*server)->request_count(), asked) << "not tried again within the minute";

  const bool pinned = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(published.data()), published.size())) ==
                      voice_model_source().sha256;
  if (VELMORRITH_PINS_ARE_PUBLISHED) {
    EXPECT_TRUE(pinned) << "the build pins the published voice model";
  }
  if (pinned) {
    registry(s.app())->reset_failed();
    serve_the_model = true;
    auto got = ensure_voice_model(s.app());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, data / "models" / "vad" / "silero_vad.onnx");
    EXPECT_EQ(registry(s.app())->status_of(ModelRole::voice_activity)->status, ModelState::ready);
    EXPECT_EQ(text(voice_events("models:progress").back(), "status"), "ready");
    EXPECT_EQ(voice_model_if_present(s.app()), *got);
  }
}

// A quit while the voice model's file here is being checked (a pipe stands in for a slow disk)
// ends the check at its next read step: the need answers the program's shutting down, and the
// file is neither taken as missing nor fetched, nor anything told of it.
TEST(VoiceModel, AQuitDuringTheCheckOfItsFileTakesNothingOfIt) {
  if (!voice_model_available()) GTEST_SKIP() << "this build has no voice model";
  const std::string published = read_file(VELMORRITH_SILERO_MODEL);
  TempDir tmp;
  shell::Builder b;
  const fs::path data = tmp.dir / "data";
  auto registry_here = std::make_shared<ModelRegistry>();
  b.setup([data, registry_here](shell::App& app) {
    app.manage(std::make_shared<desktop::base::AppDataDir>(desktop::base::AppDataDir{data}));
    app.manage(registry_here);
    return shell::Result<void>{};
  });
  shell::TestShell s(std::move(b), desktop::app::shell_context(std::make_shared<const desktop::app::AppContext>(
                                       desktop::app::build_app_context())));
  auto dir = voice_model_dir(s.app());
  ASSERT_TRUE(dir) << dir.error();
  const fs::path file = *dir / std::string(vad::kSileroVadFile);
  fs::create_directories(*dir);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::atomic<bool> stopped{false}, checked{false};
  std::mutex told_mutex;
  std::vector<std::string> told_after_stop;
  registry_here->set_progress_listener([&](const ModelStatus& st) {
    std::lock_guard lock(told_mutex);
    if (stopped.load()) told_after_stop.push_back(status_json(st));
  });
  registry_here->set_needed_listener([&](ModelRole r) {
    std::lock_guard lock(told_mutex);
    if (stopped.load()) told_after_stop.push_back(fmt::format("needed {}", wire_name(r)));
  });
  std::thread disk([&] {
    int w = -1;
    for (int i = 0; i < 500 && w < 0; ++i) {
      w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the check opens it
      if (w < 0) std::this_thread::sleep_for(10ms);
    }
    if (w < 0) return;
    ::fcntl(w, F_SETFL, 0);
    const std::size_t block = 64 << 10;
    for (std::size_t at = 0; at < 4 * block && at < published.size(); at += block) {
      if (at == 3 * block) {
        stopped = true;
        s.stop();
      }
      (void)!::write(w, published.data() + at, std::min(block, published.size() - at));
      std::this_thread::sleep_for(20ms);
    }
    // The rest of the file would come only after a long while.
    for (int i = 0; i < 300 && !checked.load(); ++i) std::this_thread::sleep_for(10ms);
    ::close(w);
    // A check that opens the pipe again finds it ended at once.
    for (int i = 0; i < 500 && !checked.load(); ++i) {
      if (const int again = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); again >= 0) ::close(again);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  auto got = ensure_voice_model(s.app());
  const auto took = std::chrono::steady_clock::now() - began;
  checked = true;
  disk.join();
  ASSERT_TRUE(stopped.load()) << "the stop never came";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), shell::kShuttingDownText);
  EXPECT_LT(took, 1500ms) << "the check read the file to its end";
  EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
  EXPECT_NE(wire_name(registry_here->status_of(ModelRole::voice_activity)->status), "failed");
  std::lock_guard lock(told_mutex);
  EXPECT_THAT(told_after_stop, ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmorrith::desktop::models
