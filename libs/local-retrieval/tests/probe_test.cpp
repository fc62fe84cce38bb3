#include "velmorrith/local-retrieval/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <thread>

namespace {

using namespace velmorrith;
using namespace std::chrono_literals;
using platform::sysinfo::FakeSystemInfo;
using platform::sysinfo::MemoryStatus;

constexpr std::uint64_t GiB = 1ull << 30;

TEST(MemorySnapshot, LowMemoryRule) {
  struct Case {
    std::uint64_t total, available;
    bool low;
  };
  const std::vector<Case> cases{
      {8 * GiB, 8 * GiB, true},
      {8 * GiB + 1, 4 * GiB, false},
      {16 * GiB, 1'610'612'736, false},
      {16 * GiB, 1'610'612'735, true},
      {0, 0, true},
  };
  FakeSystemInfo sys;
  for (const Case& c : cases) {
    sys.set_memory({c.total, c.available});
    const auto snap = probe::memory_snapshot(sys);
    EXPECT_EQ(snap.low_ram, c.low) << c.total << " / " << c.available;
    EXPECT_EQ(snap.total_bytes, c.total);
    EXPECT_EQ(snap.available_bytes, c.available);
  }
}

TEST(ProbeReport, TiersAndTheLowMemoryCap) {
  struct Case {
    std::chrono::nanoseconds p95;
    bool low;
    std::uint8_t tier;
    bool strategy;
  };
  const std::vector<Case> cases{
      {50'000'000ns, false, 0, true},  {50'000'001ns, false, 1, true}, {75ms, false, 1, true},
      {75'000'001ns, false, 2, true},  {110ms, false, 2, true},        {110'000'001ns, false, 3, false},
      {200ms, false, 3, false},        {200ms, true, 1, true},         {100ms, true, 1, true},
      {10ms, true, 0, true},           {1s, false, 3, false},          {2s, true, 1, true},
  };
  FakeSystemInfo sys;
  sys.set_logical_processors(0);
  for (const Case& c : cases) {
    sys.set_memory(c.low ? MemoryStatus{8 * GiB, GiB} : MemoryStatus{16 * GiB, 8 * GiB});
    const auto r = probe::report_for(c.p95, sys);
    EXPECT_EQ(r.tier, c.tier) << c.p95.count();
    EXPECT_EQ(r.strategy_implemented, c.strategy) << c.p95.count();
    EXPECT_EQ(r.low_ram, c.low);
    EXPECT_EQ(r.logical_cores, 1u);  // none reported counts as one
    EXPECT_EQ(r.brute_force_limit, 25'000u);
  }
  EXPECT_EQ(probe::tier_name(0), "S");
  EXPECT_EQ(probe::tier_name(1), "M");
  EXPECT_EQ(probe::tier_name(2), "L");
  EXPECT_EQ(probe::tier_name(3), "XL");
  EXPECT_EQ(probe::whole_ms(49'900'000ns), 49u);
  EXPECT_EQ(probe::whole_ms(3s + 999'999ns), 3000u);
}

TEST(ProbeMachine, MeasuresTheRealScan) {
  FakeSystemInfo sys;
  sys.set_logical_processors(8);
  sys.set_memory({16 * GiB, 8 * GiB});
  const auto r = probe::probe_machine(sys);
  EXPECT_GT(r.p95, 0ns);
  EXPECT_EQ(r.logical_cores, 8u);
  EXPECT_EQ(r.tier, probe::tier_for(r.p95));
  EXPECT_EQ(r.total_memory_bytes, 16 * GiB);
  // The live system's figures.
  const auto snap = probe::memory_snapshot();
  EXPECT_GT(snap.total_bytes, 0u);
  EXPECT_LE(snap.available_bytes, snap.total_bytes);
  EXPECT_GE(platform::sysinfo::system_info().logical_processors(), 1u);
}

TEST(ProcessSampler, PercentSinceThePreviousReading) {
  FakeSystemInfo sys;
  support::ManualClock clock;
  sys.set_process_cpu_ms(1000);
  auto sampler = probe::ProcessSampler::create(sys, clock);
  ASSERT_TRUE(sampler.has_value());
  // Within one tick: no figure.
  EXPECT_FALSE(sampler->cpu_percent().has_value());
  clock.advance(2s);
  sys.set_process_cpu_ms(5000);  // 4 s of CPU in 2 s: two processors busy
  EXPECT_DOUBLE_EQ(*sampler->cpu_percent(), 200.0);
  clock.advance(1s);
  sys.set_process_cpu_ms(4000);  // CPU time going back counts as none used
  EXPECT_DOUBLE_EQ(*sampler->cpu_percent(), 0.0);
  clock.advance(1s);
  sys.set_process_cpu_ms(std::nullopt);  // the process record is gone
  EXPECT_FALSE(sampler->cpu_percent().has_value());
  sys.set_process_cpu_ms(4500);
  clock.advance(1s);
  EXPECT_DOUBLE_EQ(*sampler->cpu_percent(), 25.0);  // measured from the last good reading

  sys.set_process_id(std::nullopt);
  EXPECT_FALSE(probe::ProcessSampler::create(sys, clock).has_value());
  EXPECT_FALSE(probe::process_rss_bytes(sys).has_value());
}

TEST(ProcessSampler, TheLiveProcess) {
  auto sampler = probe::ProcessSampler::create();
  ASSERT_TRUE(sampler.has_value());
  const auto rss = probe::process_rss_bytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 1'000'000u);
  // Use 200 ms of this thread's CPU time; the reading is positive and finite.
  auto thread_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000;
  };
  const auto start = thread_ms();
  volatile double x = 0;
  for (;;) {
    if (thread_ms() - start >= 200) break;
    for (int i = 0; i < 10000; ++i) x = x + std::sqrt(x + 1);
  }
  const auto pct = sampler->cpu_percent();
  ASSERT_TRUE(pct.has_value());
  EXPECT_GT(*pct, 0.0);
  EXPECT_LT(*pct, 800.0 * 8);
}

}  // namespace
