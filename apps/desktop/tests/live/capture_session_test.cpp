// The capture session through the command layer, on the scripted audio host and a manual
// clock: which sources a token opens, renewals, the expiry watcher, stop, the microphone
// commands, the key override, and that every thread it starts is joined.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "live/capture_session.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/eventually.hpp"
#include "support/json_quote.hpp"
#include "support/no_more_threads.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"
#include "windows/tray.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace audio = velmorrith::platform::audio;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::live;
using namespace std::chrono_literals;
using audio::DeviceKind;
using audio::testing::ScriptedHost;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::StepClock;
using velmorrith::audio_capture::testing::TestSigner;
using velmorrith::audio_capture::testing::thread_count;

namespace {

// Token expiries in the tests are written as offsets from this in milliseconds, so kStartMs +
// 60'000 is one minute ahead.
constexpr std::int64_t kStartMs = 1'700'000'000'000;  // the manual clock's start

// What the hooks saw, shared between the fixture and the copies of the hooks held by the program.
// The counters are atomic because a hook may run on a thread of the program's own while the test
// reads them.
struct Calls {
  std::atomic<int> pins{0}, unpins{0}, rechecks{0};
  // When set, the pin hook fails with this text. It is a plain field, so set it before the start
  // that should meet it.
  std::optional<std::string> pin_error;
};

using velmorrith::desktop::testing_json::as_json;
using velmorrith::desktop::testing_wait::eventually;

// Runs the real command layer over a scripted audio host and a stepped clock. A test signs a
// token, passes it through call, and then looks at the reply, the session, the host's streams and
// the hook counters. Every test gets its own key, folder and shell.
class CaptureCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer_.public_hex().c_str(), 1);
    host_->set_default_input(audio::Device{DeviceKind::input, "mic-1", "Desk Mic"});
    host_->set_format("mic-1", {44100, 1, std::nullopt});
    host_->set_default_output(audio::Device{DeviceKind::output, "out-1", "Speakers"});
    // mkdtemp writes the name it chose into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmorrith-capture-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Counted before the shell exists, so that TearDown can tell whether the shell and its
    // captures left a thread behind.
    threads_before_ = thread_count();
    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    app::SetupOptions opts{dir_ / "data", true, {}};
    CaptureHooks hooks;
    // The hooks capture the shared pointer and not the fixture, so the counters live as long as
    // any copy of a hook does.
    auto calls = calls_;
    hooks.pin_session_folders = [calls](retrieval::RetrievalState&) -> std::expected<void, std::string> {
      ++calls->pins;
      // The attempt is counted before the failure is returned, so pins counts failed pins as well.
      if (calls->pin_error) return std::unexpected(*calls->pin_error);
      return {};
    };
    hooks.unpin_session_folders = [calls](retrieval::RetrievalState&) -> std::expected<void, std::string> {
      ++calls->unpins;
      return {};
    };
    hooks.recheck_window = [calls](shell::App&) { ++calls->rechecks; };
    // A fixed answer keeps the permission in mic_diagnosis the same on every machine.
    hooks.microphone_consent_probe = [] { return wire::PermissionState::granted; };
    opts.capture = CaptureEnvironment{host_, clock_, velmorrith::support::system_clock(), hooks};
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    // The program's run-event handler: the shell's end runs the program's exit step, so a
    // capture a test leaves running is stopped before the fixture goes.
    shell_ = std::make_unique<shell::TestShell>(
        std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())),
        &windows::handle_run_event);
  }
  void TearDown() override {
    // The shell goes first: its end stops a capture still running and its threads. Only then can
    // the folder be removed and the threads be counted.
    shell_.reset();
    std::filesystem::remove_all(dir_);
    ::unsetenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX");
    // A thread that has finished can stay in the system's count for a moment, hence the wait.
    // Fewer threads than before is accepted too.
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 2s))
        << thread_count() << " threads, " << threads_before_ << " before";
  }

  // Gives the reply's JSON text, so a success without a value is "null" and an error message comes
  // in quotes, as as_json writes it. It also checks that the reply was there before the call
  // returned, which lets a test look at the session's state right afterwards.
  std::string call(const std::string& command, std::optional<std::string> token = std::nullopt) {
    json::Object args;
    if (token) args.push_back({"token", json::Value(*token)});
    auto a = shell_->call("main", command, json::Value(std::move(args)));
    EXPECT_TRUE(a.has_value()) << command;
    // EXPECT_TRUE does not end the function, so this return keeps the empty result from being
    // dereferenced below.
    if (!a) return "<no reply>";
    EXPECT_TRUE(a->replied_before_return) << command;
    return a->reply.body;
  }
  // exp is in milliseconds since the epoch. The signature matches the public key that SetUp put in
  // the environment.
  std::string token(bool mic, bool loopback, std::int64_t exp) const {
    return signer_.token(claims_text(mic, loopback, std::to_string(exp)));
  }
  // The session belongs to the shell, so the reference is valid only while shell_ is. There is no
  // check that the state was found.
  CaptureSession& session() { return *shell_->app().try_state<CaptureSession>(); }

  TestSigner signer_;
  std::shared_ptr<ScriptedHost> host_ = ScriptedHost::make();
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::filesystem::path dir_;
  int threads_before_ = 0;
  std::unique_ptr<shell::TestShell> shell_;
};

TEST_F(CaptureCommands, StartOpensOnlyTheClaimedSources) {
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  EXPECT_EQ(call("capture_session_is_active"), "true");
  // The start replies before the microphone's stream is necessarily open, because a worker opens
  // it; so the stream is waited for.
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 1; }));
  // Without the loopback claim the output device is not even looked up, let alone opened.
  EXPECT_EQ(host_->default_lookups(DeviceKind::output), 0);
  EXPECT_EQ(host_->opened().at(0).device_id, "mic-1");
  EXPECT_EQ(calls_->pins.load(), 1);
  EXPECT_TRUE(eventually([&] { return calls_->rechecks.load() == 1; }));
  EXPECT_EQ(session().expires_at_ms(), kStartMs + 60'000);
  // The token is valid and allows more sources, yet a running session is not widened or replaced
  // by a second start.
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 60'000)), as_json("capture session already active"));
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("capture_session_is_active"), "false");
  // Checked without a wait: the stop does not reply until the stream is closed.
  EXPECT_EQ(host_->live_inputs(), 0);
  // Both sources.
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 60'000)), "null");
  // The loopback accounts for the second input stream and for the one output stream.
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 2 && host_->live_outputs() == 1; }));
}

TEST_F(CaptureCommands, ATokenAllowingNoSourceStillOpensASession) {
  EXPECT_EQ(call("capture_session_start", token(false, false, kStartMs)), "null");  // exp == now passes
  EXPECT_EQ(call("capture_session_is_active"), "true");
  EXPECT_EQ(call("capture_session_mic_name"), "null");
  EXPECT_EQ(call("restart_mic_capture"), as_json("No microphone is being captured right now."));
  // The counts cannot be negative, so a sum of zero means neither device was looked up.
  EXPECT_EQ(host_->default_lookups(DeviceKind::input) + host_->default_lookups(DeviceKind::output), 0);
}

// A system at its limit of threads: a capture that nobody would end at its token's expiry does
// not start, and says why; the program goes on (the death test's child then ends on its own).
TEST_F(CaptureCommands, AWatcherTheSystemRefusesLeavesNoCaptureAndSaysWhy) {
  // In this style the child process runs the test binary afresh up to the statement below, instead
  // of going on from a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The token allows no source, so there are no workers and the expiry watcher is the first thread
  // the start asks for. The child leaves through _Exit, which skips TearDown, so what it must show
  // is its output and its exit code. The output is flushed before that.
  EXPECT_EXIT(
      {
        velmorrith::desktop::testing_threads::refuse_new_threads();
        auto started = session().start(token(false, false, kStartMs + 60'000), shell_->app().handle());
        std::fprintf(stderr, "%s; %s\n", started ? "started" : started.error().c_str(),
                     session().is_active() ? "capturing" : "not capturing");
        // A stop's new look at the reading window cannot start either: told, and the stop ends.
        live::capture_session_stop(shell_->app().handle(), session(),
                                   *shell_->app().state<velmorrith::desktop::retrieval::RetrievalState>());
        std::fputs("stopped\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "could not start thread 'capture-expiry': Resource temporarily unavailable.*; not capturing\n"
      "the reading window was not looked at again: could not start thread 'ocr-recheck': .*\nstopped");
}

// A system at its limit of threads, refusing the microphone's worker, the loopback's once the
// microphone's runs, or the expiry watcher once both run: the start's reply says which could not
// start and the system's reason, no capture is left running (the streams that started are
// stopped, their workers joined: the fixture counts the threads), and with room again the same
// start succeeds.
TEST_F(CaptureCommands, AThreadTheSystemRefusesFailsTheStartWithItsReasonAndLeavesNoCapture) {
  const std::string remedy(velmorrith::support::kThreadRefusedRemedy);
  const std::string refused = "': Resource temporarily unavailable" + remedy;
  // allowed is the number of threads that may still start before the system refuses. The workers
  // start in the order microphone, loopback, watcher: 0 refuses the microphone's worker, 1 the
  // loopback's, and 2 the watcher when both workers already run.
  const struct {
    bool loopback;
    int allowed;
    std::string reply;
  } cases[] = {
      {false, 0, "could not start the Mic capture worker: could not start thread 'capture-mic" + refused},
      {true, 1, "could not start the Loopback capture worker: could not start thread 'capture-loopback" + refused},
      {true, 2, "could not start thread 'capture-expiry" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string reply;
    {
      // The limit ends with this block, so the checks that follow, and the next start, are not
      // held back by it.
      velmorrith::refused_threads::RefusedThreads limit(c.allowed);
      reply = call("capture_session_start", token(true, c.loopback, kStartMs + 60'000));
    }
    EXPECT_EQ(reply, as_json(c.reply));
    EXPECT_EQ(call("capture_session_is_active"), "false");
    // Not waited for: by the time the error is returned, the streams that had started must already
    // be closed.
    EXPECT_EQ(host_->live_inputs(), 0);
    EXPECT_EQ(host_->live_outputs(), 0);
    // The session folders are pinned only after every thread has started, so a failed start has no
    // pin to take back.
    EXPECT_EQ(calls_->pins.load(), 0);
  }
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 60'000)), "null");
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 2; }));
  EXPECT_EQ(call("capture_session_stop"), "null");
}

TEST_F(CaptureCommands, BadTokensAndArgumentsChangeNothing) {
  // One millisecond past the expiry is refused at the start. The 30 seconds of grace apply only to
  // a capture already running.
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs - 1)),
            as_json("invalid capture token: capture token has expired"));
  EXPECT_EQ(call("capture_session_start", "a.b.c"), as_json("invalid capture token: malformed capture token"));
  std::string t = token(true, true, kStartMs + 1000);
  // Picks a letter that differs from the one there, so the token really changes whatever the
  // signer produced.
  t[5] = t[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(call("capture_session_start", t), as_json("invalid capture token: capture token signature verification failed"));
  // Calls the shell directly because the fixture's call can only send a token as a string. A
  // number fails when the arguments are read, before the session is asked.
  auto a = shell_->call("main", "capture_session_start", json::Value(json::Object{{"token", json::Value(5)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reply.kind, shell::Reply::Kind::error);
  EXPECT_NE(a->reply.body.find("invalid args `token` for command `capture_session_start`"), std::string::npos)
      << a->reply.body;
  EXPECT_EQ(call("capture_session_is_active"), "false");
  EXPECT_EQ(calls_->pins.load(), 0);
  // An empty override is used as it stands.
  ::setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", "", 1);
  // The variable was changed with the program already running, and the change takes effect: the
  // key is read at each start, not once at launch. An empty value is an error and does not fall
  // back to another key.
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 1000)),
            as_json("invalid capture token: invalid public key"));
  EXPECT_EQ(call("capture_session_is_active"), "false");
}

TEST_F(CaptureCommands, Renewals) {
  // The token itself is good; a renewal extends a session but does not begin one.
  EXPECT_EQ(call("capture_session_renew", token(true, true, kStartMs + 1000)),
            as_json("no active capture session to renew"));
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 1; }));
  // More sources: succeeds, opens nothing.
  EXPECT_EQ(call("capture_session_renew", token(true, true, kStartMs + 90'000)), "null");
  EXPECT_EQ(session().expires_at_ms(), kStartMs + 90'000);
  EXPECT_EQ(host_->default_lookups(DeviceKind::output), 0);
  // A dropped source: fails and keeps the expiry.
  EXPECT_EQ(call("capture_session_renew", token(false, true, kStartMs + 120'000)),
            as_json("renewed token no longer authorizes mic capture"));
  // A refused renewal changes nothing: the expiry is still the 90 seconds set by the last one that
  // succeeded.
  EXPECT_EQ(session().expires_at_ms(), kStartMs + 90'000);
  ::setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", "", 1);
  // The key is read again for renewals too, so a bad override refuses a token that would otherwise
  // pass.
  EXPECT_EQ(call("capture_session_renew", token(true, true, kStartMs + 120'000)),
            as_json("invalid capture token: invalid public key"));
  ::setenv("VELMORRITH_CAPTURE_TOKEN_PUBLIC_KEY_HEX", signer_.public_hex().c_str(), 1);
  // An earlier expiry moves it back.
  EXPECT_EQ(call("capture_session_renew", token(true, false, kStartMs + 10'000)), "null");
  EXPECT_EQ(session().expires_at_ms(), kStartMs + 10'000);
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 60'000)), "null");
  // The expiry is the same as before, so the lost loopback claim is the only reason left to
  // refuse.
  EXPECT_EQ(call("capture_session_renew", token(true, false, kStartMs + 60'000)),
            as_json("renewed token no longer authorizes loopback capture"));
}

TEST_F(CaptureCommands, TheWatcherEndsCaptureThirtyToThirtyOneSecondsAfterExpiry) {
  // The token expires at the clock's present time, so each second ticked below is a second past
  // the expiry.
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs)), "null");
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 2; }));
  for (int s = 1; s <= 30; ++s) {
    ASSERT_TRUE(clock_->tick(1s)) << s;
    // Still active at exactly 30 seconds past the expiry: the capture ends only when the grace has
    // been exceeded.
    ASSERT_EQ(call("capture_session_is_active"), "true") << s;
  }
  // Turns the diagnostics on before the deciding second passes, so that the watcher's message is
  // written and falls inside the captured output.
  velmorrith::support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  // The 31st second, the first moment at which the time exceeds the expiry plus 30 seconds.
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return call("capture_session_is_active") == "false"; }));
  EXPECT_TRUE(eventually([&] { return host_->live_inputs() == 0; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Takes the override away again, so that it does not carry over into other tests of this
  // process.
  velmorrith::support::set_diagnostics_override(std::nullopt);
  EXPECT_NE(err.find("[CS-01]\n"), std::string::npos) << err;
  EXPECT_EQ(host_->live_outputs(), 0);
  EXPECT_EQ(calls_->unpins.load(), 0);  // the watcher leaves the pins to the front end's stop
  // A renewed session does not end at the first token's expiry.
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 40'000)), "null");
  EXPECT_EQ(call("capture_session_renew", token(true, false, kStartMs + 100'000)), "null");
  // The clock stands at 31 seconds here, and 40 more make 71. The first token would have ended the
  // capture after 40 + 30 = 70 seconds, while the renewed one lasts until 100 + 30 = 130.
  for (int s = 1; s <= 40; ++s) ASSERT_TRUE(clock_->tick(1s)) << s;
  EXPECT_EQ(call("capture_session_is_active"), "true");
}

TEST_F(CaptureCommands, AnExpiryAtTheEndOfTimeNeverEndsCapture) {
  // exp + grace would overflow a signed 64-bit sum.
  EXPECT_EQ(call("capture_session_start", token(true, false, INT64_MAX - 5)), "null");
  // A wrapped sum would be a large negative time, long past, so the watcher would end the capture
  // at one of its first looks. Three ticks give it that chance.
  for (int s = 1; s <= 3; ++s) ASSERT_TRUE(clock_->tick(1s)) << s;
  EXPECT_EQ(call("capture_session_is_active"), "true");
}

// The computer's clock set before 1970: a start or a renewal fails with the cause, and a capture
// under way when the clock goes back ends as for an expired token; the program goes on.
TEST_F(CaptureCommands, AClockBeforeTheUnixEpochFailsTheCallAndEndsCapture) {
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  // Kept so that the clock can be put right again between the two halves of the test.
  const auto back_then = clock_->now();
  clock_->inner().set_wall(before_1970);
  // The token is good, so the error must name the clock and not call the token expired or invalid.
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)),
            as_json("system clock is before the Unix epoch"));
  EXPECT_EQ(call("capture_session_is_active"), "false");
  clock_->inner().set_wall(back_then);
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  clock_->inner().set_wall(before_1970);
  // The refused renewal does not itself end the capture; that is left to the watcher.
  EXPECT_EQ(call("capture_session_renew", token(true, false, kStartMs + 60'000)),
            as_json("system clock is before the Unix epoch"));
  ASSERT_TRUE(clock_->wait_sleeps(clock_->sleeps()));  // the watcher is asleep
  // Setting the wall time does not wake the watcher, but a second passing does. It then finds a
  // time it cannot use and ends the capture at this look, without 30 seconds of grace.
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return call("capture_session_is_active") == "false"; }));
  EXPECT_TRUE(eventually([&] { return host_->live_inputs() == 0; }));
}

TEST_F(CaptureCommands, StopWithoutASessionStillUnpins) {
  EXPECT_EQ(call("capture_session_stop"), "null");
  // The unpin is done before the stop replies, so it is checked at once. The new look at the
  // reading window runs on a thread of its own and has to be waited for.
  EXPECT_EQ(calls_->unpins.load(), 1);
  EXPECT_TRUE(eventually([&] { return calls_->rechecks.load() == 1; }));
  EXPECT_EQ(call("capture_session_is_active"), "false");
}

TEST_F(CaptureCommands, AFailedPinLeavesCaptureStanding) {
  calls_->pin_error = "local index lock poisoned";
  velmorrith::support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  // The start still replies with success: a failed pin is reported in the diagnostics and is no
  // reason to refuse or end the capture.
  EXPECT_EQ(call("capture_session_start", token(false, false, kStartMs + 1000)), "null");
  const std::string err = ::testing::internal::GetCapturedStderr();
  velmorrith::support::set_diagnostics_override(std::nullopt);
  EXPECT_NE(err.find("[CS-02] local index lock poisoned\n"), std::string::npos) << err;
  EXPECT_EQ(call("capture_session_is_active"), "true");
}

TEST_F(CaptureCommands, MicrophoneCommands) {
  // The sample rate is null although the host has a format for this device: it is filled in only
  // once a stream is open, as the second diagnosis shows.
  EXPECT_EQ(call("mic_diagnosis"),
            R"({"permission":"granted","inputDevices":1,"defaultInput":{"name":"Desk Mic","volume":null,"muted":null,"virtual":null,"sampleRate":null},"failure":"none","restartFailures":0})");
  EXPECT_EQ(call("audio_default_input_name"), as_json("Desk Mic"));
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  // The name comes from the stream the worker opens, so it can be null for a moment after the
  // start.
  ASSERT_TRUE(eventually([&] { return call("capture_session_mic_name") == as_json("Desk Mic"); }));
  const std::string open_diagnosis =
      R"({"permission":"granted","inputDevices":1,"defaultInput":{"name":"Desk Mic","volume":null,"muted":null,"virtual":null,"sampleRate":44100},"failure":"none","restartFailures":0})";
  EXPECT_TRUE(eventually([&] { return call("mic_diagnosis") == open_diagnosis; })) << call("mic_diagnosis");
  // The stream fails while the session stays up. The diagnosis reports the failure at once, and
  // restart_mic_capture can then open the microphone again within the same session.
  host_->fail_stream({audio::StreamErrorKind::device_not_available, "gone"});
  EXPECT_NE(call("mic_diagnosis").find(R"("failure":"disconnected")"), std::string::npos);
  EXPECT_EQ(call("restart_mic_capture"), "null");
  // opened lists all streams opened so far, so the second entry is the one made by the restart.
  ASSERT_TRUE(eventually([&] { return host_->opened().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return call("mic_diagnosis").find(R"("failure":"none")") != std::string::npos; }));
  // A device whose name is blank.
  EXPECT_EQ(call("capture_session_stop"), "null");
  host_->set_default_input(audio::Device{DeviceKind::input, "mic-2", "   "});
  // The number of inputs is now unknown, which the diagnosis must give as null and not as 0.
  host_->set_input_count(std::nullopt);
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 1; }));
  // A stream is open, but a name of spaces counts as no name, and the diagnosis then drops the
  // whole default input, sample rate included.
  EXPECT_EQ(call("capture_session_mic_name"), "null");
  EXPECT_EQ(call("audio_default_input_name"), "null");
  EXPECT_EQ(call("mic_diagnosis"),
            R"({"permission":"granted","inputDevices":null,"defaultInput":null,"failure":"none","restartFailures":0})");
}

TEST_F(CaptureCommands, StopJoinsEveryThreadItStarted) {
  // Taken with the shell running and no session, so the checks below can ask for exactly this
  // number and not just for no more.
  const int before = thread_count();
  EXPECT_EQ(call("capture_session_start", token(true, true, kStartMs + 60'000)), "null");
  ASSERT_TRUE(eventually([&] { return host_->live_inputs() == 2; }));
  EXPECT_GE(thread_count(), before + 3);  // two capture workers and the watcher
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }, 2s)) << thread_count() << " vs " << before;
  // The tray's "End session" stops the streams directly; the next start replaces its watcher.
  EXPECT_EQ(call("capture_session_start", token(true, false, kStartMs + 60'000)), "null");
  // This closes the streams without the work of the stop command, so the watcher may still be
  // there. The next start has to deal with it; a watcher left over would keep the last count above
  // before.
  session().stop_streams();
  EXPECT_EQ(call("capture_session_is_active"), "false");
  EXPECT_EQ(call("capture_session_start", token(false, false, kStartMs + 60'000)), "null");
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }, 2s)) << thread_count() << " vs " << before;
}

}  // namespace
