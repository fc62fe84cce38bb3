// Capture streams on a private PulseAudio daemon with null sinks: real audio reaches the rings
// at the devices' formats, default-device changes move the capture, a removed source is
// reported and replaced, and nothing is dropped over ten seconds.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "velmorrith/audio-capture/capture_stream.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/platform/pulse_fixture.hpp"

namespace {

using namespace velmorrith::audio_capture;
using namespace std::chrono_literals;
namespace audio = velmorrith::platform::audio;
using audio::testing::PulseServer;
using velmorrith::audio_capture::testing::StepClock;
using velmorrith::audio_capture::testing::thread_count;

RawClaims both() {
  RawClaims c;
  c.capture = {true, true};
  return c;
}

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = PulseServer::start({{"vt_a", 48000, 2}, {"vt_b", 44100, 1}});
    if (!s) {
      start_error_ = new std::string(s.error().message);
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << (start_error_ ? *start_error_ : "");
    ASSERT_EQ(server_->pactl({"set-default-sink", "vt_a"}), 0);
    ASSERT_EQ(server_->pactl({"set-default-source", "vt_a.monitor"}), 0);
  }

  CaptureStream start(AudioSource s) {
    auto r = start_capture(ctx_, s, 480'000, both());
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Waits until `pred` holds, up to `limit`: a hang bound, not a speed check (the daemon and
  // the capture threads share a loaded machine with the rest of the suite).
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // Drains for `d`, every 20 ms like the DSP thread.
  static std::vector<float> drain_for(CaptureStream& s, std::chrono::milliseconds d) {
    std::vector<float> out;
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      s.ring()->drain(out);
      std::this_thread::sleep_for(20ms);
    }
    s.ring()->drain(out);
    return out;
  }
  // Rising zero crossings per second of channel 0 over the loud part of the samples.
  static double frequency(const std::vector<float>& v, unsigned channels, unsigned rate) {
    std::size_t first = v.size(), last = 0;
    for (std::size_t i = 0; i < v.size(); i += channels) {
      if (std::fabs(v[i]) > 0.2f) {
        first = std::min(first, i);
        last = i;
      }
    }
    if (first >= last) return 0;
    int crossings = 0;
    for (std::size_t i = first + channels; i <= last; i += channels) {
      if (v[i - channels] < 0 && v[i] >= 0) ++crossings;
    }
    const double seconds = static_cast<double>((last - first) / channels) / rate;
    return crossings / seconds;
  }

  static inline PulseServer* server_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  CaptureContext ctx_{audio::pulse_host(), velmorrith::support::system_clock()};
};

TEST_F(PulseCapture, ToneOnTheDefaultSinkReachesTheLoopbackRing) {
  const std::string wav = (server_->dir() / "tone.wav").string();
  ASSERT_EQ(server_->run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "0.6", "sine", "1000",
                          "vol", "0.5"}),
            0);
  auto s = start(AudioSource::Loopback);
  ASSERT_TRUE(eventually([&] { return s.sample_rate() != 0; }));
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  EXPECT_EQ(s.device_name(), "vt_a");
  EXPECT_EQ(s.sample_rate(), 48000u);
  EXPECT_EQ(s.channels(), 2u);
  // Play once buffers flow, so the whole tone is captured.
  ASSERT_TRUE(eventually([&] { return s.sample_rate() != 0 && s.ring()->write_count() > 0; }));
  std::vector<float> junk;
  s.ring()->drain(junk);
  pid_t player = server_->spawn({"paplay", "--device=vt_a", wav});
  auto got = drain_for(s, 2000ms);
  PulseServer::stop_child(player);
  EXPECT_NEAR(frequency(got, 2, 48000), 1000.0, 20.0);
  s.stop();
}

TEST_F(PulseCapture, SineSourceSetAsDefaultReachesTheMicRing) {
  std::string index;
  ASSERT_EQ(server_->pactl({"load-module", "module-sine-source", "source_name=vt_sine", "rate=48000",
                            "frequency=440"}, &index), 0);
  ASSERT_EQ(server_->pactl({"set-default-source", "vt_sine"}), 0);
  EXPECT_EQ(probe_input_device(*ctx_.host), std::optional<std::size_t>(1));
  auto described = describe_input_device(*ctx_.host);
  ASSERT_TRUE(described.has_value());
  {
    // The worker's passes on a step clock: the "gone" state stays until the test lets the
    // worker reopen, instead of lasting one 100 ms pass that a loaded machine can sleep through.
    auto clock = std::make_shared<StepClock>();
    CaptureContext stepped{ctx_.host, clock};
    auto r = start_capture(stepped, AudioSource::Mic, 480'000, both());
    ASSERT_TRUE(r.has_value());
    CaptureStream& s = *r;
    ASSERT_TRUE(clock->wait_sleeps(1));  // opened and the first pass done
    ASSERT_TRUE(eventually([&] { return s.sample_rate() != 0 && s.ring()->write_count() > 0; }));
    EXPECT_EQ(s.device_name(), *described);
    auto got = drain_for(s, 600ms);
    EXPECT_NEAR(frequency(got, s.channels(), s.sample_rate()), 440.0, 10.0);
    // Taking the source away: reported as gone, then captured again on the new default.
    ASSERT_EQ(server_->pactl({"unload-module", index.substr(0, index.find('\n'))}), 0);
    EXPECT_TRUE(eventually([&] { return s.device_state() == AudioDeviceState::disconnected; }));
    EXPECT_EQ(s.restarts(), 0u);
    // Each pass either reopens at once (the default changed) or after the one-second backoff.
    bool reopened = false;
    for (int pass = 0; pass < 100 && !reopened; ++pass) {
      ASSERT_TRUE(clock->tick());
      reopened = s.restarts() >= 1 && s.device_state() == AudioDeviceState::none;
    }
    EXPECT_TRUE(reopened);
    EXPECT_EQ(s.device_name(), "Monitor of vt_a");
    s.stop();
  }
  EXPECT_EQ(probe_input_device(*ctx_.host), std::optional<std::size_t>(0));
}

TEST_F(PulseCapture, DefaultSinkChangeMovesTheCaptureUncounted) {
  auto s = start(AudioSource::Loopback);
  ASSERT_TRUE(eventually([&] { return s.sample_rate() == 48000; }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(server_->pactl({"set-default-sink", "vt_b"}), 0);
  ASSERT_TRUE(eventually([&] { return s.device_name() == "vt_b" && s.sample_rate() == 44100; }));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(s.sample_rate(), 44100u);
  EXPECT_EQ(s.channels(), 1u);
  EXPECT_EQ(s.failures(), 0u);
  EXPECT_EQ(s.restarts(), 1u);
  EXPECT_EQ(s.device_state(), AudioDeviceState::none);
  RecordProperty("move_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  s.stop();
}

TEST_F(PulseCapture, SilenceForTenSecondsWithNothingDroppedAndEveryThreadJoined) {
  const int threads_before = thread_count();
  {
    auto s = start(AudioSource::Loopback);
    ASSERT_TRUE(eventually([&] { return s.sample_rate() != 0 && s.ring()->write_count() > 0; }));
    std::vector<float> junk;
    s.ring()->drain(junk);
    const auto intervals_before = s.jitter()->count();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = drain_for(s, 10s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(s.ring()->dropped(), 0u);
    const double expected = secs * 48000 * 2;
    EXPECT_GT(static_cast<double>(got.size()), expected * 0.9) << secs;
    EXPECT_LT(static_cast<double>(got.size()), expected * 1.05) << secs;
    float peak = 0;
    for (float x : got) peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(peak, 0.0f);
    // The stream delivers a buffer every 10 ms: about a hundred callbacks a second.
    const double per_second = static_cast<double>(s.jitter()->count() - intervals_before) / secs;
    EXPECT_GT(per_second, 80.0);
    EXPECT_LT(per_second, 120.0);
    // The largest deviation is recorded, not bounded: it reads 4-6 ms here, but measures the
    // machine's scheduling as much as the stream (tens of ms with several daemons competing).
    RecordProperty("jitter_max_us", static_cast<int>(s.jitter()->max_deviation_us()));
    s.stop();
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " vs " << threads_before;
}

}  // namespace
