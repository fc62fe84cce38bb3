// The inactivity watch (its evaluation on a made-up idle series, its settings and toasts, and
// the thread on a manual clock) and the cloud usage meter.
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "live/cloud_usage.hpp"
#include "live/live_inactivity.hpp"
#include "velmorrith/audio_capture_testing/step_clock.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "base/toasts.hpp"

namespace velmorrith::desktop::live {
namespace {

using namespace std::chrono_literals;
using wire::InactivityKind;
namespace shell = platform::shell;

// Idle times in seconds, one evaluation each; what was sent.
std::vector<std::string> run(InactivityWatch& w, std::initializer_list<int> idle_secs) {
  // The enum's value is the index here, so this order must follow InactivityKind's: a reordered
  // enum would mislabel what was sent.
  static constexpr const char* kNames[] = {"warning", "active", "end"};
  std::vector<std::string> sent;
  for (int s : idle_secs) {
    // An evaluation that returns no value leaves no entry, so the result lists just the idle times
    // at which something was sent.
    if (auto k = w.evaluate(std::chrono::seconds(s))) sent.push_back(std::to_string(s) + ":" + kNames[static_cast<int>(*k)]);
  }
  return sent;
}

TEST(InactivityWatch, WarnsEndsAndTellsWhenSpeechResumes) {
  InactivityWatch defaults{InactivitySettings{}};
  // The warning is due at exactly 600 s and is sent once: 601 and 719 add nothing. The end comes
  // 120 s later, at 720, and after it even a return to 0 stays silent.
  EXPECT_EQ(run(defaults, {1, 599, 600, 601, 719, 720, 721, 0, 5}), (std::vector<std::string>{"600:warning", "720:end"}))
      << "after the end nothing more";
  InactivityWatch quiet{InactivitySettings{}};
  // A drop to 0 does not say how long the silence was, so the watch has to remember the idle time
  // it saw before. That is why each drop follows a longer silence.
  EXPECT_EQ(run(quiet, {30, 45, 0, 60, 75, 0, 59, 0}), (std::vector<std::string>{"0:active"}))
      << "speech after 45 s sends nothing, after 75 s 'active', after 59 s nothing";
  InactivityWatch grace{InactivitySettings{}};
  // Speech at 2 s cancels the pending end, so 599 is again too short. The end counts from the idle
  // time of the warning and not from a fixed 720: the second warning falls at 601, so 720 sends
  // nothing and 721 = 601 + 120 ends it.
  EXPECT_EQ(run(grace, {600, 650, 2, 599, 601, 720, 721}),
            (std::vector<std::string>{"600:warning", "2:active", "601:warning", "721:end"}))
      << "speech in the grace period re-arms: the next warning needs a full warn period";
}

TEST(InactivityWatch, PeriodsTooLongForMicrosecondsMeanNever) {
  // From 9,223,372,036,855 s on, a period no longer fits in signed 64-bit microseconds.
  for (std::uint64_t huge : {9'223'372'036'855ull, 18'446'744'073'709'551'615ull}) {
    // Without a warning there is no end either, although the end period is an ordinary 120 s and
    // the series runs to a year of silence.
    InactivityWatch never_warns{InactivitySettings{Seconds(huge), 120s, 60s}};
    EXPECT_EQ(run(never_warns, {1, 2, 600, 86'400 * 365}), std::vector<std::string>{}) << huge;
    // With the periods swapped the warning still goes out once, and only the end never comes.
    InactivityWatch never_ends{InactivitySettings{600s, Seconds(huge), 60s}};
    EXPECT_EQ(run(never_ends, {600, 601, 721, 86'400 * 365}), std::vector<std::string>{"600:warning"}) << huge;
  }
  // The end toast names the saturated sum rather than a wrapped one.
  auto end = inactivity_toast(InactivityKind::end, InactivitySettings{Seconds::max(), 120s, 60s});
  ASSERT_TRUE(end);
  // The body names the warn and end periods added up. Unsigned 64-bit wrapping would turn this sum
  // into 119 seconds.
  EXPECT_EQ(end->body, "Velmorrith ended your live session after 18446744073709551615 seconds with no speech. It's "
                       "saved in History.");
}

TEST(InactivityWatch, SettingsFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t want;
  };
  // Surrounding whitespace, Unicode's included, and a single plus sign are accepted. Zero, a
  // minus, inner spaces, units, invalid UTF-8 and 2^64 fall back to 600, while 2^64 - 1 is still
  // taken. The literal before 45 is split because a hex escape would otherwise swallow the digits
  // after it.
  const Case cases[] = {{nullptr, 600}, {"0", 600},   {"-5", 600},  {"abc", 600},   {"", 600},
                        {"  30 ", 30},  {"+30", 30},  {"++30", 600}, {"3 0", 600},  {"30s", 600},
                        {"18446744073709551616", 600}, {"18446744073709551615", 18446744073709551615u},
                        {"9223372036854775807", 9223372036854775807u}, {"\xE2\x80\x83" "45\xE2\x80\x83", 45}, {"\xff", 600}};
  for (const auto& c : cases) {
    // The variable belongs to the whole process, so each case overwrites or removes what the case
    // before it left.
    if (c.value) ::setenv("VELMORRITH_LIVE_INACTIVITY_WARN_SECS", c.value, 1);
    else ::unsetenv("VELMORRITH_LIVE_INACTIVITY_WARN_SECS");
    EXPECT_EQ(inactivity_settings_from_env().warn_after.count(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VELMORRITH_LIVE_INACTIVITY_WARN_SECS");
  EXPECT_EQ(env_secs_or_default("VELMORRITH_NO_SUCH_VARIABLE", 120).count(), 120);
}

TEST(InactivityWatch, ToastTextsNameTheConfiguredDurations) {
  auto w = inactivity_toast(InactivityKind::warning, InactivitySettings{});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Is your interview still going?");
  EXPECT_EQ(w->body, "No one has spoken for 10 minutes. Velmorrith will end your live session in 2 minutes. Open "
                     "Velmorrith to keep going.");
  auto e = inactivity_toast(InactivityKind::end, InactivitySettings{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Live session ended");
  // The end names the whole silence: 600 s + 120 s = 720 s, or 12 minutes.
  EXPECT_EQ(e->body, "Velmorrith ended your live session after 12 minutes with no speech. It's saved in History.");
  EXPECT_FALSE(inactivity_toast(InactivityKind::active, InactivitySettings{}));
  auto one = inactivity_toast(InactivityKind::warning, InactivitySettings{90s, 1s, 60s});
  // Only whole minutes are written as minutes, so 90 s stays in seconds, and a count of one takes
  // the singular.
  EXPECT_EQ(one->body, "No one has spoken for 90 seconds. Velmorrith will end your live session in 1 second. Open "
                       "Velmorrith to keep going.");
  EXPECT_EQ(duration_text(60s), "1 minute");
  EXPECT_EQ(duration_text(61s), "61 seconds");
}

TEST(InactivityWatch, TheThreadSendsTheEventsOnItsClockAndEndsWithTheStopFlag) {
  auto ctx = std::make_shared<const app::AppContext>(app::build_app_context());
  shell::TestShell s(shell::Builder{}, app::shell_context(ctx));
  auto clock = std::make_shared<audio_capture::testing::StepClock>();
  // The last-voice clock starts at the present time, so the silence counts from here. The end
  // period of 1 s brings the second event soon after the first.
  InactivityInputs in{s.handle(), clock, InactivitySettings{600s, 1s, 60s}, std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<LastVoiceClock>(clock->monotonic_now())};
  const auto start = clock->monotonic_now();
  // The lambda copies the inputs, but the stop flag and the clock are shared pointers, so the test
  // still reaches the thread through them.
  std::thread t([in] { live_inactivity_watcher(in); });
  // Ticks until `n` events were sent; the clock's time then.
  auto until_events = [&](std::size_t n) {
    // The bound makes a missing event fail the checks below instead of looping forever.
    for (int i = 0; i < 20'000 && s.events().size() < n; ++i) {
      if (!clock->tick()) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - start);
  };
  const auto warned = until_events(1);
  EXPECT_GE(warned, 600s);
  EXPECT_LE(warned, 601'200ms) << "evaluated about once a second";
  const auto ended = until_events(2);
  EXPECT_GE(ended, warned + 1s);
  // The 1 s end period, up to one more second until the next evaluation, and 200 ms of slack.
  EXPECT_LE(ended, warned + 2'200ms);
  // The flag is set before time moves, so that the thread finds it when its wait on the manual
  // clock ends. Without the advance the join could hang.
  in.stop->store(true);
  clock->advance(100ms);
  t.join();
  // The two events also showed toasts; the program's exit joins their threads, and so does this.
  base::join_toasts();
  std::vector<std::string> sent;
  for (const auto& e : s.events()) sent.push_back(e.name + " " + e.payload);
  EXPECT_EQ(sent, (std::vector<std::string>{R"(live-inactivity {"kind":"warning","secondsLeft":1})",
                                            R"(live-inactivity {"kind":"end"})"}));
}

// Collects what a meter reports. The sink keeps a pointer to this object, so it must outlive the
// meter, and the mutex is needed because the meter's thread may push while the test polls count().
struct Reports {
  std::mutex m;
  std::vector<CloudUsageReport> got;
  std::function<void(const CloudUsageReport&)> sink() {
    return [this](const CloudUsageReport& r) {
      std::lock_guard lock(m);
      got.push_back(r);
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

TEST(CloudUsageMeter, ReportsGrowthOfHalfASecondOrMoreAndCarriesTheRest) {
  auto gemini = std::make_shared<CloudUsageTotal>("g", 0.0);
  auto openai = std::make_shared<CloudUsageTotal>("o", 0.0);
  Reports r;
  CloudUsageMeter m({{"gemini", gemini}, {"openai", openai}}, r.sink(), 1700000000123456);
  **gemini->lock() = 12.3;
  m.report_cloud_usage();
  // A second pass without growth reports nothing.
  m.report_cloud_usage();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0], (CloudUsageReport{"1700000000123456-1", 12.3, "gemini"}));
  **openai->lock() = 0.4;
  m.report_cloud_usage();
  EXPECT_EQ(r.got.size(), 1u) << "0.4 s waits";
  **openai->lock() = 0.8;
  **gemini->lock() = 13.0;
  // Gemini grew by 13.0 - 12.3 = 0.7. The 0.4 s held back for openai was not lost: its growth is
  // still measured from 0, which gives 0.8.
  m.report_cloud_usage();
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(r.got[1].report_id, "1700000000123456-2");
  EXPECT_EQ(r.got[1].provider, "gemini");
  EXPECT_NEAR(r.got[1].seconds, 0.7, 1e-9);
  EXPECT_EQ(r.got[2], (CloudUsageReport{"1700000000123456-3", 0.8, "openai"})) << "in the plan's vendor order";
  **openai->lock() = std::numeric_limits<double>::quiet_NaN();
  // A total that is not a number yields no report.
  m.report_cloud_usage();
  EXPECT_EQ(r.got.size(), 3u);
  EXPECT_EQ(wire::write(wire::CloudUsageReportPayload{"1-1", 12.3, "gemini"}),
            R"({"reportId":"1-1","seconds":12.3,"provider":"gemini"})");
}

TEST(CloudUsageMeter, TheThreadPassesEveryIntervalAndOnceMoreAtTheStop) {
  auto clock = std::make_shared<audio_capture::testing::StepClock>();
  auto total = std::make_shared<CloudUsageTotal>("g", 0.0);
  Reports r;
  CloudUsageInputs in{{{"gemini", total}}, r.sink(), std::make_shared<std::atomic<bool>>(false), clock, 30s};
  const auto start = clock->monotonic_now();
  **total->lock() = 2.0;
  std::thread t([in] { cloud_usage_meter(in); });
  // Ticks only until the first report, so the clock then shows when that pass ran.
  for (int i = 0; i < 1000 && r.count() == 0; ++i) ASSERT_TRUE(clock->tick());
  ASSERT_EQ(r.count(), 1u);
  const auto first = clock->monotonic_now() - start;
  EXPECT_GE(first, 30s);
  EXPECT_LE(first, 30'200ms);
  **total->lock() = 7.0;  // five seconds after the last pass
  in.stop->store(true);
  // Far less than the 30 s interval, so the second report can only come from the pass made at the
  // stop.
  clock->advance(100ms);
  t.join();
  ASSERT_EQ(r.got.size(), 2u);
  // Only the growth is reported, 7.0 - 2.0, which is exact in binary and needs no tolerance.
  EXPECT_EQ(r.got[1].seconds, 5.0);
  const std::string id = r.got[0].report_id;
  EXPECT_EQ(id.substr(id.find('-')), "-1");
  // The first report came 30 s into the run, yet its prefix is still the start time: only the
  // number after the dash tells one run's reports apart.
  EXPECT_EQ(id.substr(0, id.find('-')), "1700000000000000") << "the run's start in microseconds";
}

}  // namespace
}  // namespace velmorrith::desktop::live
