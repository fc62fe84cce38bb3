// The speech model's download state and commands over a scripted fetch on a manual clock, and
// the model prefetch's thread with a scripted model fetch and a bridge the test makes busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/app_context.hpp"
#include "base/states.hpp"
#include "live/transcript_bridge.hpp"
#include "models/model_prefetch.hpp"
#include "models/speech_model.hpp"
#include "support/eventually.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/platform/shell_testing.hpp"

namespace velmorrith::desktop::models {
namespace {

namespace shell = platform::shell;
namespace sm = transcription::speech_model;
using namespace std::chrono_literals;

using velmorrith::desktop::testing_wait::eventually;

// Threads of this process with that name. A joined thread's task entry goes just after its
// join returns, so callers wait a moment for the count to fall.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

struct Rig {
  Rig() {
    char tmpl[] = "/tmp/velmorrith-speech-XXXXXX";
    dir = ::mkdtemp(tmpl);
    shell::Builder b;
    auto data = dir;
    b.setup([data](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{data}));
      return {};
    });
    shell_ = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    env.clock = clock;
    env.files_present = [this](const std::filesystem::path&) { return present.load(); };
    env.free_space = [this](const std::filesystem::path&) { return free; };
    env.fetch = [this](const std::filesystem::path&, const egress::FetchWatch& watch) { return fetch(watch); };
  }
  ~Rig() {
    shell_.reset();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<SpeechModelDownload> make() { return std::make_shared<SpeechModelDownload>(env); }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.name == "speech-model:progress") out.push_back(e.payload);
    }
    return out;
  }
  shell::App& app() { return shell_->app(); }
  std::shared_ptr<shell::App> handle() { return shell_->handle(); }

  std::filesystem::path dir;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  SpeechModelEnvironment env;
  std::atomic<bool> present{false};
  std::optional<std::uint64_t> free;
  std::function<transcription::Result<sm::LocalSpeechModelPaths>(const egress::FetchWatch&)> fetch =
      [](const egress::FetchWatch&) { return sm::LocalSpeechModelPaths{}; };

 private:
  std::unique_ptr<shell::TestShell> shell_;
};

TEST(SpeechModel, FreeSpaceOneByteShortIsReportedAndExactlyEnoughDownloads) {
  Rig r;
  auto state = r.make();
  r.free = kSpeechModelSize + models::kSpaceMargin - 1;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_FALSE(state->busy.load());
  EXPECT_EQ(r.progress(), std::vector<std::string>{
                              R"({"status":"nospace","sizeBytes":190180941,"doneBytes":0,"noSpace":{"needBytes":242609741,"freeBytes":242609740}})"});
  EXPECT_EQ(write(speech_model_state(r.app(), *state)),
            R"({"status":"nospace","sizeBytes":190180941,"doneBytes":0,"noSpace":{"needBytes":242609741,"freeBytes":242609740}})")
      << "a nospace phase stays until the next download";
  r.free = kSpeechModelSize + models::kSpaceMargin;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  const auto sent = r.progress();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], R"({"status":"downloading","sizeBytes":190180941,"doneBytes":0,"activity":"downloading"})");
  EXPECT_EQ(sent[2], R"({"status":"ready","sizeBytes":190180941,"doneBytes":190180941})");
}

// A build without the speech model's pins: the command says so plainly and starts nothing, the
// phase stays missing; files that are already here still count as the model.
TEST(SpeechModel, ABuildWithoutThePinsSaysSoAndStartsNoDownload) {
  Rig r;
  int fetches = 0;
  r.fetch = [&](const egress::FetchWatch&) -> transcription::Result<sm::LocalSpeechModelPaths> {
    ++fetches;
    return sm::LocalSpeechModelPaths{};
  };
  r.env.available = [] { return false; };
  auto state = r.make();
  auto got = speech_model_download(r.handle(), state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the on-device speech model is not available in this build");
  EXPECT_FALSE(state->busy.load());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(r.progress().empty());
  EXPECT_EQ(write(speech_model_state(r.app(), *state)), R"({"status":"missing","sizeBytes":190180941,"doneBytes":0})");
  r.present = true;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_EQ(write(speech_model_state(r.app(), *state)), R"({"status":"ready","sizeBytes":190180941,"doneBytes":190180941})");
}

TEST(SpeechModel, PresentFilesOrARunningDownloadMakeTheCommandDoNothing) {
  Rig r;
  auto state = r.make();
  r.present = true;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_TRUE(r.progress().empty());
  EXPECT_FALSE(state->busy.load()) << "nothing was decided";
  EXPECT_EQ(write(speech_model_state(r.app(), *state)), R"({"status":"ready","sizeBytes":190180941,"doneBytes":190180941})");
  r.present = false;
  EXPECT_EQ(write(speech_model_state(r.app(), *state)), R"({"status":"missing","sizeBytes":190180941,"doneBytes":0})")
      << "the files were deleted";

  std::promise<void> release;
  auto released = release.get_future().share();
  r.fetch = [released](const egress::FetchWatch&) -> transcription::Result<sm::LocalSpeechModelPaths> {
    released.wait();
    return std::unexpected(transcription::TranscriptionError::model_fetch("every origin failed"));
  };
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return r.progress().size() == 1; }));
  r.present = true;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_EQ(write(speech_model_state(r.app(), *state)), R"({"status":"downloading","sizeBytes":190180941,"doneBytes":0,"activity":"downloading"})")
      << "during a download the disk is not consulted";
  r.present = false;
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_EQ(r.progress().size(), 1u) << "a second download while one runs sends nothing";
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  EXPECT_EQ(write(speech_model_state(r.app(), *state)),
            R"({"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"network","message":")" +
                std::string(egress::failure_text(egress::FailureCause::network)) + R"("})")
      << "a failed download says why";
}

TEST(SpeechModel, ProgressIsThrottledAndCapped) {
  Rig r;
  auto state = r.make();
  r.fetch = [&](const egress::FetchWatch& w) -> transcription::Result<sm::LocalSpeechModelPaths> {
    w.heard(10, kSpeechModelSize);
    r.clock->advance(50ms);
    w.heard(20, kSpeechModelSize);  // 50 ms after the last: dropped
    r.clock->advance(50ms);
    w.heard(30, kSpeechModelSize);  // 100 ms: sent
    r.clock->advance(99ms);
    w.heard(40, kSpeechModelSize);
    r.clock->advance(1ms);
    w.heard(kSpeechModelSize + 5'000, kSpeechModelSize);
    return std::unexpected(transcription::TranscriptionError::model_fetch("checksum mismatch", egress::FailureCause::mismatch));
  };
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  auto done = [](const std::string& payload) {
    const auto from = payload.find("doneBytes");
    const auto comma = payload.find(',', from);
    return comma == std::string::npos ? payload.substr(from) : payload.substr(from, comma - from) + "}";
  };
  std::vector<std::string> got;
  for (const auto& p : r.progress()) got.push_back(done(p));
  EXPECT_EQ(got, (std::vector<std::string>{"doneBytes\":0}", "doneBytes\":10}", "doneBytes\":30}", "doneBytes\":190180941}",
                                           "doneBytes\":190180941}"}));
  EXPECT_TRUE(r.progress().back().starts_with(R"({"status":"failed")")) << "a failure keeps the last figure";
  EXPECT_TRUE(r.progress().back().ends_with(R"(,"cause":"mismatch","message":")" +
                                            std::string(egress::failure_text(egress::FailureCause::mismatch)) + R"("})"))
      << r.progress().back();
}

TEST(SpeechModel, CancelReturnsToMissingAndIsIgnoredWithoutADownload) {
  Rig r;
  auto state = r.make();
  speech_model_cancel(*state);
  EXPECT_FALSE(state->cancel.stop_requested());
  r.fetch = [&](const egress::FetchWatch& w) -> transcription::Result<sm::LocalSpeechModelPaths> {
    EXPECT_FALSE(w.cancelled()) << "an earlier cancel does not reach this download";
    w.heard(1000, kSpeechModelSize);
    while (!w.cancelled()) std::this_thread::sleep_for(1ms);
    return std::unexpected(transcription::TranscriptionError::download_cancelled());
  };
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return r.progress().size() == 2; }));
  speech_model_cancel(*state);
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  EXPECT_EQ(r.progress().back(), R"({"status":"missing","sizeBytes":190180941,"doneBytes":0})");
}

// Each download has a cancel of its own: one cancelled part-way does not reach the next.
TEST(SpeechModel, ACancelledDownloadsCancelDoesNotReachTheNextOne) {
  Rig r;
  auto state = r.make();
  std::atomic<int> fetches{0};
  std::atomic<bool> next_cancelled_at_start{false};
  r.fetch = [&](const egress::FetchWatch& w) -> transcription::Result<sm::LocalSpeechModelPaths> {
    if (++fetches == 2) next_cancelled_at_start = w.cancelled();
    while (!w.cancelled()) std::this_thread::sleep_for(1ms);
    return std::unexpected(transcription::TranscriptionError::download_cancelled());
  };
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(speech_model_download(r.handle(), state));
    ASSERT_TRUE(eventually([&] { return fetches.load() == i; }));
    speech_model_cancel(*state);
    ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  }
  EXPECT_FALSE(next_cancelled_at_start.load()) << "the second download began cancelled";
}

// A download that counts its start and holds until it is cancelled.
auto held_until_cancelled(std::atomic<int>& fetches) {
  return [&fetches](const egress::FetchWatch& w) -> transcription::Result<sm::LocalSpeechModelPaths> {
    ++fetches;
    while (!w.cancelled()) std::this_thread::sleep_for(1ms);
    return std::unexpected(transcription::TranscriptionError::download_cancelled());
  };
}

TEST(SpeechModel, TheExitStepCancelsAndJoinsTheDownloadAndStartsNoOther) {
  Rig r;
  auto state = r.make();
  std::atomic<int> fetches{0};
  r.fetch = held_until_cancelled(fetches);
  ASSERT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
  speech_model_stop(*state);
  EXPECT_FALSE(state->busy.load()) << "the download has posted its last status when the stop returns";
  EXPECT_TRUE(eventually([] { return threads_named("speech-model") == 0; }));
  // Refused in so many words: a quiet success would tell the front end a download is on its way.
  const auto after_stop = speech_model_download(r.handle(), state);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error(), "the program is shutting down");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetches.load(), 1) << "no download starts once the program is closing";
  EXPECT_FALSE(state->busy.load());
}

// The program's stop, before any exit step, cancels the running download as the exit step does,
// and no other starts after it.
TEST(SpeechModel, TheProgramsStopCancelsTheDownloadAndStartsNoOther) {
  Rig r;
  std::stop_source program;
  auto state = std::make_shared<SpeechModelDownload>(r.env, program.get_token());
  std::atomic<int> fetches{0};
  r.fetch = held_until_cancelled(fetches);
  ASSERT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
  program.request_stop();
  EXPECT_TRUE(eventually([&] { return !state->busy.load(); })) << "the download heard the program's stop";
  const auto after_stop = speech_model_download(r.handle(), state);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error(), "the program is shutting down");
  speech_model_stop(*state);
  EXPECT_EQ(fetches.load(), 1);
}

// A failed download is tried again only once a minute has passed on the state's clock, whoever
// asks: until then the command and a live start's ask answer the failure's text and fetch
// nothing; a cancelled download is no failure and starts again at once.
TEST(SpeechModel, AFailedDownloadIsTriedAgainOnlyOnceAMinuteHasPassed) {
  Rig r;
  auto state = r.make();
  std::atomic<int> fetches{0};
  r.fetch = [&](const egress::FetchWatch&) -> transcription::Result<sm::LocalSpeechModelPaths> {
    ++fetches;
    return std::unexpected(transcription::TranscriptionError::model_fetch("checksum mismatch for encoder",
                                                                          egress::FailureCause::mismatch));
  };
  ASSERT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  const std::string mismatch(egress::failure_text(egress::FailureCause::mismatch));
  for (auto wait : {0s, 59s}) {
    SCOPED_TRACE(wait.count());
    r.clock->advance(wait);
    auto again = speech_model_download(r.handle(), state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), mismatch);
    auto asked = speech_model_now(r.handle(), state);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), mismatch);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_FALSE(state->busy.load());
  }
  EXPECT_EQ(r.progress().size(), 2u) << "a refused ask sends nothing";
  r.clock->advance(1s);
  EXPECT_TRUE(speech_model_download(r.handle(), state)) << "a minute after the failure";
  ASSERT_TRUE(eventually([&] { return fetches.load() == 2 && !state->busy.load(); }));

  r.fetch = [&](const egress::FetchWatch&) -> transcription::Result<sm::LocalSpeechModelPaths> {
    ++fetches;
    return std::unexpected(transcription::TranscriptionError::download_cancelled());
  };
  r.clock->advance(60s);
  ASSERT_TRUE(speech_model_download(r.handle(), state));
  ASSERT_TRUE(eventually([&] { return fetches.load() == 3 && !state->busy.load(); }));
  EXPECT_TRUE(speech_model_download(r.handle(), state)) << "a cancel does not hold the next download";
  EXPECT_TRUE(eventually([&] { return fetches.load() == 4 && !state->busy.load(); }));
}

// A live start's ask never waits: it starts the download or joins the running one, and answers
// how far it is; once the files are here it answers null; no room is told as such.
TEST(SpeechModel, ALiveStartsAskAnswersAtOnceWithHowFarTheOneDownloadIs) {
  Rig r;
  auto state = r.make();
  std::atomic<int> fetches{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> reported;
  r.fetch = [&, released](const egress::FetchWatch& w) -> transcription::Result<sm::LocalSpeechModelPaths> {
    ++fetches;
    w.heard(47'545'236, kSpeechModelSize);  // a quarter
    reported.set_value();
    released.wait();
    r.present = true;
    return sm::LocalSpeechModelPaths{};
  };
  auto first = speech_model_now(r.handle(), state);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("the on-device speech model is still downloading (")) << first.error();
  reported.get_future().wait();
  auto second = speech_model_now(r.handle(), state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "the on-device speech model is still downloading (25%, 47 of 190 MB); start the session again once it has "
            "finished");
  EXPECT_TRUE(speech_model_download(r.handle(), state));
  EXPECT_EQ(fetches.load(), 1) << "one download, whoever asks";
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !state->busy.load(); }));
  EXPECT_TRUE(speech_model_now(r.handle(), state));
  EXPECT_EQ(fetches.load(), 1);

  r.present = false;
  r.free = 1'000;
  auto full = speech_model_now(r.handle(), state);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), egress::failure_text(egress::FailureCause::no_space));
  EXPECT_EQ(still_downloading_text(kSpeechModelSize, kSpeechModelSize),
            "the on-device speech model is still downloading (100%, 190 of 190 MB); start the session again once it "
            "has finished");
}

// ---- prefetch

// The catalogue with every file pinned (the pins are never checked: the fetch is scripted),
// except the roles in `unpinned`.
std::array<models::ModelSpec, models::kRoleCount> pinned_catalogue(std::vector<models::ModelRole> unpinned = {}) {
  static const std::string kPin(64, 'a');
  auto table = models::built_in_catalogue();
  for (auto& spec : table) {
    const bool keep_empty = std::find(unpinned.begin(), unpinned.end(), spec.role) != unpinned.end();
    spec.model.sha256 = keep_empty ? std::string_view{} : std::string_view(kPin);
    spec.tokenizer.sha256 = keep_empty ? std::string_view{} : std::string_view(kPin);
  }
  return table;
}

struct PrefetchRig {
  explicit PrefetchRig(std::vector<models::ModelRole> unpinned = {}) {
    // Each rig's program has a registry of its own: its wanted roles and status list start afresh.
    models::Settings settings;
    settings.catalogue = pinned_catalogue(std::move(unpinned));
    settings.development_base = std::filesystem::path("/nonexistent/velmorrith-dev/a/b/c");
    settings.clock = clock;  // when a failure happened, and when it may be tried again
    registry = std::make_shared<models::ModelRegistry>(std::move(settings));
    shell::Builder b;
    b.setup([r = registry](shell::App& app) {
      app.manage(r);
      return shell::Result<void>{};
    });
    shell_ = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    live::BridgeEnvironment env = live::program_bridge_environment();
    env.clock = clock;
    bridge = std::make_shared<live::TranscriptBridge>(env);
    // The voice model's fetch, scripted like the catalogue's: recorded apart, so a pass's
    // catalogue order reads as before.
    prefetch->voice_ensure = [this](shell::App&) -> std::expected<std::filesystem::path, std::string> {
      const bool running = live_running();
      std::lock_guard lock(m);
      voice_calls.push_back(running);
      return std::filesystem::path("silero_vad.onnx");
    };
  }
  bool live_running() { return live::transcript_bridge_is_active(*bridge); }
  models::EnsureFn ensure() {
    return [this](shell::App&, const models::ModelSpec& spec) -> std::expected<models::ModelPaths, std::string> {
      std::unique_lock lock(m);
      calls.emplace_back(models::wire_name(spec.role));
      if (gate) cv.wait(lock, [&] { return !*gate; });
      if (fail_first && calls.size() == 1) return std::unexpected(std::string("offline"));
      return models::ModelPaths{};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return calls;
  }
  void open_gate() {
    std::lock_guard lock(m);
    gate = false;
    cv.notify_all();
  }
  bool idle() const { return !prefetch->running.load(); }

  std::shared_ptr<audio_capture::testing::StepClock> clock = std::make_shared<audio_capture::testing::StepClock>();
  std::shared_ptr<models::ModelRegistry> registry;
  std::shared_ptr<live::TranscriptBridge> bridge;
  std::shared_ptr<models::ModelPrefetch> prefetch = std::make_shared<models::ModelPrefetch>();
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> gate;
  bool fail_first = false;
  std::vector<std::string> calls;
  std::vector<bool> voice_calls;  // per call of the voice model's fetch: whether a session ran
  std::unique_ptr<shell::TestShell> shell_;
};

const std::vector<std::string> kPass{"embedder", "reranker", "repeat_check", "multilingual_rerank"};

TEST(ModelPrefetch, ThreeStartsRunOnePassAndTheAnswerCheckOnlyOnceWanted) {
  PrefetchRig r;
  r.gate = true;
  for (int i = 0; i < 3; ++i) models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 1; }));
  r.open_gate();
  ASSERT_TRUE(eventually([&] { return r.idle(); }));
  EXPECT_EQ(r.seen(), kPass);
  r.registry->want_role(models::ModelRole::answer_check);
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(eventually([&] { return r.idle() && r.seen().size() == 9; }));
  EXPECT_EQ(r.seen()[6], "answer_check");
}

TEST(ModelPrefetch, AFailureEndsThePassAndPendingRunsASecondOne) {
  PrefetchRig r;
  r.fail_first = true;
  r.prefetch->pending = true;  // as models_download_again leaves it
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(eventually([&] { return r.idle() && r.seen().size() == 5; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"embedder", "embedder", "reranker", "repeat_check", "multilingual_rerank"}));
}

// A model the build has no pins for cannot be fetched; the pass goes on to the next one instead
// of ending there, so the multilingual model still comes after an unpinned repeat check.
TEST(ModelPrefetch, AModelWithoutPinsIsPassedOver) {
  PrefetchRig r({models::ModelRole::repeat_check, models::ModelRole::answer_check});
  r.registry->want_role(models::ModelRole::answer_check);
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(eventually([&] { return r.idle() && r.seen().size() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"embedder", "reranker", "multilingual_rerank"}));
}

TEST(ModelPrefetch, NothingIsFetchedWhileALiveTranscriptionRuns) {
  PrefetchRig r;
  live::lock_or_stop(r.bridge->active)->emplace();
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.clock->tick(2s));
  EXPECT_TRUE(r.seen().empty());
  {
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.voice_calls, std::vector<bool>{true}) << "the voice model came first, while the session ran";
  }
  lock_or_stop(r.bridge->active)->reset();
  r.clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return r.idle(); }));
  EXPECT_EQ(r.seen(), kPass);
}

TEST(ModelPrefetch, TheExitStepEndsAPassWaitingForTheLiveTranscriptionAndJoinsIt) {
  PrefetchRig r;
  live::lock_or_stop(r.bridge->active)->emplace();
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(r.clock->wait_sleeps(1));
  auto stopped = std::async(std::launch::async, [&] { models::stop_prefetch(*r.prefetch); });
  // The stop wakes the waiting pass: no time passes on its clock (a quit would otherwise wait
  // out the rest of the 2 s).
  const bool woken = stopped.wait_for(5s) == std::future_status::ready;
  while (stopped.wait_for(10ms) != std::future_status::ready) r.clock->advance(2s);  // lets a failed run end
  stopped.get();
  EXPECT_TRUE(woken) << "the stop waited for the pass's 2 s wait to run out";
  EXPECT_TRUE(r.idle()) << "the pass has ended when the stop returns";
  EXPECT_TRUE(r.seen().empty());
  EXPECT_TRUE(eventually([] { return threads_named("model-prefetch") == 0; })) << "joined, not left running";
  lock_or_stop(r.bridge->active)->reset();
  EXPECT_FALSE(models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure()))
      << "a start after the exit step is refused, not taken as started";
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.seen().empty()) << "no pass starts once the program is closing";
  EXPECT_TRUE(r.idle());
}

// The program's stop is the prefetch's: it ends a pass waiting for the live transcription at
// once, before the exit step, and no pass starts after it.
TEST(ModelPrefetch, TheProgramsStopEndsAPassWaitingForTheLiveTranscription) {
  PrefetchRig r;
  std::stop_source program;
  auto linked = std::make_shared<models::ModelPrefetch>(program.get_token());
  linked->voice_ensure = r.prefetch->voice_ensure;
  r.prefetch = linked;
  live::lock_or_stop(r.bridge->active)->emplace();
  models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure());
  ASSERT_TRUE(r.clock->wait_sleeps(1));
  program.request_stop();
  EXPECT_TRUE(eventually([&] { return r.idle(); })) << "the pass waited on after the program's stop";
  EXPECT_TRUE(r.seen().empty());
  lock_or_stop(r.bridge->active)->reset();
  EXPECT_FALSE(models::start_prefetch(r.prefetch, r.shell_->handle(), live::prefetch_view(r.bridge), r.ensure()));
  models::stop_prefetch(*r.prefetch);
  EXPECT_TRUE(eventually([] { return threads_named("model-prefetch") == 0; }));
}

// ---- the fetch on demand of a live step

// The prefetch rig's application with its ModelPrefetch managed, so that a live step finds it,
// and the scripted fetch as the one the fetch on demand runs.
struct FetchRig : PrefetchRig {
  explicit FetchRig(std::vector<ModelRole> unpinned = {}) : PrefetchRig(std::move(unpinned)) {
    prefetch->asked_ensure = ensure();
    app = shell_->handle();
    app->manage(prefetch);
  }
  std::expected<ModelPaths, NotHereNow> ask(ModelRole role) { return present_or_fetch_in_background(*app, registry->spec_for(role)); }
  std::shared_ptr<shell::App> app;
};

// A live step never waits for a download: a missing model is answered at once, during a live
// transcription too, and its one download goes on meanwhile; asking again while it runs starts
// no second one.
TEST(ModelFetchOnDemand, AMissingModelIsAnsweredAtOnceAndFetchedOnceInTheBackground) {
  FetchRig r;
  r.gate = true;  // the download does not end until the test lets it
  live::lock_or_stop(r.bridge->active)->emplace();
  auto first = r.ask(ModelRole::reranker);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().fetching);
  EXPECT_EQ(first.error().text, "the reranker model ms-marco-MiniLM-L-6-v2 is not on this computer yet");
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 1; })) << "fetched without waiting for the live session";
  for (int i = 0; i < 3; ++i) {
    auto again = r.ask(ModelRole::reranker);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().fetching);
  }
  auto other = r.ask(ModelRole::embedder);  // queued behind the running one
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().fetching);
  r.open_gate();
  ASSERT_TRUE(eventually([] { return threads_named("model-fetch") == 0; }));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"reranker", "embedder"}));
  live::lock_or_stop(r.bridge->active)->reset();
}

// The voice model a live session asks for is fetched at once, on its own thread, while a
// catalogue model's download still runs and another waits behind it: never queued behind them.
TEST(ModelFetchOnDemand, TheVoiceModelIsFetchedBesideTheCatalogueQueue) {
  FetchRig r;
  r.gate = true;  // the embedder's download does not end until the test lets it
  ASSERT_FALSE(r.ask(ModelRole::embedder));
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 1; }));
  ASSERT_FALSE(r.ask(ModelRole::reranker));  // queued behind the embedder
  live::lock_or_stop(r.bridge->active)->emplace();
  EXPECT_TRUE(fetch_in_background(r.prefetch, r.app, ModelRole::voice_activity));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(r.m);
    return r.voice_calls.size() == 1;
  })) << "the voice model waited behind the catalogue's downloads";
  EXPECT_EQ(r.seen(), std::vector<std::string>{"embedder"}) << "the catalogue's queue is as it was";
  r.open_gate();
  ASSERT_TRUE(eventually([] { return threads_named("model-fetch") == 0 && threads_named("voice-fetch") == 0; }));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"embedder", "reranker"}));
  live::lock_or_stop(r.bridge->active)->reset();
}

// Whether a live step's question starts a download depends on the model's entry: a download
// already running is left to tell its own end, a failure is tried again by the next question
// once a minute has passed and not before, and a model the build cannot fetch is never asked for.
TEST(ModelFetchOnDemand, TheEntryDecidesWhetherADownloadStarts) {
  struct Case {
    const char* name;
    std::optional<ModelState> entry;  // none: left waiting
    std::chrono::seconds since_failure;
    bool fetching;
    bool fetched;
  };
  const Case cases[] = {
      {"waiting", std::nullopt, 0s, true, true},
      {"downloading elsewhere", ModelState::downloading, 0s, true, false},
      {"failed just now", ModelState::failed, 0s, false, false},
      {"failed 59 s ago", ModelState::failed, 59s, false, false},
      {"failed a minute ago", ModelState::failed, 60s, true, true},
  };
  for (const Case& c : cases) {
    FetchRig r;
    if (c.entry == ModelState::failed) {
      r.registry->mark_failed(ModelRole::reranker);
      r.clock->advance(c.since_failure);
    }
    if (c.entry == ModelState::downloading) {
      DownloadProgress p;
      p.role = ModelRole::reranker;
      r.registry->download_progress(p, 1, 10);
    }
    auto got = r.ask(ModelRole::reranker);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().fetching, c.fetching) << c.name;
    if (c.fetched) {
      EXPECT_TRUE(eventually([&] { return r.seen().size() == 1; })) << c.name;
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(r.seen().empty()) << c.name;
    }
    EXPECT_TRUE(eventually([] { return threads_named("model-fetch") == 0; })) << c.name;
  }
  FetchRig unpinned({ModelRole::repeat_check});
  auto got = unpinned.ask(ModelRole::repeat_check);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().fetching);
  EXPECT_EQ(got.error().text, unavailable_text(unpinned.registry->spec_for(ModelRole::repeat_check)));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(unpinned.seen().empty());
}

// Files on the computer are answered as they are, and the entry turns ready; nothing is fetched.
TEST(ModelFetchOnDemand, FilesOnTheComputerAreAnsweredAndTheEntryTurnsReady) {
  FetchRig r;
  char tmpl[] = "/tmp/velmorrith-fetch-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const ModelSpec& spec = r.registry->spec_for(ModelRole::reranker);
  std::filesystem::create_directories(dir / spec.name);
  std::ofstream(dir / spec.name / "model_int8.onnx") << "graph";
  std::ofstream(dir / spec.name / std::string(spec.tokenizer.local_name)) << "vocab";
  ::setenv(std::string(kDevModelDirVariable).c_str(), dir.c_str(), 1);
  auto got = r.ask(ModelRole::reranker);
  ::unsetenv(std::string(kDevModelDirVariable).c_str());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->first, dir / spec.name / "model_int8.onnx");
  EXPECT_EQ(r.registry->status_of(ModelRole::reranker)->status, ModelState::ready);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.seen().empty());
}

// The exit step ends the fetch on demand too: the running download is left to end, the queue is
// dropped, the thread is joined, and no later question starts one.
TEST(ModelFetchOnDemand, TheExitStepJoinsTheFetchAndNoneStartsAfterIt) {
  FetchRig r;
  r.gate = true;
  ASSERT_FALSE(r.ask(ModelRole::reranker));
  ASSERT_TRUE(eventually([&] { return r.seen().size() == 1; }));
  ASSERT_FALSE(r.ask(ModelRole::embedder));
  auto stopped = std::async(std::launch::async, [&] { stop_prefetch(*r.prefetch); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the stop waits for the running download";
  r.open_gate();
  stopped.get();
  EXPECT_TRUE(eventually([] { return threads_named("model-fetch") == 0; })) << "joined, not left running";
  EXPECT_EQ(r.seen(), std::vector<std::string>{"reranker"}) << "the queued model is not fetched";
  auto after = r.ask(ModelRole::embedder);
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().fetching);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.seen().size(), 1u);
}

}  // namespace
}  // namespace velmorrith::desktop::models
