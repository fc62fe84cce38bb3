#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "velmorrith/support/diag.hpp"

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::vad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using egress_testing::HttpRequest;
using egress_testing::HttpResponse;
using egress_testing::HttpsServer;
using egress_testing::TestCa;

const TestCa& test_ca() {
  static const TestCa ca = [] {
    auto g = TestCa::generate();
    if (!g) throw std::runtime_error(g.error().message);
    return *g;
  }();
  return ca;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

std::string digest_of(std::string_view s) {
  return egress::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class FetchModel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(VELMORRITH_TEST_TMP) / "vad_fetch" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
  }

  HttpsServer& serve(egress_testing::HttpHandler handler) {
    auto s = HttpsServer::start(test_ca(), std::move(handler));
    if (!s) throw std::runtime_error(s.error().message);
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }
  // A source whose pin is `body`'s digest, served from `server`.
  SileroModelSource source(const HttpsServer& server, std::string_view body) {
    SileroModelSource s;
    s.origins = {server.origin()};
    s.upstream = std::nullopt;
    s.sha256 = digest_of(body);
    s.sleep = [](std::chrono::milliseconds) {};
    s.transport.extra_ca_pem = test_ca().ca_cert_pem;
    s.transport.low_speed_window = 1s;
    return s;
  }

  const std::string model_ = std::string(4096, 'm') + "voice model";
  fs::path dir_;
  std::vector<std::unique_ptr<HttpsServer>> servers_;
};

// A build without the voice model's pin: the plain text, no request, no folder, and a cached
// file is not trusted either (nothing could check it).
TEST_F(FetchModel, WithoutAPinTheModelIsNotAvailableAndNothingIsAsked) {
  auto& server = serve([&](const HttpRequest&) { return HttpResponse::ok(model_); });
  auto src = source(server, model_);
  src.sha256.clear();
  auto got = fetch_silero_vad_model(dir_, src);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, VadError::Kind::Unavailable);
  EXPECT_EQ(got.error().display(), "the on-device voice activity model is not available in this build");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_));
}

// Every host the model comes from is the deployment's: the library asks none of its own, so a
// build pointed at its own hosts reaches no other.
TEST(SileroModelSource, NamesNoHostOfItsOwn) {
  const SileroModelSource source;
  EXPECT_TRUE(source.origins.empty());
  EXPECT_EQ(source.upstream, std::nullopt);
}

TEST_F(FetchModel, DownloadsOnceThenUsesThePinnedCache) {
  auto& server = serve([&](const HttpRequest&) { return HttpResponse::ok(model_); });
  auto src = source(server, model_);
  auto got = fetch_silero_vad_model(dir_, src);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, dir_ / "silero_vad.onnx");
  EXPECT_EQ(read_all(*got), model_);
  EXPECT_EQ(server.requests().at(0).target, "/a/" + src.sha256 + "/silero_vad.onnx");
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.tmp"));

  auto again = fetch_silero_vad_model(dir_, src);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server.request_count(), 1u);
}

// The caller hears the download: its start once (not for a cached file), the bytes as they
// come, and a stop it asks for ends the fetch before the next chunk, keeping nothing.
TEST_F(FetchModel, TheWatchHearsTheDownloadAndItsCancelEndsIt) {
  const std::string big(64 * 1024, 'v');
  auto& server = serve([&](const HttpRequest&) {
    auto r = HttpResponse::ok(big);
    r.trickle_bytes_per_second = 64 * 1024;
    return r;
  });
  auto src = source(server, big);
  int started = 0;
  std::vector<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  egress::FetchWatch watch;
  watch.downloading = [&] { ++started; };
  watch.progress = [&](std::uint64_t d, std::optional<std::uint64_t> t) {
    done.push_back(d);
    total = t;
  };
  auto got = fetch_silero_vad_model(dir_, src, watch);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(started, 1);
  ASSERT_GE(done.size(), 2u) << "progress while the bytes came";
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), big.size());
  EXPECT_EQ(total, std::optional<std::uint64_t>(big.size()));
  EXPECT_EQ(cached_silero_vad_model(dir_, src.sha256), dir_ / "silero_vad.onnx");
  EXPECT_EQ(cached_silero_vad_model(dir_, digest_of("another")), std::unexpected(NotCached::absent));

  started = 0;
  ASSERT_TRUE(fetch_silero_vad_model(dir_, src, watch).has_value());
  EXPECT_EQ(started, 0) << "the cached file serves without a download";

  fs::remove(dir_ / "silero_vad.onnx");
  std::stop_source stop;
  watch.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { stop.request_stop(); };
  watch.cancel = stop.get_token();
  const std::size_t before = server.request_count();
  auto cancelled = fetch_silero_vad_model(dir_, src, watch);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, VadError::Kind::Fetch);
  EXPECT_EQ(cancelled.error().message, "cancelled");
  EXPECT_EQ(server.request_count(), before + 1) << "no other attempt once stopped";
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx"));

  stop.request_stop();
  auto refused = fetch_silero_vad_model(dir_, src, watch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(server.request_count(), before + 1) << "a stop asked before the fetch makes no request";
}

TEST_F(FetchModel, ReplacesACachedFileOfAnotherDigest) {
  auto& server = serve([&](const HttpRequest&) { return HttpResponse::ok(model_); });
  fs::create_directories(dir_);
  for (std::string_view stale : {std::string_view("an older model"), std::string_view(model_).substr(0, 100)}) {
    write_all(dir_ / "silero_vad.onnx", stale);
    auto got = fetch_silero_vad_model(dir_, source(server, model_));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(read_all(*got), model_);
    EXPECT_FALSE(fs::exists(dir_ / "silero_vad.tmp"));
  }
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(FetchModel, FullDiskWhileWritingKeepsThePreviousFile) {
  auto& server = serve([&](const HttpRequest&) { return HttpResponse::ok(model_); });
  fs::create_directories(dir_);
  write_all(dir_ / "silero_vad.onnx", "previous");
  // Every write to the temporary file meets a full device.
  fs::create_symlink("/dev/full", dir_ / "silero_vad.tmp");
  auto got = fetch_silero_vad_model(dir_, source(server, model_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().detail(), "could not fetch Silero VAD model: could not write model: No space left on device");
  EXPECT_EQ(got.error().display(), egress::failure_text(egress::FailureCause::no_space));
  EXPECT_EQ(read_all(dir_ / "silero_vad.onnx"), "previous");
}

TEST_F(FetchModel, ReportsFilesystemErrors) {
  auto& server = serve([&](const HttpRequest&) { return HttpResponse::ok(model_); });
  fs::create_directories(dir_);
  write_all(dir_ / "plain-file", "x");
  auto no_dir = fetch_silero_vad_model(dir_ / "plain-file" / "vad", source(server, model_));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().detail(), "could not fetch Silero VAD model: could not create cache dir: Not a directory");
  EXPECT_EQ(no_dir.error().cause, egress::FailureCause::disk);

  fs::create_directories(dir_ / "vad" / "silero_vad.onnx");  // a directory where the file belongs
  auto unreadable = fetch_silero_vad_model(dir_ / "vad", source(server, model_));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().detail(), "could not fetch Silero VAD model: could not read cached model: Is a directory");
  EXPECT_EQ(unreadable.error().display(), egress::failure_text(egress::FailureCause::disk));
  EXPECT_EQ(server.request_count(), 0u);
}

// The user reads the cause in plain words; the downloader's text (hosts, statuses) goes to the
// diagnostics line.
TEST_F(FetchModel, DownloadFailuresCarryTheDownloaderTextToDiagnosticsAndTheCauseToTheUser) {
  auto& missing = serve([](const HttpRequest&) { return HttpResponse::with_status(404); });
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto got = fetch_silero_vad_model(dir_, source(missing, model_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, VadError::Kind::Fetch);
  EXPECT_EQ(got.error().display(), egress::failure_text(egress::FailureCause::unavailable));
  EXPECT_TRUE(got.error().detail().starts_with("could not fetch Silero VAD model: ")) << got.error().detail();
  EXPECT_NE(got.error().detail().find("404"), std::string::npos) << got.error().detail();
  EXPECT_EQ(err, "[VD-01] " + got.error().detail() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx"));

  // The right length but the wrong bytes: refused by the digest check.
  auto& wrong = serve([&](const HttpRequest&) { return HttpResponse::ok(std::string(model_.size(), 'x')); });
  auto bad = fetch_silero_vad_model(dir_, source(wrong, model_));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().detail().starts_with("could not fetch Silero VAD model: ")) << bad.error().detail();
  EXPECT_EQ(bad.error().display(), egress::failure_text(egress::FailureCause::mismatch));
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx"));
}

TEST_F(FetchModel, OverCapAndStalledOriginsFail) {
  struct Case {
    const char* name;
    std::function<HttpResponse()> respond;
    std::function<void(SileroModelSource&)> tune;
    egress::FailureCause cause;
  };
  const std::string big(kSileroVadMaxBytes + 1, 'b');
  // The cap's cases are about the cap alone: their stall guard is off (no pace is too slow), so
  // a host slowed by a loaded machine, slower than the one-second window the stall case needs,
  // cannot turn a body over the cap into a stall. The first answer comes late on purpose, as a
  // server descheduled under load answers.
  std::atomic<int> answers{0};
  const auto cap_only = [](SileroModelSource& s) { s.transport.low_speed_bytes_per_second = 0; };
  const std::vector<Case> cases = {
      {"over the cap",
       [&] {
         if (answers++ == 0) std::this_thread::sleep_for(1500ms);
         return HttpResponse::ok(big);
       },
       cap_only, egress::FailureCause::mismatch},
      {"over the cap, gzip",
       [&] {
         auto r = HttpResponse::ok(big);
         r.gzip = true;
         return r;
       },
       cap_only, egress::FailureCause::mismatch},
      {"stalled mid-body",
       [&] {
         auto r = HttpResponse::ok(model_);
         r.stall_after = 10;
         return r;
       },
       [](SileroModelSource&) {}, egress::FailureCause::stalled},
      // Slow enough to pass the stall guard, but over the whole-call limit.
      {"trickle past the time limit",
       [&] {
         auto r = HttpResponse::ok(model_);
         r.trickle_bytes_per_second = 2048;
         return r;
       },
       [](SileroModelSource& s) { s.timeout = 1s; }, egress::FailureCause::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = serve([&](const HttpRequest&) { return c.respond(); });
    auto src = source(server, c.name == std::string("over the cap") || c.name == std::string("over the cap, gzip") ? big : model_);
    c.tune(src);
    auto got = fetch_silero_vad_model(dir_, src);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().detail().starts_with("could not fetch Silero VAD model: ")) << got.error().detail();
    EXPECT_EQ(got.error().cause, c.cause) << got.error().detail();
    EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx"));
    server.stop();
  }
}

TEST_F(FetchModel, ConcurrentFetchesDownloadOnce) {
  auto& server = serve([&](const HttpRequest&) {
    auto r = HttpResponse::ok(model_);
    r.trickle_bytes_per_second = 20000;  // long enough for the second call to wait on the first
    return r;
  });
  const auto src = source(server, model_);
  std::vector<std::expected<fs::path, VadError>> results(2, std::unexpected(VadError::fetch("not run")));
  {
    std::jthread a([&] { results[0] = fetch_silero_vad_model(dir_, src); });
    std::jthread b([&] { results[1] = fetch_silero_vad_model(dir_, src); });
  }
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(read_all(dir_ / "silero_vad.onnx"), model_);
}

TEST(ModelPin, IsTheInstalledModelsDigest) {
  if (!fs::exists(VELMORRITH_SILERO_MODEL)) GTEST_SKIP() << "the voice model is not installed (run scripts/install-deps.sh)";
  EXPECT_EQ(digest_of(read_all(VELMORRITH_SILERO_MODEL)), kSileroVadSha256);
}

// The check of a cached file hears its stop: asked while the check waits on a read (a pipe stands
// in for a slow disk), it ends the check at its next read step as "stopped", long before the
// file's end, and the fetch's own check of the file ends as cancelled, with no request made.
TEST_F(FetchModel, AStopEndsTheCheckOfACachedFileAtItsNextStep) {
  HttpsServer& server = serve([this](const HttpRequest&) { return HttpResponse::ok(model_); });
  const auto src = source(server, model_);
  for (const bool through_the_fetch : {false, true}) {
    SCOPED_TRACE(through_the_fetch ? "the fetch's check" : "the lookup");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = dir_ / "silero_vad.onnx";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::stop_source stop;
    std::atomic<bool> checked{false};
    std::thread disk([&] {
      const int w = ::open(file.c_str(), O_WRONLY);
      if (w < 0) return;
      const std::string block(64 << 10, 'v');
      for (int i = 0; i < 4; ++i) {
        if (i == 3) stop.request_stop();
        (void)!::write(w, block.data(), block.size());
        std::this_thread::sleep_for(20ms);
      }
      // The rest of the file would come only after a long while.
      for (int i = 0; i < 300 && !checked.load(); ++i) std::this_thread::sleep_for(10ms);
      ::close(w);
    });
    const auto began = std::chrono::steady_clock::now();
    bool stopped = false;
    if (through_the_fetch) {
      egress::FetchWatch watch;
      watch.cancel = stop.get_token();
      auto got = fetch_silero_vad_model(dir_, src, watch);
      stopped = !got && got.error().detail().find("cancelled") != std::string::npos;
    } else {
      stopped = cached_silero_vad_model(dir_, src.sha256, stop.get_token()) == std::unexpected(NotCached::stopped);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    checked = true;
    disk.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, 1500ms) << "the check read the file to its end";
    EXPECT_EQ(server.request_count(), 0u);
  }
}

}  // namespace
}  // namespace velmorrith::vad
