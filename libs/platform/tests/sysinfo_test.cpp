#include "velmorrith/platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace velmorrith::platform::sysinfo;

TEST(SystemInfo, TheLiveFiguresAreSane) {
  const SystemInfo& s = system_info();
  EXPECT_GE(s.logical_processors(), 1u);
  const MemoryStatus m = s.memory();
  EXPECT_GT(m.total_bytes, 64ull << 20);
  EXPECT_GT(m.available_bytes, 0u);
  EXPECT_LE(m.available_bytes, m.total_bytes);
  ASSERT_TRUE(s.process_id().has_value());
  const auto rss = s.process_rss_bytes();
  ASSERT_TRUE(rss.has_value());
  // Touching 64 MiB more shows in the resident size.
  std::vector<char> block(64 << 20, 1);
  const auto grown = s.process_rss_bytes();
  ASSERT_TRUE(grown.has_value());
  EXPECT_GE(*grown, *rss + (48ull << 20)) << static_cast<int>(block[12345]);
}

TEST(SystemInfo, CpuTimeCountsEveryThread) {
  const SystemInfo& s = system_info();
  const auto before = s.process_cpu_ms();
  ASSERT_TRUE(before.has_value());
  // Each thread spins until it has used 200 ms of its own CPU time, however loaded the machine.
  auto spin = [] {
    volatile double x = 0;  // a new thread starts at (nearly) no CPU time
    for (;;) {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      if (ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000 >= 200) break;
      for (int i = 0; i < 10000; ++i) x = x + std::sqrt(x + 1.0);
    }
  };
  std::thread a(spin), b(spin);
  a.join();
  b.join();
  const auto after = s.process_cpu_ms();
  ASSERT_TRUE(after.has_value());
  // 400 ms of CPU in all, less the clock tick's rounding at both readings.
  EXPECT_GE(*after - *before, 380u);
}

TEST(SystemInfo, TheFakeAnswersWhatItWasGiven) {
  FakeSystemInfo f;
  f.set_logical_processors(6);
  f.set_memory({100, 40});
  f.set_process_cpu_ms(std::nullopt);
  EXPECT_EQ(f.logical_processors(), 6u);
  EXPECT_EQ(f.memory().total_bytes, 100u);
  EXPECT_EQ(f.memory().available_bytes, 40u);
  EXPECT_FALSE(f.process_cpu_ms().has_value());
}

}  // namespace
