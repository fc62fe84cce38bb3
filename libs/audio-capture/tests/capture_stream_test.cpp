// Capture streams on the scripted host, with time moved one worker pass (100 ms) at a time:
// refusals, opening and its errors, the retry backoff, unplugging, default-device changes,
// restarts, the keep-alive and the data callback.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "velmorrith/audio-capture/capture_stream.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"

// Allocations made by this thread while counting is on. The replacement pair is malloc/free on
// both sides, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both are per thread, so what the capture worker allocates meanwhile does not reach the count
// read by the test.
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
}  // namespace
// The library's default operator new[] calls this function, so array allocations are counted as
// well.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which would look like a failure here, so a request for no bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too: both must hand the pointer to free, because it came from
// malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velmorrith::audio_capture;
using namespace std::chrono_literals;
namespace audio = velmorrith::platform::audio;
using audio::DeviceKind;
using audio::StreamErrorKind;
using audio::testing::ScriptedHost;
using velmorrith::audio_capture::testing::StepClock;

RawClaims claims(bool mic, bool loopback) {
  RawClaims c;
  c.capture = {mic, loopback};
  c.exp = 1;
  return c;
}

// One scripted host and one manual clock, shared with the stream through ctx. A test scripts the
// host, starts a stream, then moves time with ticks; the worker is asleep again whenever start or
// a successful tick returns, so the state read next is settled.
struct Rig {
  std::shared_ptr<ScriptedHost> host = ScriptedHost::make();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  CaptureContext ctx{host, clock};

  // Both sources are authorized here, so tests of refused claims call start_capture themselves.
  // The checks are EXPECT because ASSERT returns without a value and does not compile in a
  // function that returns a stream.
  CaptureStream start(AudioSource s) {
    auto r = start_capture(ctx, s, 4800, claims(true, true));
    EXPECT_TRUE(r.has_value());
    // For a second stream on the same rig the sleep count is already met, and the wait then rests
    // only on some thread being asleep. An earlier stream must therefore be stopped first, or its
    // worker would satisfy the wait.
    EXPECT_TRUE(clock->wait_sleeps(1));  // opened and the first pass done
    return std::move(*r);
  }
  // n passes of 100 ms.
  void ticks(int n) {
    // A failing ASSERT leaves only this helper, so the remaining passes are skipped but the
    // calling test goes on to its own checks.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clock->tick());
  }
};

audio::Device mic_device(std::string id = "mic-1", std::string name = "Desk Mic") {
  return {DeviceKind::input, std::move(id), std::move(name)};
}
audio::Device speakers(std::string id = "out-1", std::string name = "Speakers") {
  return {DeviceKind::output, std::move(id), std::move(name)};
}

// The member pointer picks which step of the host fails and with what text; the other fields keep
// their defaults, so one call scripts one failure.
ScriptedHost::Failures failing(std::optional<std::string> ScriptedHost::Failures::*which, std::string text) {
  ScriptedHost::Failures f;
  f.*which = std::move(text);
  return f;
}

// The claims are tried in both directions: mic only against Loopback, then loopback only against
// Mic, so a check that mixed up the two flags would be caught.
TEST(CaptureStream, ClaimsWithoutTheSourceOpenNothing) {
  Rig r;
  auto refused = start_capture(r.ctx, AudioSource::Loopback, 4800, claims(true, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CaptureStartError::Kind::not_authorized);
  EXPECT_EQ(refused.error().source, AudioSource::Loopback);
  EXPECT_EQ(refused.error().message(), "capture token does not authorize Loopback capture");
  // No lookup and no watch means the refusal came before the host was asked for anything.
  EXPECT_EQ(r.host->default_lookups(DeviceKind::output), 0);
  EXPECT_EQ(r.host->live_watches(), 0);
  EXPECT_FALSE(start_capture(r.ctx, AudioSource::Mic, 4800, claims(false, true)).has_value());
}

// A system at its limit of threads: the start fails with the system's reason in plain words,
// nothing is opened nor watched, and the process goes on; with room again the source starts.
TEST(CaptureStream, AWorkerTheSystemRefusesFailsTheStartAndOpensNothing) {
  const std::string remedy(velmorrith::support::kThreadRefusedRemedy);
  const struct {
    AudioSource source;
    std::string text;
  } cases[] = {
      {AudioSource::Mic,
       "could not start the Mic capture worker: could not start thread 'capture-mic': Resource temporarily "
       "unavailable" + remedy},
      {AudioSource::Loopback,
       "could not start the Loopback capture worker: could not start thread 'capture-loopback': Resource "
       "temporarily unavailable" + remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig r;
    r.host->set_default_input(mic_device());
    r.host->set_default_output(speakers());
    // Starts out holding an error only so that it can be declared outside the inner block and
    // assigned within it.
    std::expected<CaptureStream, CaptureStartError> started = std::unexpected(CaptureStartError{});
    {
      // Thread creation is refused while this object lives. Its block ends before the checks, so
      // that r.start below can get a worker on the same rig.
      velmorrith::refused_threads::RefusedThreads none;
      started = start_capture(r.ctx, c.source, 4800, claims(true, true));
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, CaptureStartError::Kind::worker_not_started);
    EXPECT_EQ(started.error().source, c.source);
    EXPECT_EQ(started.error().message(), c.text);
    // Both kinds are summed because the two cases use different ones: whichever source was asked
    // for, neither default device may have been looked up.
    EXPECT_EQ(r.host->default_lookups(DeviceKind::input) + r.host->default_lookups(DeviceKind::output), 0);
    EXPECT_EQ(r.host->live_watches(), 0);
    EXPECT_EQ(r.host->live_inputs(), 0);
    // The same context is used again, which shows that the failed start left nothing behind that
    // blocks a later one.
    auto s = r.start(c.source);
    EXPECT_EQ(r.host->live_inputs(), 1);
    s.stop();
  }
}

TEST(CaptureStream, OpensTheDefaultInputAndFillsTheRing) {
  Rig r;
  r.host->set_default_input(mic_device());
  // The rate is set on the device, and the buffer size asked for below follows from it: 44100
  // frames a second times 0.1 s is 4410 frames.
  r.host->set_format("mic-1", {44100, 1, std::nullopt});
  auto s = r.start(AudioSource::Mic);
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(s.device_name(), "Desk Mic");
  EXPECT_EQ(s.sample_rate(), 44100u);
  EXPECT_EQ(s.channels(), 1u);
  auto opened = r.host->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].config.buffer_frames, std::optional<std::uint32_t>(4410));  // 100 ms
  ASSERT_TRUE(r.host->deliver({0.5f, -0.5f, 0.25f}));
  std::vector<float> out;
  // The test reads the ring straight after deliver, without a tick: samples reach it through the
  // data callback and do not wait for a worker pass.
  s.ring()->drain(out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 0.25f}));
  EXPECT_EQ(r.host->live_watches(), 1);
  s.stop();
  EXPECT_EQ(r.host->live_inputs(), 0);
  EXPECT_EQ(r.host->live_watches(), 0);
  // With the stream stopped there is no open input to take the samples, so deliver reports false.
  EXPECT_FALSE(r.host->deliver({1.0f}));
}

TEST(CaptureStream, DataCallbackAllocatesNothing) {
  Rig r;
  r.host->set_default_input(mic_device());
  auto s = r.start(AudioSource::Mic);
  const std::vector<float> buffer(960, 0.1f);
  // This first delivery also sets the jitter's starting time. It has no earlier callback to
  // measure from and is not counted.
  ASSERT_TRUE(r.host->deliver(buffer));  // warm
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) r.host->deliver(buffer);
  // Counting ends before the checks, so allocations made by the test framework stay out of the
  // result.
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  // 101 deliveries give 100 gaps, since the warm-up call only set the starting time.
  EXPECT_EQ(s.jitter()->count(), 100u);
}

// The cases fail at successive steps: no default device, reading its format, building the stream
// and starting it. Whatever the step, the stream still starts and reports a state, with no name, a
// rate of 0 and no input left open, even when the input had been built before play failed.
TEST(CaptureStream, OpenFailuresAreClassifiedFromTheirTexts) {
  struct Case {
    ScriptedHost::Failures fail;
    bool device;
    AudioDeviceState state;
  };
  const std::vector<Case> cases = {
      {{}, false, AudioDeviceState::no_device},
      {failing(&ScriptedHost::Failures::input_config, "unsupported"), true, AudioDeviceState::open_failed},
      {failing(&ScriptedHost::Failures::build_input, "device busy (Device or resource busy)"), true,
       AudioDeviceState::busy},
      {failing(&ScriptedHost::Failures::play_input, "device not available (No such entity)"), true,
       AudioDeviceState::disconnected},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.device) r.host->set_default_input(mic_device());
    r.host->set_failures(c.fail);
    auto s = r.start(AudioSource::Mic);
    EXPECT_EQ(s.device_state(), c.state);
    EXPECT_EQ(s.device_name(), "");
    EXPECT_EQ(s.sample_rate(), 0u);
    EXPECT_EQ(r.host->live_inputs(), 0);
  }
}

// Matching ignores case and looks for phrases inside longer texts, so a prefix such as "failed to
// play stream on Mic:" does no harm. Similar wordings must stay apart: "no device available" is
// no_device, while "no longer available" is disconnected. Text that fits no phrase, the empty text
// included, falls back to open_failed.
TEST(CaptureStream, ClassifyDeviceError) {
  const std::vector<std::pair<std::string, AudioDeviceState>> cases = {
      {"no device available", AudioDeviceState::no_device},
      {"The requested device is temporarily busy", AudioDeviceState::busy},
      {"device in use by another program", AudioDeviceState::busy},
      {"HRESULT 0x8889000A", AudioDeviceState::busy},
      {"held in Exclusive mode", AudioDeviceState::busy},
      {"error '!hog'", AudioDeviceState::busy},
      {"OSStatus 560492391", AudioDeviceState::busy},
      {"The device is no longer available", AudioDeviceState::disconnected},
      {"endpoint not available", AudioDeviceState::disconnected},
      {"DEVICE NOT FOUND", AudioDeviceState::disconnected},
      {"failed to play stream on Mic: device not available (No such entity)", AudioDeviceState::disconnected},
      {"device busy (Device or resource busy)", AudioDeviceState::busy},
      {"no device available: connection to the audio server failed: Connection refused", AudioDeviceState::no_device},
      {"device no longer available (Entity killed)", AudioDeviceState::disconnected},
      {"Invalid argument", AudioDeviceState::open_failed},
      {"", AudioDeviceState::open_failed},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_device_error(text), want) << text;
}

// Each retry shows up as a new lookup of the default input, so counting passes between lookups
// measures the backoff without reading the worker's internals.
TEST(CaptureStream, NoDeviceRetriesWithBackoffThenOpens) {
  Rig r;
  auto s = r.start(AudioSource::Mic);
  EXPECT_EQ(s.device_state(), AudioDeviceState::no_device);
  std::vector<int> gaps;  // in passes of 100 ms
  // Read after the start, so the lookup of the first open is already in the baseline and the first
  // gap is the wait before the first retry.
  int last_lookups = r.host->default_lookups(DeviceKind::input);
  int since = 0;
  while (gaps.size() < 7) {
    r.ticks(1);
    ++since;
    int now = r.host->default_lookups(DeviceKind::input);
    if (now != last_lookups) {
      gaps.push_back(since);
      since = 0;
      last_lookups = now;
    }
    // Ends the loop if the worker stops retrying; the longest gap expected is 300 passes, well
    // under this bound.
    ASSERT_LT(since, 400);
  }
  // The wait doubles from 1 s to 16 s, and the next step, 32 s, is cut to 30 s, where it stays.
  EXPECT_EQ(gaps, (std::vector<int>{10, 20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(s.device_state(), AudioDeviceState::no_device);
  // A device is plugged in: the next retry opens it.
  r.host->set_default_input(mic_device());
  // 300 passes cover the longest wait, so the retry falls within them wherever the backoff stands.
  r.ticks(300);
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(s.device_name(), "Desk Mic");
  // Seven retries failed before this and none of them counted: a restart is counted when the
  // device opens.
  EXPECT_EQ(s.restarts(), 1u);
}

TEST(CaptureStream, UnplugReopensOnTheNewDefaultAtTheNextPass) {
  Rig r;
  r.host->set_default_input(mic_device());
  auto s = r.start(AudioSource::Mic);
  ASSERT_TRUE(r.host->fail_stream({StreamErrorKind::device_not_available, "device no longer available"}));
  // Checked before any tick: the error callback sets the state itself, without waiting for the
  // worker.
  EXPECT_EQ(s.device_state(), AudioDeviceState::disconnected);
  r.host->set_default_input(mic_device("mic-2", "Headset"));
  // The change event is what lets one pass be enough. The backoff test below shows a fault waiting
  // 1 s or more when no such event comes.
  r.host->fire_default_changed(DeviceKind::input);
  r.ticks(1);
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(s.device_name(), "Headset");
  EXPECT_EQ(r.host->opened().back().device_id, "mic-2");
  // Moving to a new default device leaves the failure count alone, so it does not lengthen later
  // waits.
  EXPECT_EQ(s.failures(), 0u);
  EXPECT_EQ(r.host->live_inputs(), 1);
}

// Checks each wait from both sides: just before its end nothing has opened, just after it one more
// stream has. The upper bound is one pass beyond the nominal time, which leaves room for the pass
// in which the worker first sees the fault.
TEST(CaptureStream, FaultsBackOffFasterSoonAfterAReopenAndCleanRunsReset) {
  Rig r;
  r.host->set_default_input(mic_device());
  auto s = r.start(AudioSource::Mic);
  auto opens = [&] { return r.host->opened().size(); };
  // A fault on the first open: 1 s.
  r.host->fail_stream({StreamErrorKind::other, "stream broke"});
  EXPECT_EQ(s.device_state(), AudioDeviceState::stream_error);
  // 9 passes are 0.9 s, still within the 1 s wait; the 2 passes after the check reach 1.1 s.
  r.ticks(9);
  EXPECT_EQ(opens(), 1u);
  r.ticks(2);
  EXPECT_EQ(opens(), 2u);
  EXPECT_EQ(s.failures(), 0u);
  // Within 9 s of that reopening: counted, 2 s.
  r.ticks(5);
  r.host->fail_stream({StreamErrorKind::device_not_available, "gone"});
  r.ticks(1);
  // The fault came 0.5 s after the reopening, so it counts, and one counted failure doubles the
  // wait from 1 s to 2 s.
  EXPECT_EQ(s.failures(), 1u);
  r.ticks(18);
  EXPECT_EQ(opens(), 2u);
  r.ticks(2);
  EXPECT_EQ(opens(), 3u);
  // Again soon: 4 s.
  r.host->fail_stream({StreamErrorKind::other, "broke"});
  r.ticks(1);
  EXPECT_EQ(s.failures(), 2u);
  // With the pass above this makes 39 passes, 3.9 s of the 4 s wait; the next two reach 4.1 s.
  r.ticks(38);
  EXPECT_EQ(opens(), 3u);
  r.ticks(2);
  EXPECT_EQ(opens(), 4u);
  // Ten clean seconds reset the count; a fault after that waits 1 s again, uncounted.
  r.ticks(99);
  // A successful reopening does not clear the count by itself. After 9.9 s it is still 2, and the
  // two passes below cross the ten seconds.
  EXPECT_EQ(s.failures(), 2u);
  r.ticks(2);
  EXPECT_EQ(s.failures(), 0u);
  r.host->fail_stream({StreamErrorKind::other, "broke"});
  r.ticks(1);
  EXPECT_EQ(s.failures(), 0u);
  r.ticks(10);
  EXPECT_EQ(opens(), 5u);
}

TEST(CaptureStream, DefaultOutputChangeMovesCaptureAndKeepAliveUncounted) {
  Rig r;
  r.host->set_default_output(speakers());
  r.host->set_format("out-2", {44100, 1, std::nullopt});
  auto s = r.start(AudioSource::Loopback);
  auto opened = r.host->opened();
  // Loopback opens two streams on the same output device: an input stream that captures, then an
  // output stream that keeps the device rendering.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].stream_kind, DeviceKind::input);
  EXPECT_EQ(opened[0].device_id, "out-1");
  EXPECT_EQ(opened[1].stream_kind, DeviceKind::output);
  EXPECT_EQ(s.device_name(), "Speakers");
  r.host->set_default_output(speakers("out-2", "Headphones"));
  r.host->fire_default_changed(DeviceKind::output);
  r.host->fire_default_changed(DeviceKind::input);  // not this stream's kind
  r.ticks(1);
  opened = r.host->opened();
  // The list keeps closed streams as well: the first pair on out-1, then the new pair on out-2,
  // both opened within one pass.
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[2].device_id, "out-2");
  EXPECT_EQ(opened[2].stream_kind, DeviceKind::input);
  EXPECT_EQ(opened[3].device_id, "out-2");
  EXPECT_EQ(opened[3].stream_kind, DeviceKind::output);
  EXPECT_EQ(s.device_name(), "Headphones");
  EXPECT_EQ(s.sample_rate(), 44100u);
  EXPECT_EQ(s.channels(), 1u);
  EXPECT_EQ(s.failures(), 0u);
  // Only one of each is live, so the pair on the old device was closed when capture moved.
  EXPECT_EQ(r.host->live_inputs(), 1);
  EXPECT_EQ(r.host->live_outputs(), 1);
  r.ticks(3);
  // Further passes open nothing: the change was handled once and is not acted on again.
  EXPECT_EQ(r.host->opened().size(), 4u);
}

TEST(CaptureStream, RestartResetsFailuresAndReopensDuringABackoff) {
  Rig r;
  auto s = r.start(AudioSource::Mic);
  r.ticks(10 + 20 + 40);  // three failed retries: failures 3, next wait 8 s
  EXPECT_EQ(s.failures(), 3u);
  r.host->set_default_input(mic_device());
  s.request_restart();
  // The request itself clears the count, before the worker has made another pass.
  EXPECT_EQ(s.failures(), 0u);
  // A single pass is enough although 8 s of backoff were pending, so a restart request cuts the
  // wait short.
  r.ticks(1);
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(s.failures(), 0u);
  // A restart of an open stream reopens it too.
  s.request_restart();
  r.ticks(1);
  // One open after the backoff and one for the second restart; the retries that found no device
  // opened no stream and are not listed.
  EXPECT_EQ(r.host->opened().size(), 2u);
}

TEST(CaptureStream, AFailedKeepAliveStillOpensTheCapture) {
  Rig r;
  r.host->set_default_output(speakers());
  r.host->set_failures(failing(&ScriptedHost::Failures::output, "no render"));
  ::testing::internal::CaptureStderr();
  auto s = r.start(AudioSource::Loopback);
  // start returns once the worker is asleep after its first pass, so the warning has been written
  // by the time the text is collected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(r.host->live_inputs(), 1);
  EXPECT_EQ(r.host->live_outputs(), 0);
  EXPECT_NE(err.find("[Loopback] could not keep Speakers rendering: no render\n"), std::string::npos) << err;
}

TEST(CaptureStream, EarlyUnderrunIsNeitherPrintedNorCounted) {
  Rig r;
  r.host->set_default_input(mic_device());
  auto s = r.start(AudioSource::Mic);
  ::testing::internal::CaptureStderr();
  // No samples have been delivered yet, and that is what makes this underrun count as early; the
  // same error after the deliver below is printed.
  r.host->fail_stream({StreamErrorKind::underrun_overrun, "buffer overrun"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  r.host->deliver({0.0f});
  ::testing::internal::CaptureStderr();
  r.host->fail_stream({StreamErrorKind::underrun_overrun, "buffer overrun"});
  r.host->fail_stream({StreamErrorKind::other, "broke"});
  err = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so the early underrun may not turn up late and neither line may be
  // printed twice.
  EXPECT_EQ(err, "[Mic] stream error: buffer overrun\n[Mic] stream error: broke\n");
  EXPECT_EQ(s.device_state(), AudioDeviceState::stream_error);
}

TEST(CaptureStream, DescribeAndProbeInputDevices) {
  auto host = ScriptedHost::make();
  EXPECT_EQ(describe_input_device(*host), std::nullopt);
  host->set_default_input(mic_device("m", "   "));
  EXPECT_EQ(describe_input_device(*host), std::nullopt);
  // A no-break space counts as blank too, so trimming ASCII spaces and tabs alone would not pass
  // here.
  host->set_default_input(mic_device("m", "\t\u00a0"));
  EXPECT_EQ(describe_input_device(*host), std::nullopt);
  host->set_default_input(mic_device("m", " Desk Mic "));
  // Blanks only decide whether a name is usable; a usable name comes back untrimmed.
  EXPECT_EQ(describe_input_device(*host), std::optional<std::string>(" Desk Mic "));
  host->set_input_count(3);
  EXPECT_EQ(probe_input_device(*host), std::optional<std::size_t>(3));
  host->set_input_count(std::nullopt);
  EXPECT_EQ(probe_input_device(*host), std::nullopt);
}

TEST(CaptureStream, StopJoinsTheWorker) {
  // What a join promises is the worker thread's own end; the process's thread list may still
  // show a thread that has ended, so the test watches the thread's exit, not a count.
  Rig r;
  r.host->set_default_output(speakers());
  auto s = r.start(AudioSource::Loopback);
  // start has waited for the worker to sleep on the clock, so it has been seen by now.
  EXPECT_EQ(r.clock->threads_seen(), 1);
  EXPECT_EQ(r.clock->threads_ended(), 0);
  s.stop();
  EXPECT_EQ(r.clock->threads_ended(), 1) << "stop returned before the worker ended";
  EXPECT_EQ(r.host->live_inputs() + r.host->live_outputs() + r.host->live_watches(), 0);
  s.stop();  // twice is fine
  EXPECT_EQ(r.clock->threads_ended(), 1);
  {
    // Never stopped by hand: the end of this block destroys the stream, and that has to join the
    // worker.
    auto dropped = r.start(AudioSource::Loopback);
  }
  // Both counters add up over the life of the clock, so 2 stands for the stopped worker plus the
  // dropped one.
  EXPECT_EQ(r.clock->threads_seen(), 2);
  EXPECT_EQ(r.clock->threads_ended(), 2) << "dropping the stream joins its worker too";
}

}  // namespace
