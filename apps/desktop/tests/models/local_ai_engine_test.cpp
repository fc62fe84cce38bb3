// The inference runtime loader. The ready flag goes from false to true once per process, so
// each case runs in a process of its own: ctest's, or one it starts when the binary runs whole.
#include "models/local_ai_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "models/models.hpp"
#include "support/download_fixture.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/shutting_down.hpp"
#include "velmorrith/support_testing/own_process.hpp"

namespace velmorrith::desktop::models {
namespace {

using namespace testing_downloads;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace shell = platform::shell;

const fs::path kLibrary = VELMORRITH_ORT_LIBRARY_PATH;
const fs::path kNotOrt = VELMORRITH_TEST_NOT_ORT_LIBRARY;
const fs::path kFakeOrt = VELMORRITH_TEST_FAKE_ORT_LIBRARY;
const fs::path kAddModel = fs::path(VELMORRITH_TEST_MODEL_DIR) / "add.onnx";
constexpr std::string_view kPin = VELMORRITH_ORT_LIB_SHA256;
constexpr std::string_view kName = "libonnxruntime.so.1";

// A download host serving one file under its pin.
struct Host {
  std::string bytes;
  std::unique_ptr<HttpsServer> server;
  explicit Host(std::string served) : bytes(std::move(served)) {
    server = serve([this](const HttpRequest&) { return HttpResponse::ok(bytes); });
  }
  models::RuntimeSource source(std::string_view pin) const { return {std::string(pin), {server->origin()}, test_transport()}; }
};

void expect_model_runs() {
  auto rt = ai_engine::runtime();
  ASSERT_NE(rt, nullptr);
  auto session = rt->open_session(kAddModel);
  ASSERT_TRUE(session) << session.error().message;
  const std::vector<platform::ort::FloatTensor> in{{"a", {1}, {2.0f}}, {"b", {1}, {3.5f}}};
  const std::vector<std::string> names{"sum"};
  auto out = (*session)->run(in, names);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0].values, std::vector<float>{5.5f});
}

TEST(RuntimeLoader, AMatchingShippedCopyCommitsWithoutARequestAndRunsAModel) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  EXPECT_EQ(ai_engine::ensure_ready().error(), ai_engine::kNotReadyText) << "the gate is shut before the first start";
  auto r = models::init(kLibrary, t.dir / "cache", host.source(kPin));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.server->request_count(), 0u);
  EXPECT_TRUE(ai_engine::is_ready());
  EXPECT_EQ(ai_engine::committed_path(), kLibrary);
  expect_model_runs();
}

TEST(RuntimeLoader, AShippedCopyWithAnotherDigestFallsBackSilentlyToADownload) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  const fs::path cache = t.dir / "onnxruntime" / "1.22.0";
  auto r = models::init(kFakeOrt, cache, host.source(kPin));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.server->request_count(), 1u);
  EXPECT_EQ(host.server->requests()[0].target, "/a/" + std::string(kPin) + "/" + std::string(kName));
  EXPECT_EQ(ai_engine::committed_path(), cache / kName);
  EXPECT_EQ(hash::sha256_hex(read_file(cache / kName)), kPin);
  EXPECT_FALSE(fs::exists(cache / "libonnxruntime.so.1.tmp"));
  expect_model_runs();
}

TEST(RuntimeLoader, AShippedCopyThatFailsTheProbeFallsBackAndNoErrorNamesIt) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  // The pin is that of a library without the entry point: the shipped copy matches it but fails
  // the probe, and so does the downloaded one.
  const std::string not_ort = read_file(kNotOrt);
  Host host(not_ort);
  const fs::path shipped = t.dir / "resources" / "libonnxruntime.so.1";
  write_file(shipped, not_ort);
  models::LocalAiEngine engine(t.dir / "cache", shipped);
  support::set_diagnostics_override(false);
  EXPECT_FALSE(models::start(engine, host.source(hash::sha256_hex(not_ort))));
  EXPECT_EQ(host.server->request_count(), 1u);
  auto last = **engine.last_error.lock();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(*last, StartsWith("onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): "));
  EXPECT_THAT(*last, Not(HasSubstr("resources")));
  EXPECT_FALSE(ai_engine::is_ready());
}

TEST(RuntimeLoader, AMatchingCacheNeedsNoRequestAndAnotherDigestIsFetchedAgain) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  const fs::path cache = t.dir / "cache";
  write_file(cache / kName, "a stale or damaged copy");
  auto fetched = models::fetch_runtime(cache, host.source(kPin));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(host.server->request_count(), 1u);
  EXPECT_EQ(hash::sha256_hex(read_file(cache / kName)), kPin);
  EXPECT_FALSE(fs::exists(cache / "libonnxruntime.so.1.tmp"));
  auto again = models::fetch_runtime(cache, host.source(kPin));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host.server->request_count(), 1u) << "a matching cache is used as it is";
  auto r = models::init(std::nullopt, cache, host.source(kPin));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.server->request_count(), 1u);
  EXPECT_TRUE(ai_engine::is_ready());
}

TEST(RuntimeLoader, AnUnreadableCacheFailsWithTheSystemTextAndNoDownload) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  const fs::path cache = t.dir / "cache";
  fs::create_directories(cache / kName);  // reading a directory fails, even for root
  auto r = models::init(std::nullopt, cache, host.source(kPin));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(host.server->request_count(), 0u);
}

TEST(RuntimeLoader, ALibraryWithTheEntryPointButNotTheRuntimeFailsAtTheCommit) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  const std::string fake = read_file(kFakeOrt);
  Host host(fake);
  auto r = models::init(std::nullopt, t.dir / "cache", host.source(hash::sha256_hex(fake)));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("ort::init_from(..).commit() failed: "));
  EXPECT_FALSE(ai_engine::is_ready());
}

TEST(RuntimeLoader, AFailedStartPrintsOnlyWithDiagnosticsAndKeepsItsText) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  for (bool diagnostics : {false, true}) {
    models::LocalAiEngine engine(t.dir / "cache", std::nullopt);
    support::set_diagnostics_override(diagnostics);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(models::start(engine, models::RuntimeSource{std::string(kPin), {}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string expected = "every origin failed for libonnxruntime.so.1: ";
    EXPECT_EQ(**engine.last_error.lock(), expected);
    EXPECT_EQ(err, diagnostics ? "[AE-01] " + expected + "\n" : "") << diagnostics;
  }
  support::set_diagnostics_override(std::nullopt);
}

TEST(RuntimeLoader, ARetryWhenReadyDoesNothing) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  models::LocalAiEngine engine(t.dir / "cache", kLibrary);
  *engine.last_error.lock().value() = "an older failure";
  ASSERT_TRUE(models::start(engine, host.source(kPin)));
  EXPECT_EQ(**engine.last_error.lock(), std::nullopt);
  // With nothing to load from, a second start still succeeds: it does no work at all.
  models::LocalAiEngine empty(t.dir / "nothing", std::nullopt);
  EXPECT_TRUE(models::start(empty, models::RuntimeSource{"", {}}));
  EXPECT_EQ(host.server->request_count(), 0u);
  EXPECT_FALSE(fs::exists(t.dir / "nothing"));
}

// The runtime's download (a start or a retry) ends with the program's stop even while its host
// keeps sending a little every 20 ms: the start fails at once, nothing is kept, and a later
// start is not held by it.
TEST(RuntimeLoader, TheProgramsStopEndsATricklingDownload) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  auto server = serve([](const HttpRequest&) {
    auto r = HttpResponse::ok(std::string(40'000, 'r'));
    r.trickle_bytes_per_second = 5'000;
    r.trickle_step = std::chrono::milliseconds(20);
    return r;
  });
  std::stop_source program;
  models::RuntimeSource source{std::string(kPin), {server->origin()}, test_transport()};
  source.transport.stop = program.get_token();
  std::atomic<std::int64_t> raised_at{0};
  std::thread quit([&] {
    while (server->request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // well into the body
    raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
    program.request_stop();
  });
  models::LocalAiEngine engine(t.dir / "cache", std::nullopt);
  EXPECT_FALSE(models::start(engine, source));
  const auto ended = std::chrono::steady_clock::now();
  quit.join();
  const auto after = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(raised_at.load()));
  // About a poll of the transfer (50 ms), with a margin for a loaded machine; the body's end is
  // 8 s away.
  EXPECT_LT(after, std::chrono::milliseconds(400)) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
  EXPECT_FALSE(ai_engine::is_ready());
  EXPECT_FALSE(fs::exists(engine.cached_library()));
  EXPECT_EQ(server->request_count(), 1u) << "no other attempt after the stop";
}

// The library's check against its pin hears the program's stop: asked while the check waits on
// a read of the shipped copy (a pipe stands in for a slow disk), it ends the start at the next
// read step, long before the copy's end, with no other source tried and the last failure kept:
// a check cut short says nothing of the library.
TEST(RuntimeLoader, TheProgramsStopEndsTheLibrarysCheckAndNoOtherSourceIsTried) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  Host host(read_file(kLibrary));
  const fs::path shipped = t.dir / "shipped-library";
  ASSERT_EQ(::mkfifo(shipped.c_str(), 0600), 0);
  std::stop_source program;
  models::RuntimeSource source = host.source(kPin);
  source.transport.stop = program.get_token();
  std::atomic<bool> ended{false};
  std::thread disk([&] {
    const int w = ::open(shipped.c_str(), O_WRONLY);
    if (w < 0) return;
    const std::string block(64 << 10, 'l');
    for (int i = 0; i < 4; ++i) {
      if (i == 3) program.request_stop();
      (void)!::write(w, block.data(), block.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The rest of the copy would come only after a long while.
    for (int i = 0; i < 300 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(w);
  });
  models::LocalAiEngine engine(t.dir / "cache", shipped);
  *engine.last_error.lock().value() = "an older failure";
  const auto began = std::chrono::steady_clock::now();
  const bool started = models::start(engine, source);
  const auto took = std::chrono::steady_clock::now() - began;
  ended = true;
  disk.join();
  EXPECT_FALSE(started);
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the check read the copy to its end";
  EXPECT_EQ(**engine.last_error.lock(), "an older failure");
  EXPECT_EQ(host.server->request_count(), 0u);
  EXPECT_FALSE(fs::exists(engine.cached_library()));
  EXPECT_FALSE(ai_engine::is_ready());
  // Asked after the stop, a check reads nothing and says so.
  write_file(t.dir / "copy", read_file(kLibrary));
  auto after = models::open_verified(t.dir / "copy", kPin, program.get_token());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), support::kShuttingDownText);
  auto unstopped = models::open_verified(t.dir / "copy", kPin);
  ASSERT_TRUE(unstopped) << unstopped.error();
  EXPECT_TRUE(unstopped->has_value());
}

// The program's own start: setting up the local engine commits the build's runtime, so a model
// loads with no test fixture opening the gate, and the commands answer.
TEST(ProgramStart, SetupCommitsTheRuntimeAndTheCommandsAnswer) {
  if (velmorrith::testing::ran_in_own_process()) return;
  TempDir t;
  shell::Builder b;
  b.invoke_handler(&app::invoke_handler);
  app::SetupOptions opts{t.dir / "data", true};
  b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
  shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
  ASSERT_TRUE(ai_engine::is_ready());
  expect_model_runs();
  auto status = s.call("main", "local_ai_engine_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reply.body, R"({"ready":true})");
  auto retry = s.call("main", "local_ai_engine_retry");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->reply.body, R"({"ready":true})");
  auto models = s.call("main", "models_state");
  ASSERT_TRUE(models);
  EXPECT_THAT(models->reply.body, StartsWith(R"({"models":[{"id":"embedder","status":"waiting",)"));
}

}  // namespace
}  // namespace velmorrith::desktop::models
