// The transcript bridge through the command layer as window "main": its start (every refusal in
// step order), stop, the status and control commands and the cloud hand-over, on the scripted
// audio host with the real voice model, and a speech tier the test controls.
#include "live/transcript_bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <set>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "live/capture_session.hpp"
#include "live/cloud_transcription.hpp"
#include "models/speech_model.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/download_fixture.hpp"
#include "support/eventually.hpp"
#include "support/json_quote.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"
#include "windows/tray.hpp"

namespace velmorrith::desktop::live {
namespace {

namespace shell = platform::shell;
namespace audio = platform::audio;
namespace ev = transcription::event;
using namespace std::chrono_literals;
using audio::DeviceKind;
using audio::testing::ScriptedHost;
using audio_capture::testing::claims_text;
using audio_capture::testing::TestSigner;
using audio_capture::testing::thread_count;
using transcription::AudioSource;

using velmorrith::desktop::testing_json::as_json;
using velmorrith::desktop::testing_wait::eventually;

// Real sleeps; the monotonic time can be moved ahead for the idle and level figures, or frozen
// so that figures read off it do not depend on how fast a loaded machine runs the test. It
// remembers the longest single wait asked of it, which bounds how late a worker sees its stop flag.
class OffsetClock final : public support::Clock {
 public:
  WallTime now() const override { return support::system_clock()->now(); }
  MonoTime monotonic_now() const override {
    std::lock_guard lock(m_);
    return frozen_ ? *frozen_ : support::system_clock()->monotonic_now() + offset_;
  }
  bool sleep_for(Duration d, std::stop_token stop = {}) override {
    note_wait(d);
    return support::system_clock()->sleep_for(d, stop);
  }
  void jump(Duration d) {
    std::lock_guard lock(m_);
    offset_ += d;
    if (frozen_) *frozen_ += d;
  }
  // Monotonic time stands still (but for jumps) until thaw().
  void freeze() {
    const MonoTime at = monotonic_now();
    std::lock_guard lock(m_);
    frozen_ = at;
  }
  void thaw() {
    std::lock_guard lock(m_);
    if (frozen_) offset_ = *frozen_ - support::system_clock()->monotonic_now();
    frozen_.reset();
  }
  Duration longest_wait() const { return longest_wait_.load(); }

 protected:
  bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline, PredFn pred,
                       void* ctx) override {
    const Duration left = deadline - monotonic_now();
    note_wait(left);
    return cv.wait_until(lock, std::chrono::steady_clock::now() + left, [&] { return pred(ctx); });
  }

 private:
  void note_wait(Duration d) {
    Duration seen = longest_wait_.load();
    while (d > seen && !longest_wait_.compare_exchange_weak(seen, d)) {
    }
  }

  mutable std::mutex m_;
  Duration offset_{0};
  std::optional<MonoTime> frozen_;
  std::atomic<Duration> longest_wait_{Duration(0)};
};

// Sessions closed so far, by anyone.
std::atomic<int> sessions_closed{0};
// Set: the next push into a FedSession throws, as a recognizer library does on a model it cannot
// run; cleared by that push.
std::atomic<bool> push_throws{false};

// A session whose events the test sends; close() sends its own last Final first.
class FedSession final : public transcription::TranscriptionSession {
 public:
  FedSession() {
    auto [tx, rx] = support::make_channel<transcription::TranscriptionEvent>();
    tx_.emplace(std::move(tx));
    rx_ = std::make_shared<transcription::EventReceiver>(std::move(rx));
  }
  transcription::Status push_audio(AudioSource, std::span<const float> s, std::int64_t) override {
    if (push_throws.exchange(false)) throw std::runtime_error("Non-zero status code returned while running Conv");
    pushed_ += s.size();
    return {};
  }
  transcription::Status configure(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::SharedEvents events() override { return rx_; }
  transcription::Result<transcription::SessionTotals> close() override {
    if (tx_) (void)tx_->send(ev::Final{AudioSource::Mic, 99'000'000, "and that is all"});
    tx_.reset();
    sessions_closed.fetch_add(1);
    return transcription::SessionTotals{0.0, 3};
  }
  void set_cloud_allowed(bool allowed) override { cloud_allowed_ = allowed; }
  double audio_seconds() override { return 0.0; }

  std::optional<transcription::EventSender> tx_;
  transcription::SharedEvents rx_;
  std::atomic<std::size_t> pushed_{0};
  std::atomic<bool> cloud_allowed_{true};
};

// What the controlled tiers saw.
struct Seen {
  std::mutex m;
  std::vector<transcription::SessionSettings> local_settings;
  std::vector<std::string> plan_terms;
  std::vector<std::string> plan_lines;
  std::vector<std::string> provided;  // "<slot id> <url|none> <auth|none>"
  std::vector<std::string> closed;    // "<vendor>#<slot id>" as the stop closed them
  FedSession* last_session = nullptr;
  // The stand-in call that throws: "local_start", "voice_load" or "cloud_open"; empty: none.
  std::string throws_at;
};

// Stand-in slots: the bridge only stores and hands them back.
struct FakeSlot {
  std::string vendor;
  int id;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer_.public_hex().c_str(), 1);
    host_->set_default_input(audio::Device{DeviceKind::input, "mic-1", "Desk Mic"});
    host_->set_format("mic-1", {16000, 1, std::nullopt});
    host_->set_default_output(audio::Device{DeviceKind::output, "out-1", "Speakers"});
    char tmpl[] = "/tmp/velmorrith-bridge-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    threads_before_ = thread_count();
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    app::SetupOptions opts{dir_ / "data", true, {}};
    // The start asks for the embedder, which is not here: its download fails at once.
    opts.models = testing_downloads::no_model_downloads(dir_);
    opts.bridge = environment();
    opts.speech_model = speech_source_;
    CaptureHooks hooks;
    hooks.pin_session_folders = [](retrieval::RetrievalState&) -> std::expected<void, std::string> { return {}; };
    hooks.unpin_session_folders = [](retrieval::RetrievalState&) -> std::expected<void, std::string> { return {}; };
    hooks.recheck_window = [](shell::App&) {};
    hooks.microphone_consent_probe = [] { return wire::PermissionState::granted; };
    opts.capture = CaptureEnvironment{host_, capture_clock_, support::system_clock(), hooks};
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    // The program's run-event handler, so the shell's end runs the program's exit step: a
    // session a test leaves running (an assertion that ends it early) is stopped and its threads
    // joined before the fixture they call back into is freed.
    shell_ = std::make_unique<shell::TestShell>(
        std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
        &windows::handle_run_event);
  }
  void TearDown() override {
    shell_.reset();
    ::unsetenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX");
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 3s))
        << thread_count() << " threads, " << threads_before_ << " before";
    // Once the program's last threads are gone, nothing closes a store in the folder (and takes
    // its "-shm" file away) while it is removed.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  BridgeEnvironment environment() {
    BridgeEnvironment env = program_bridge_environment();
    env.clock = clock_;
    auto seen = seen_;
    env.local_tier = [seen](const std::shared_ptr<shell::App>&, const std::filesystem::path&, bool) -> transcription::ProviderPtr {
      struct Tier final : transcription::TranscriptionProvider {
        std::shared_ptr<Seen> seen;
        transcription::Result<transcription::SessionPtr> start(transcription::SessionSettings s) override {
          std::lock_guard lock(seen->m);
          if (seen->throws_at == "local_start") {
            throw std::runtime_error("Load model from /m/encoder.onnx failed:Protobuf parsing failed.");
          }
          seen->local_settings.push_back(std::move(s));
          auto session = std::make_unique<FedSession>();
          seen->last_session = session.get();
          return session;
        }
        transcription::TierKind tier() const override { return transcription::TierKind::Local; }
      };
      auto t = std::make_shared<Tier>();
      t->seen = seen;
      return t;
    };
    env.local_model_now = [this](shell::App&, const std::filesystem::path&) -> std::expected<void, std::string> {
      ++local_model_asks_;
      if (local_model_missing_) return std::unexpected(std::string("still on its way"));
      return {};
    };
    env.voice_model_now = [this](shell::App&, const std::filesystem::path&)
        -> std::expected<std::optional<std::filesystem::path>, std::string> {
      if (voice_fetch_gate_) voice_fetch_gate_();
      if (voice_fetch_error_) return std::unexpected(*voice_fetch_error_);
      if (voice_downloading_) return std::optional<std::filesystem::path>();
      return std::filesystem::path(VELMORRITH_SILERO_MODEL);
    };
    env.voice_model_arrived = [this](const models::ModelRegistry&,
                                     const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      if (!voice_arrived_.load()) return std::nullopt;
      return std::filesystem::path(VELMORRITH_SILERO_MODEL);
    };
    auto real_load = env.load_voice_model;
    env.load_voice_model = [this, real_load](const std::filesystem::path& f)
        -> std::expected<std::unique_ptr<vad::VoiceModel>, std::string> {
      if (fail_voice_load_after_ && loads_++ >= *fail_voice_load_after_) return std::unexpected(std::string("bad graph"));
      if (std::lock_guard lock(seen_->m); seen_->throws_at == "voice_load") throw std::runtime_error("voice graph broken");
      if (std::lock_guard lock(seen_->m); seen_->throws_at == "voice_load_memory") throw std::bad_alloc();
      return real_load(f);
    };
    if (real_slots_) {
      // The program's slots and hand-over; the opening waits for the first line's credential
      // as a cloud tier's connect does.
      env.cloud.open_transcription = [](const CloudPlan& plan, transcription::ProviderPtr, std::span<const AudioSource>)
          -> std::expected<transcription::SessionPtr, std::string> {
        auto credential = live::wait_for_credential(*plan.cloud_lines.at(0).slot);
        if (!credential) return std::unexpected(credential.error());
        return std::make_unique<FedSession>();
      };
      return env;
    }
    env.cloud.new_slot = [this](std::shared_ptr<shell::App>, std::string vendor) {
      auto slot = std::make_shared<FakeSlot>(FakeSlot{vendor, ++slot_ids_});
      // The bridge only keeps and hands back the slot; it never looks inside.
      return std::shared_ptr<CloudCredentialSlot>(slot, reinterpret_cast<CloudCredentialSlot*>(slot.get()));
    };
    env.cloud.close_slot = [this, seen](CloudCredentialSlot& s) {
      auto& slot = reinterpret_cast<FakeSlot&>(s);
      {
        std::lock_guard lock(seen->m);
        seen->closed.push_back(slot.vendor + "#" + std::to_string(slot.id));
      }
      // Run once: the hook may start work that closes slots of its own.
      if (auto hook = std::exchange(on_slot_close_, nullptr)) hook();
    };
    env.cloud.provide_credential = [seen](CloudCredentialSlot& s, std::optional<std::string> url,
                                          std::optional<std::string> auth) {
      auto& slot = reinterpret_cast<FakeSlot&>(s);
      std::lock_guard lock(seen->m);
      seen->provided.push_back(slot.vendor + "#" + std::to_string(slot.id) + " " + url.value_or("none") + " " +
                               auth.value_or("none"));
    };
    env.cloud.open_transcription = [this, seen](const CloudPlan& plan, transcription::ProviderPtr,
                                                std::span<const AudioSource>)
        -> std::expected<transcription::SessionPtr, std::string> {
      if (cloud_open_error_) return std::unexpected(*cloud_open_error_);
      std::lock_guard lock(seen->m);
      if (seen->throws_at == "cloud_open") throw std::runtime_error("vendor socket broken");
      seen->plan_terms = plan.key_terms;
      seen->plan_lines.clear();
      for (const auto& l : plan.cloud_lines) seen->plan_lines.push_back(l.name);
      return std::make_unique<FedSession>();
    };
    return env;
  }

  std::string call(const std::string& command, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto a = shell_->call("main", command, *parsed);
    EXPECT_TRUE(a.has_value()) << command;
    return a ? a->reply.body : "<no reply>";
  }
  void capture(bool mic, bool loopback) {
    const auto exp = capture_clock_->unix_ms() + 60'000;
    json::Object o{{"token", json::Value(signer_.token(claims_text(mic, loopback, std::to_string(exp))))}};
    auto a = shell_->call("main", "capture_session_start", json::Value(std::move(o)));
    ASSERT_TRUE(a && a->reply.body == "null") << (a ? a->reply.body : "no reply");
  }
  // The ids of this process's threads. A start's threads are those missing from the ids taken
  // before it: a short-lived helper of the capture that ends meanwhile is no part of them.
  static std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
    return ids;
  }
  static std::size_t threads_since(const std::set<std::string>& before) {
    std::size_t n = 0;
    for (const auto& id : thread_ids()) n += before.count(id) == 0;
    return n;
  }
  TranscriptBridge& bridge() { return *shell_->app().try_state<TranscriptBridge>(); }
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  TestSigner signer_;
  std::shared_ptr<ScriptedHost> host_ = ScriptedHost::make();
  std::shared_ptr<OffsetClock> clock_ = std::make_shared<OffsetClock>();
  // The capture session's clock: its token expiry is read on it.
  std::shared_ptr<support::Clock> capture_clock_ = support::system_clock();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  bool real_slots_ = false;
  // In place of the build's speech model files, pins and hosts; nullopt: the build's.
  std::optional<transcription::speech_model::ModelSource> speech_source_;
  std::optional<std::string> cloud_open_error_;  // every cloud opening fails with it
  std::function<void()> on_slot_close_;           // run as each vendor slot is closed
  std::function<void()> voice_fetch_gate_;
  std::optional<std::string> voice_fetch_error_;
  bool voice_downloading_ = false;       // the start finds the voice model still downloading
  std::atomic<bool> voice_arrived_{false};  // its download has ended
  std::optional<int> fail_voice_load_after_;
  std::atomic<bool> local_model_missing_{false};  // the on-device recognizer's files are not here
  std::atomic<int> local_model_asks_{0};
  std::atomic<int> loads_{0};
  std::atomic<int> slot_ids_{0};
  std::filesystem::path dir_;
  int threads_before_ = 0;
  std::unique_ptr<shell::TestShell> shell_;
};

// Each library call a start or a session's threads make under the bridge's locks, made to throw
// by its stand-in: the failure is that call's (the start answers it in words; a push is told in
// diagnostics and the session runs on), and no lock is left poisoned: the next start, its stop
// and the other commands are served.
TEST_F(Bridge, ALibraryCallThatThrowsIsThatCallsFailureAndLeavesTheLocksSound) {
  struct Case {
    std::string throws_at;
    std::string args;
    std::string want;
  };
  const std::string cloud = R"({"cloud":{"sources":["mic"],"vendors":["gemini"]}})";
  const std::vector<Case> cases = {
      // Above the layer that knows the library, a throw is no judgement of the model's files.
      {"local_start", "{}",
       as_json("failed to open local transcription session: could not load local transcription model: the on-device "
               "recognizer could not start on this computer just now; start the session again")},
      {"voice_load", "{}", as_json("failed to load the VAD model for mic: voice graph broken")},
      {"cloud_open", cloud, as_json("failed to open cloud transcription: vendor socket broken")},
      {"push", "{}", "null"},
  };
  capture(true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throws_at);
    {
      std::lock_guard lock(seen_->m);
      seen_->throws_at = c.throws_at;
    }
    push_throws.store(c.throws_at == "push");
    // Without a detector every frame counts as speech, so the quiet audio below is pushed.
    voice_downloading_ = c.throws_at == "push";
    EXPECT_EQ(call("transcript_bridge_start", c.args), c.want);
    for (const std::string& p : events("speech-model:progress")) {
      EXPECT_EQ(p.find("unusable"), std::string::npos) << "the speech model was left as it is: " << p;
    }
    if (c.throws_at == "push") {
      const std::vector<float> hush(1600, 0.000002f);
      EXPECT_TRUE(eventually([&] { return host_->deliver(hush) && !push_throws.load(); }, 10s)) << "no push was made";
      EXPECT_EQ(call("transcript_bridge_is_active"), "true");
      EXPECT_EQ(call("transcript_bridge_stop"), "null");
    }
    {
      std::lock_guard lock(seen_->m);
      seen_->throws_at.clear();
    }
    EXPECT_EQ(call("transcript_bridge_is_active"), "false");
    EXPECT_EQ(call("transcript_bridge_start", c.args), "null");
    EXPECT_TRUE(call("transcript_bridge_stats").starts_with("{"));
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
  }
}

TEST_F(Bridge, StartRefusesInStepOrderAndABadArgumentChangesNothing) {
  struct Case {
    const char* args;
    std::string want;
  };
  const std::string no_capture = as_json("no active capture source to transcribe");
  const std::vector<Case> cases = {
      {R"({"cloud":{"sources":["speaker","mic"],"vendors":[]}})", as_json("unknown cloud transcription source speaker")},
      {R"({"cloud":{"sources":["mic","loopback"],"vendors":[]}})", as_json("cloud transcription takes exactly one stream")},
      {R"({"cloud":{"sources":[],"vendors":[]}})", as_json("cloud transcription takes exactly one stream")},
      {R"({"cloud":{"sources":["mic","mic"],"vendors":[],"languages":["en","de","fr","es"]}})",
       as_json("too many speech languages")},
      // Three languages are within the limit: the codes themselves are checked next.
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["en","de","FR"]}})", as_json("unknown speech language FR")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["en","EN"]}})", as_json("unknown speech language EN")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["e"]}})", as_json("unknown speech language e")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["engl"]}})", as_json("unknown speech language engl")},
      {R"({"cloud":[["loopback"],["openai"],[],["eng"]]})", no_capture},
      {R"({"keyterms":null,"micQuestions":null,"sessionShape":null})", no_capture},
      {R"({"micQuestions":"sometimes"})",
       as_json("invalid args `micQuestions` for command `transcript_bridge_start`: unknown variant `sometimes`, expected "
               "one of `all`, `clarify_only`, `off`")},
      {R"({"cloud":{"vendors":[]}})",
       as_json("invalid args `cloud` for command `transcript_bridge_start`: missing field `sources`")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("transcript_bridge_start", c.args), c.want) << c.args;
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"openai","socketUrl":null})"),
            as_json("no cloud transcription is running"))
      << "refused starts record no vendor slots";

  capture(true, false);
  voice_fetch_error_ = "the on-device voice activity model is not available in this build";
  EXPECT_EQ(call("transcript_bridge_start"),
            as_json("failed to resolve the VAD model: the on-device voice activity model is not available in this build"));
  voice_fetch_error_.reset();
  fail_voice_load_after_ = 0;
  EXPECT_EQ(call("transcript_bridge_start"), as_json("failed to load the VAD model for mic: bad graph"));
  // The file here that does not load is told as one that came and does not load.
  const auto voice_failures = events("models:progress");
  EXPECT_TRUE(std::any_of(voice_failures.begin(), voice_failures.end(), [](const std::string& p) {
    return p.find(R"("id":"voice_activity")") != std::string::npos && p.find(R"("cause":"unusable")") != std::string::npos;
  })) << "the voice model's entry says why";
  fail_voice_load_after_.reset();
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  EXPECT_EQ(call("transcript_bridge_start"), as_json("transcript bridge already active"));
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

// A start that finds the voice model still downloading answers at once; until the model comes
// every frame counts as speech, so quiet audio reaches the session, and once it has come the
// chain's own detector judges the frames (the near-silence is no speech any more).
TEST_F(Bridge, WithoutTheVoiceModelYetEveryFrameIsSpeechUntilTheDetectorTakesOver) {
  capture(true, false);
  voice_downloading_ = true;
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  auto stats = *lock_or_stop(bridge().statistics);
  FedSession* session = nullptr;
  {
    std::lock_guard lock(seen_->m);
    session = seen_->last_session;
  }
  ASSERT_TRUE(session != nullptr);
  const std::vector<float> hush(1600, 0.000002f);  // 100 ms of near-silence
  // The chain's stream may start playing just after the start answers.
  ASSERT_TRUE(eventually([&] { return host_->deliver(hush); }));
  EXPECT_TRUE(eventually([&] { return session->pushed_.load() > 0; })) << "the audio went to the session";
  EXPECT_GT(stats->speech_us.load(), 0u);
  EXPECT_EQ(stats->speech_us.load(), stats->frames_processed.load() * 32'000) << "every frame counted as speech";

  voice_arrived_ = true;
  // The chain looks for its detector about once a second; a delivery whose frames add no speech
  // shows it judges now.
  EXPECT_TRUE(eventually(
      [&] {
        const auto speech = stats->speech_us.load();
        const auto frames = stats->frames_processed.load();
        if (!host_->deliver(hush)) return false;
        if (!eventually([&] { return stats->frames_processed.load() >= frames + 3; })) return false;
        return stats->speech_us.load() == speech;
      },
      10s));
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

// A session still running when the program ends (here: the shell the test made ends) is stopped
// by the program's exit: no thread of it is left to call into what has been freed.
TEST_F(Bridge, ASessionStillRunningWhenTheProgramEndsLeavesNoThread) {
  capture(true, false);
  voice_downloading_ = true;
  ASSERT_EQ(call("transcript_bridge_start"), "null");
  ASSERT_TRUE(eventually([&] { return host_->deliver(std::vector<float>(1600, 0.0f)); }));
  shell_.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 1s))
      << thread_count() << " threads, " << threads_before_ << " before";
}

// A start that begins once the program has begun to end (a call queued before the quit whose
// task runs late) is refused: the exit step has stopped the bridge, or is about to, and would
// never stop the session such a start opened. Here the start runs from inside the exit step's
// bridge stop (as its first step closes the vendor slots a failed cloud start left published),
// while the capture is still running.
TEST_F(Bridge, AStartThatBeginsOnceTheProgramEndsIsRefused) {
  capture(true, false);
  cloud_open_error_ = "the cloud is away";
  ASSERT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["openai"]}})"),
            as_json("the cloud is away"));
  std::optional<std::expected<void, std::string>> late;
  bool stopping_seen = false;
  std::shared_ptr<shell::App> app = shell_->handle();
  on_slot_close_ = [&] {
    stopping_seen = app->stopping();
    late = transcript_bridge_start(app, bridge(), *app->try_state<retrieval::RetrievalState>(),
                                   *app->try_state<CaptureSession>(), wire::StartArgs{});
  };
  shell_->stop();
  ASSERT_TRUE(late.has_value()) << "the exit step closed no vendor slot";
  EXPECT_TRUE(stopping_seen);
  ASSERT_FALSE(*late) << "a start during the exit step opened a session";
  EXPECT_EQ(late->error(), "the program is shutting down");
  EXPECT_FALSE(lock_or_stop(bridge().active)->has_value());
  app.reset();
}

TEST_F(Bridge, PauseActiveAndStopFollowTheSessionAndStopJoinsEveryThread) {
  EXPECT_EQ(call("transcript_bridge_pause"), as_json("no active transcript bridge session to pause/resume"));
  EXPECT_EQ(call("transcript_bridge_resume"), as_json("no active transcript bridge session to pause/resume"));
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_levels"), R"({"mic":null,"loopback":null})");
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":false})"), as_json("no active transcript bridge session"));
  capture(true, true);
  const auto before = thread_ids();
  EXPECT_EQ(call("transcript_bridge_start", R"({"keyterms":["  Kubernetes ","", "   "]})"), "null");
  EXPECT_EQ(threads_since(before), 4u) << "two chains, the pump and the inactivity watch";
  EXPECT_EQ(call("transcript_bridge_is_active"), "true");
  EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
  EXPECT_EQ(call("transcript_bridge_pause"), "null");
  EXPECT_EQ(call("transcript_bridge_is_paused"), "true");
  EXPECT_EQ(call("transcript_bridge_resume"), "null");
  EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":"no"})"),
            as_json("invalid args `allowed` for command `transcript_bridge_set_cloud_allowed`: invalid type: string "
                    "\"no\", expected a boolean"));
  EXPECT_TRUE(seen_->last_session->cloud_allowed_.load()) << "a bad argument changes nothing";
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":false})"), "null");
  EXPECT_FALSE(seen_->last_session->cloud_allowed_.load());
  {
    std::lock_guard lock(seen_->m);
    ASSERT_EQ(seen_->local_settings.size(), 1u);
    EXPECT_EQ(seen_->local_settings[0].sources, (std::vector<AudioSource>{AudioSource::Mic, AudioSource::Loopback}));
    EXPECT_EQ(seen_->local_settings[0].key_terms, (std::vector<transcription::KeyTerm>{{"Kubernetes", 1.0f}}));
  }
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  // Every worker polls its stop flag between waits on the session's clock, so the longest wait
  // any of them asked for bounds how long stop takes to join them.
  EXPECT_GT(clock_->longest_wait(), 0ms);
  EXPECT_LE(clock_->longest_wait(), 100ms) << "the workers wake every 100 ms at most";
  // A joined thread may still be listed by the kernel for a moment; one never joined stays.
  EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_stop"), "null") << "stopping an idle bridge is not an error";
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
  // The last session's final, given while it closed, still reaches the front end.
  EXPECT_EQ(events("transcript-event"),
            std::vector<std::string>{
                R"({"kind":"final","source":"mic","text":"and that is all","tMicros":99000000,"spanStartMicros":null,"spanEndMicros":null})"});
}

// When the tiers send their last word (an Error: none is left) or the session's channel closes,
// the session ends as a stop ends it: the front end has the error, every worker is joined, the
// session is closed and its last final still sent, and the bridge no longer reads as running.
TEST_F(Bridge, ASessionWithNoTierLeftEndsAsAStopEndsIt) {
  const std::string exhausted =
      "all transcription tiers exhausted (provider error: Loopback connect failed: refused); last error: "
      "transcription connection error: no transcription providers configured";
  for (const bool with_error : {true, false}) {
    SCOPED_TRACE(with_error ? "an Error" : "the channel closes");
    capture(true, true);
    const auto before = thread_ids();
    const int closed_before = sessions_closed.load();
    const std::size_t told_before = events("transcript-event").size();
    ASSERT_EQ(call("transcript_bridge_start"), "null");
    ASSERT_EQ(call("transcript_bridge_is_active"), "true");
    FedSession* session = seen_->last_session;
    if (with_error) {
      ASSERT_TRUE(session->tx_->send(ev::Error{exhausted}));
    } else {
      session->tx_.reset();
    }
    EXPECT_TRUE(eventually([&] { return call("transcript_bridge_is_active") == "false"; })) << "ended by itself";
    EXPECT_TRUE(eventually([&] { return sessions_closed.load() == closed_before + 1; })) << "closed as a stop closes it";
    EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
    EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
    EXPECT_EQ(call("transcript_bridge_pause"), as_json("no active transcript bridge session to pause/resume"));
    auto told = events("transcript-event");
    told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(told_before));
    if (with_error) {
      ASSERT_EQ(told.size(), 2u);
      // The transcription ended, the capture did not: the error says so.
      EXPECT_EQ(told[0], R"({"kind":"error","message":)" + as_json(exhausted) + R"(,"captureActive":true})");
      EXPECT_EQ(call("capture_session_is_active"), "true");
      EXPECT_NE(told[1].find(R"("text":"and that is all")"), std::string::npos) << told[1];
    } else {
      EXPECT_TRUE(told.empty()) << told.front();
    }
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(call("capture_session_stop"), "null");
  }
}

// Only the session that ended is ended: a report for another session's flag (one the front end
// stopped meanwhile) leaves the running one alone.
TEST_F(Bridge, AnEndReportForAnotherSessionLeavesTheRunningOneAlone) {
  capture(true, false);
  ASSERT_EQ(call("transcript_bridge_start"), "null");
  transcript_bridge_end_session(shell_->app(), bridge(), std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(call("transcript_bridge_is_active"), "true");
  std::shared_ptr<std::atomic<bool>> running;
  {
    auto guard = bridge().active.lock();
    ASSERT_TRUE(guard && **guard);
    running = (**guard)->stop;
  }
  transcript_bridge_end_session(shell_->app(), bridge(), running);
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

TEST_F(Bridge, StatusFiguresFollowTheChainsAndTheClock) {
  capture(false, true);
  const auto before = thread_ids();
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  EXPECT_EQ(threads_since(before), 3u) << "one chain for the loopback only";
  EXPECT_EQ(call("transcript_bridge_stats"),
            R"({"billedSeconds":0.0,"speechSeconds":0.0,"billedRatio":null,"framesProcessed":0,"speechRatio":null,)"
            R"("layer0RejectionRate":null,"droppedAudioFrames":0,"audioCallbackJitterMaxMs":null,"loopbackHealth":"listening"})");
  auto stats = *lock_or_stop(bridge().statistics);
  EXPECT_TRUE(stats->loopback_expected.load());
  stats->mic_speech_us.store(45'000'000);
  EXPECT_TRUE(call("transcript_bridge_stats").ends_with(R"("loopbackHealth":"suspect_silent"})"));
  ASSERT_TRUE(host_->deliver(std::vector<float>(1600, 0.000002f)));
  EXPECT_TRUE(eventually([&] { return call("transcript_bridge_stats").ends_with(R"("loopbackHealth":"ok"})"); }));
  EXPECT_TRUE(eventually([&] { return call("transcript_bridge_levels").starts_with(R"({"mic":null,"loopback":{)"); }));

  clock_->freeze();  // idle time moves only with the jumps below, however slow the machine
  EXPECT_EQ(call("transcript_bridge_mark_activity"), "null");
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "0");
  clock_->jump(5s);
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "5");
  EXPECT_EQ(call("transcript_bridge_mark_activity"), "null");
  clock_->jump(900ms);
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "0");
  clock_->jump(100ms);
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "1") << "a whole second since the mark";
  clock_->thaw();
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  EXPECT_EQ(call("transcript_bridge_mark_activity"), "null");
  EXPECT_TRUE(call("transcript_bridge_stats").ends_with(R"("loopbackHealth":"ok"})")) << "the last figures stay";
}

TEST_F(Bridge, AMicOnlySessionIsNeverSuspectSilent) {
  capture(true, false);
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  lock_or_stop(bridge().statistics)->get()->mic_speech_us.store(3'600'000'000);
  EXPECT_TRUE(call("transcript_bridge_stats").ends_with(R"("loopbackHealth":"listening"})"));
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

TEST_F(Bridge, AFailedLoopbackModelLeavesNoThreadAndNoSession) {
  capture(true, true);
  const auto before = thread_ids();
  fail_voice_load_after_ = 1;  // the microphone's loads, the loopback's fails
  const int closed = sessions_closed.load();
  EXPECT_EQ(call("transcript_bridge_start"), as_json("failed to load the VAD model for loopback: bad graph"));
  // The failed start's own short-lived helpers may take a moment to end on a busy machine; a
  // worker left behind never does.
  EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
  {
    std::lock_guard lock(seen_->m);
    EXPECT_EQ(seen_->local_settings.size(), 1u) << "the session was opened before the loopback's model failed";
  }
  EXPECT_EQ(sessions_closed.load(), closed + 1) << "and the failed start closed it";
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

// A system at its limit of threads, refusing the start's first thread, then its second, and so
// on until it has room for all: each refused start says which thread could not start and the
// system's reason, leaves no thread of its own and no session open, and the bridge idle; once
// there is room the start succeeds. The start runs on the test's own thread here, where the
// refusal is made.
TEST_F(Bridge, AThreadTheSystemRefusesFailsTheStartWithItsReasonAndLeavesNothing) {
  capture(true, true);
  const std::string remedy(support::kThreadRefusedRemedy);
  std::set<std::string> refused_names;
  bool started = false;
  for (int allowed = 0; allowed < 12 && !started; ++allowed) {
    SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
    const auto before = thread_ids();
    const int closed = sessions_closed.load();
    std::size_t opened = 0;
    {
      std::lock_guard lock(seen_->m);
      opened = seen_->local_settings.size();
    }
    std::expected<void, std::string> outcome;
    {
      refused_threads::RefusedThreads limit(allowed);
      outcome = live::transcript_bridge_start(shell_->app().handle(), bridge(),
                                              *shell_->app().state<retrieval::RetrievalState>(),
                                              *shell_->app().try_state<CaptureSession>(), wire::StartArgs{});
    }
    if (outcome) {
      started = true;
      EXPECT_EQ(call("transcript_bridge_is_active"), "true");
      EXPECT_EQ(call("transcript_bridge_stop"), "null");
      EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
      break;
    }
    const std::string& said = outcome.error();
    EXPECT_TRUE(said.starts_with("could not start thread '")) << said;
    EXPECT_TRUE(said.ends_with("': Resource temporarily unavailable" + remedy)) << said;
    if (said.starts_with("could not start thread '")) refused_names.insert(said.substr(24, said.find('\'', 24) - 24));
    EXPECT_EQ(call("transcript_bridge_is_active"), "false");
    EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
    std::lock_guard lock(seen_->m);
    EXPECT_EQ(sessions_closed.load() - closed, static_cast<int>(seen_->local_settings.size() - opened))
        << "a session the failed start opened was left open";
  }
  EXPECT_TRUE(started) << "the start never had room enough";
  for (const char* name : {"dsp-mic", "dsp-loopback", "transcript-pump", "live-inactivity"}) {
    EXPECT_EQ(refused_names.count(name), 1u) << name << " was never refused";
  }
}

TEST_F(Bridge, ASecondStartDuringACloudSessionLeavesItsVendorsAlone) {
  capture(true, false);
  EXPECT_EQ(call("transcript_bridge_start", R"({"keyterms":["ignored"],"cloud":{"sources":["mic"],
            "vendors":["openai","gemini","openai","whisper"],"keyterms":[" pgbouncer "]}})"),
            "null");
  {
    std::lock_guard lock(seen_->m);
    EXPECT_EQ(seen_->plan_lines, (std::vector<std::string>{"openai", "gemini"}));
    EXPECT_EQ(seen_->plan_terms, std::vector<std::string>{"pgbouncer"});
  }
  EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["gemini"]}})"),
            as_json("transcript bridge already active"));
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket",
                 R"({"provider":"openai","socketUrl":"wss://api.example/x","authorization":"Bearer k"})"),
            "null");
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","socketUrl":null,"authorization":"k"})"),
            "null");
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"OpenAI","socketUrl":null})"),
            as_json("no such speech vendor in this session"));
  {
    std::lock_guard lock(seen_->m);
    // Slots 1 and 2 are the running session's; the refused start made none.
    EXPECT_EQ(seen_->provided, (std::vector<std::string>{"openai#1 wss://api.example/x Bearer k", "gemini#2 none none"}));
  }
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  {
    std::lock_guard lock(seen_->m);
    EXPECT_EQ(seen_->closed, (std::vector<std::string>{"openai#1", "gemini#2"})) << "the stop closes its slots";
  }
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"openai","socketUrl":null})"),
            as_json("no cloud transcription is running"));
  EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["x"]}})"), "null");
  {
    std::lock_guard lock(seen_->m);
    EXPECT_EQ(seen_->plan_lines, std::vector<std::string>{"gemini"}) << "no known vendor gives one gemini line";
  }
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

TEST_F(Bridge, AStalledVoiceModelFetchHoldsNoLockTheOtherCommandsNeed) {
  capture(true, false);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  voice_fetch_gate_ = [&, released] {
    entered.set_value();
    released.wait();
  };
  std::thread start([&] { EXPECT_EQ(call("transcript_bridge_start"), "null"); });
  entered.get_future().wait();
  // The fetch stays held until these have answered, so a command waiting on it would never
  // answer; the bound only keeps such a fault from hanging the test run.
  auto answers = std::async(std::launch::async, [&] {
    return std::vector<std::string>{call("transcript_bridge_is_active"), call("transcript_bridge_pause"),
                                    call("transcript_bridge_stats").substr(0, 16)};
  });
  const bool answered = answers.wait_for(60s) == std::future_status::ready;
  release.set_value();
  start.join();
  voice_fetch_gate_ = nullptr;
  ASSERT_TRUE(answered) << "a command waited on the stalled fetch";
  EXPECT_EQ(answers.get(), (std::vector<std::string>{"false", as_json("no active transcript bridge session to pause/resume"),
                                                     R"({"billedSeconds")"}));
  EXPECT_EQ(call("transcript_bridge_is_active"), "true");
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

TEST_F(Bridge, EveryStartPastTheChecksPrintsItsTiming) {
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["x"],"vendors":[]}})"),
            as_json("unknown cloud transcription source x"));
  EXPECT_EQ(call("transcript_bridge_start"), as_json("no active capture source to transcribe"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  support::set_diagnostics_override(std::nullopt);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n') >= 1, true);
  const auto at = err.find("[TB-19] ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("[TB-19] ", at + 1), std::string::npos) << "a start refused before the checks prints none";
}

TEST_F(Bridge, ASessionWithoutTheEmbedderSaysSoOnceAsTheModelsFailedEntry) {
  // No embedder model on this computer: the session runs, and the front end hears it once.
  capture(true, false);
  auto embedder_failures = [&] {
    int n = 0;
    for (const auto& p : events("models:progress")) {
      n += p.find(R"("id":"embedder")") != std::string::npos && p.find(R"("status":"failed")") != std::string::npos;
    }
    return n;
  };
  for (int session = 1; session <= 2; ++session) {
    EXPECT_EQ(call("transcript_bridge_start"), "null");
    // The failed fetch is told from the download's own thread, maybe just after the start answers.
    EXPECT_TRUE(eventually([&] { return embedder_failures() >= session; }));
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(embedder_failures(), session) << "one report per session";
  }
}

// A model whose files are here but refused when loaded is told as a failed download is: its
// entry fails with the cause "unusable" and its plain text, for the embedder at the start and
// for a voice model that came during the session.
TEST_F(Bridge, AModelThatCameButDoesNotLoadSaysWhy) {
  auto text = [](const json::Value& v, std::string_view key) {
    auto t = json::get_string(v, key);
    return t ? std::string(*t) : std::string();
  };
  auto failed_with = [&](const std::string& id) -> std::optional<json::Value> {
    for (const auto& p : events("models:progress")) {
      auto v = json::parse(p);
      if (v && text(*v, "id") == id && text(*v, "status") == "failed") return *v;
    }
    return std::nullopt;
  };
  const std::string unusable(egress::failure_text(egress::FailureCause::unusable));
  // The embedder's development files, as a broken copy of them.
  const std::filesystem::path embedder = dir_ / "no-dev-models" / "packages" / "adapters-embeddings" / "models" / "all-MiniLM-L6-v2";
  std::filesystem::create_directories(embedder);
  std::filesystem::create_directories(dir_ / "no-dev-models" / "a" / "b" / "c");  // the base the lookup climbs from
  std::ofstream(embedder / "model_int8.onnx") << "not a graph";
  std::ofstream(embedder / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  capture(true, false);
  voice_downloading_ = true;
  fail_voice_load_after_ = 0;
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  // The load runs on its own thread, not the start's: told from there, maybe just after the
  // start answers.
  ASSERT_TRUE(eventually([&] { return failed_with("embedder").has_value(); })) << "the refused load is told";
  auto refused = failed_with("embedder");
  EXPECT_EQ(text(*refused, "cause"), "unusable");
  EXPECT_EQ(text(*refused, "message"), unusable);

  // The chain, as it conditions audio, looks for its detector about once a second: the model
  // has come, and does not load.
  voice_arrived_ = true;
  const std::vector<float> hush(1600, 0.000002f);
  ASSERT_TRUE(eventually([&] { return host_->deliver(hush) && failed_with("voice_activity").has_value(); }, 10s));
  auto voice = failed_with("voice_activity");
  EXPECT_EQ(text(*voice, "cause"), "unusable");
  EXPECT_EQ(text(*voice, "message"), unusable);
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

// The voice model's file is marked unusable only when the runtime refused it: a load that could not
// have its memory is that start's error, and the file is left as it is.
TEST_F(Bridge, OnlyTheRuntimesRefusalMarksTheVoiceModelUnusable) {
  auto voice_failed = [&] {
    for (const auto& p : events("models:progress")) {
      if (p.find(R"("id":"voice_activity")") != std::string::npos && p.find(R"("status":"failed")") != std::string::npos) return true;
    }
    return false;
  };
  capture(true, false);
  {
    std::lock_guard lock(seen_->m);
    seen_->throws_at = "voice_load_memory";
  }
  EXPECT_EQ(call("transcript_bridge_start"), as_json("failed to load the VAD model for mic: std::bad_alloc"));
  EXPECT_FALSE(voice_failed()) << "out of memory says nothing of the file";
  {
    std::lock_guard lock(seen_->m);
    seen_->throws_at = "voice_load";
  }
  EXPECT_EQ(call("transcript_bridge_start"), as_json("failed to load the VAD model for mic: voice graph broken"));
  EXPECT_TRUE(voice_failed()) << "the runtime's refusal is the file's";
  {
    std::lock_guard lock(seen_->m);
    seen_->throws_at.clear();
  }
}

// The on-device recognizer's files are asked for by a session that opens it: an on-device start,
// or a cloud plan that leaves a captured source to the device; a start without them answers at
// once with their text and opens nothing.
TEST_F(Bridge, AStartThatOpensTheDeviceRecognizerAsksForItsFilesFirst) {
  local_model_missing_ = true;
  capture(true, false);
  EXPECT_EQ(call("transcript_bridge_start"), as_json("failed to open local transcription session: still on its way"));
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["gemini"]}})"), "null")
      << "the cloud takes the only source";
  EXPECT_EQ(local_model_asks_.load(), 1);
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  EXPECT_EQ(call("capture_session_stop"), "null");

  capture(true, true);
  EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["gemini"]}})"),
            as_json("failed to open local transcription session: still on its way"))
      << "the loopback is left to the device";
  EXPECT_EQ(local_model_asks_.load(), 2);
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  local_model_missing_ = false;
  EXPECT_EQ(call("transcript_bridge_start"), "null");
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

// The program's on-device tier never downloads on its own: opened without its files (as a cloud
// session failing over to the device may open it) it answers at once, and asks no host.
TEST(ProgramBridgeEnvironment, TheDeviceTierOpenedWithoutItsFilesAnswersAtOnce) {
  char tmpl[] = "/tmp/velmorrith-tier-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto tier = program_bridge_environment().local_tier(nullptr, dir, false);
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->tier(), transcription::TierKind::Local);
  auto opened = tier->start(transcription::SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), transcription::TranscriptionError::model_load(std::string(models::kSpeechModelNotHere)));
  EXPECT_FALSE(std::filesystem::exists(transcription::speech_model::model_dir(dir))) << "nothing was fetched";
  std::filesystem::remove_all(dir);
}

// The speech model's files here match their pins (a build pinned to these very bytes), and the
// recognizer's library itself refuses them when the prewarm opens them: only that refusal marks
// the model "unusable", so the start's "download it again" is what speech_model_download does:
// it removes the files here and fetches every one again.
class RefusedSpeechModel : public Bridge {
 protected:
  static inline const std::string kBytes = std::string(4096, 'w');
  void SetUp() override {
    transcription::speech_model::ModelSource source = transcription::speech_model::default_source();
    const std::string pin = egress::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(kBytes.data()), kBytes.size()));
    for (auto& f : source.files) {
      f.sha256 = pin;
      f.size = kBytes.size();
    }
    source.origins = {"https://127.0.0.1:9"};  // refused at once
    source.upstream_base.clear();
    speech_source_ = source;
    Bridge::SetUp();
  }
};

TEST_F(RefusedSpeechModel, TheLibrarysOwnRefusalMarksItUnusableAndItsDownloadMendsIt) {
  const std::filesystem::path dir = dir_ / "data" / "models" / "transcription-local" /
                                    std::string(transcription::speech_model::kModelDirName);
  std::filesystem::create_directories(dir);
  for (const auto& f : speech_source_->files) std::ofstream(dir / f.name, std::ios::binary) << kBytes;
  EXPECT_EQ(call("speech_model_state").find(R"("status":"ready")") != std::string::npos, true) << "here, not yet tried";
  EXPECT_EQ(call("transcript_bridge_prewarm"), as_json(std::string(transcription::kSpeechModelUnusable)));
  const std::string unusable(egress::failure_text(egress::FailureCause::unusable));
  EXPECT_EQ(call("speech_model_state"),
            R"({"status":"failed","sizeBytes":190180941,"doneBytes":0,"cause":"unusable","message":)" + as_json(unusable) +
                "}");
  ASSERT_FALSE(events("speech-model:progress").empty());
  EXPECT_NE(events("speech-model:progress").back().find(R"("cause":"unusable")"), std::string::npos);
  // The download fetches the files again whole, not keeping them because they are here.
  EXPECT_EQ(call("speech_model_download"), "null");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / speech_source_->files[0].name); }, 10s))
      << "the refused files were kept";
}

class CloudBridge : public Bridge {
 protected:
  void SetUp() override {
    real_slots_ = true;
    Bridge::SetUp();
  }
};

TEST_F(CloudBridge, ACredentialHandedOverWhileTheStartWaitsServesIt) {
  capture(true, false);
  std::string answer;
  std::thread start([&] { answer = call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["openai"]}})"); });
  ASSERT_TRUE(shell_->wait_event("transcript-cloud-token-request-event", 5s));
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"openai","socketUrl":null,"authorization":"x"})"),
            "null");
  start.join();
  EXPECT_EQ(answer, as_json("no speech-to-text credential is available"));
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");

  std::thread again([&] { answer = call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["openai"]}})"); });
  ASSERT_TRUE(eventually([&] { return events("transcript-cloud-token-request-event").size() == 2; }));
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket",
                 R"({"provider":"openai","socketUrl":"wss://api.openai.com/v1/realtime","authorization":"Bearer k"})"),
            "null");
  again.join();
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(call("transcript_bridge_is_active"), "true");
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

TEST_F(CloudBridge, StopEndsAWaitForTheCredentialAtOnce) {
  capture(true, false);
  std::string answer;
  std::thread start([&] { answer = call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["openai"]}})"); });
  ASSERT_TRUE(shell_->wait_event("transcript-cloud-token-request-event", 5s));
  // The credential's own timeout is 10 s; the stop must not wait for it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  start.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(answer, as_json("the live session stopped before a speech-to-text credential arrived"));
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

// A capture whose token expired (the watcher stops it 30 s after `exp`) ends the transcription
// reading its streams: the bridge does not read as running on a stopped capture, and the front
// end's next renewal answers that no capture runs.
class ExpiringBridge : public Bridge {
 protected:
  void SetUp() override {
    capture_clock_ = step_;
    Bridge::SetUp();
  }
  std::shared_ptr<audio_capture::testing::StepClock> step_ = std::make_shared<audio_capture::testing::StepClock>();
};

TEST_F(ExpiringBridge, ACaptureEndedByItsTokensExpiryEndsTheTranscription) {
  capture(true, true);  // the token expires in 60 s
  const auto before = thread_ids();
  ASSERT_EQ(call("transcript_bridge_start"), "null");
  // The expiry watcher is the one sleeper on the capture clock.
  ASSERT_TRUE(step_->tick(60s + 30s));
  EXPECT_EQ(call("transcript_bridge_is_active"), "true") << "not later than exp + 30 s: capture goes on";
  step_->advance(1s);
  EXPECT_TRUE(eventually([&] { return call("capture_session_is_active") == "false"; }));
  EXPECT_TRUE(eventually([&] { return call("transcript_bridge_is_active") == "false"; }));
  EXPECT_TRUE(eventually([&] { return threads_since(before) == 0; }, 3s)) << threads_since(before) << " threads left";
  const auto exp = step_->unix_ms() + 60'000;
  json::Object o{{"token", json::Value(signer_.token(claims_text(true, true, std::to_string(exp))))}};
  auto renewed = shell_->call("main", "capture_session_renew", json::Value(std::move(o)));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->reply.body, as_json("no active capture session to renew"));
}

TEST(KeyTerms, CleaningTrimsCutsAndCountsOnlyKeptTerms) {
  std::vector<std::string> in{" padded\t", "", "   ", std::string(70, 'k'), "\xC3\xA9" + std::string(64, 'e')};
  auto out = clean_key_terms(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "padded");
  EXPECT_EQ(out[1], std::string(60, 'k'));
  EXPECT_EQ(out[2], "\xC3\xA9" + std::string(59, 'e')) << "characters, not bytes";

  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) {
    many.push_back(" ");
    many.push_back("t" + std::to_string(i));
  }
  out = clean_key_terms(many);
  ASSERT_EQ(out.size(), 100u) << "blank terms do not count toward the 100";
  EXPECT_EQ(out.back(), "t99");
}

}  // namespace
}  // namespace velmorrith::desktop::live
