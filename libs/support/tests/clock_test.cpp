#include "velmorrith/support/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velmorrith::support::Clock;
using velmorrith::support::ManualClock;
using velmorrith::support::SystemClock;

TEST(ManualClock, StandsStillUntilAdvanced) {
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  const auto mono0 = clock.monotonic_now();
  EXPECT_EQ(clock.unix_ms(), 1'700'000'000'123);
  EXPECT_EQ(clock.monotonic_now(), mono0);

  clock.advance(600s);
  EXPECT_EQ(clock.unix_ms(), 1'700'000'600'123);
  EXPECT_EQ(clock.monotonic_now() - mono0, 600s);

  clock.set_wall(Clock::WallTime(std::chrono::milliseconds(5)));
  EXPECT_EQ(clock.unix_ms(), 5);
  EXPECT_EQ(clock.monotonic_now() - mono0, 600s);  // wall changes leave monotonic time alone
}

TEST(ManualClock, SleeperWakesOnlyWhenAdvancedPastItsDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(300s));
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(299s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.blocked(), 1);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.blocked(), 0);
}

// A periodic worker woken by an advance has settled only once its pass is over and it sleeps
// again: until then a test's own step would race it.
TEST(ManualClock, SettledWaitsForAWokenSleeperToSleepAgain) {
  ManualClock clock;
  std::atomic<int> passes{0};
  std::atomic<bool> slow{true};
  std::jthread worker([&](std::stop_token st) {
    do {
      while (slow && passes > 0) std::this_thread::sleep_for(1ms);  // a pass that takes a while
      ++passes;
    } while (clock.sleep_for(30s, st));
  });
  ASSERT_TRUE(clock.wait_for_settled(1));
  EXPECT_EQ(passes, 1);
  clock.advance(30s);
  // Woken but held in its pass: still counted as blocked for a moment, never settled.
  EXPECT_FALSE(clock.wait_for_settled(1, 50ms));
  slow = false;
  ASSERT_TRUE(clock.wait_for_settled(1));
  EXPECT_EQ(passes, 2);
  clock.advance(29s);
  EXPECT_TRUE(clock.wait_for_settled(1));  // not due yet: nothing to wait for
  EXPECT_EQ(passes, 2);
}

TEST(ManualClock, StopRequestEndsTheSleepEarly) {
  ManualClock clock;
  std::jthread sleeper([&](std::stop_token st) { EXPECT_FALSE(clock.sleep_for(30s, st)); });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  sleeper.request_stop();
  sleeper.join();

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
  EXPECT_TRUE(clock.sleep_for(0s));  // nothing to wait for
}

TEST(ManualClock, ConditionWaitTimesOutOnManualTimeAndSeesNotifications) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> finished_waits{0};

  std::thread waiter([&] {
    std::unique_lock lk(m);
    EXPECT_FALSE(clock.wait_for(lk, cv, 30s, [&] { return flag; }));  // times out
    ++finished_waits;
    EXPECT_TRUE(clock.wait_for(lk, cv, 30s, [&] { return flag; }));  // notified
  });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished_waits, 0);
  clock.advance(1s);
  while (finished_waits == 0) std::this_thread::yield();
  ASSERT_TRUE(clock.wait_for_blocked(1));  // the second wait has begun
  {
    std::lock_guard lk(m);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(SystemClock, SleepsForRealAndWaitsWithDeadline) {
  SystemClock clock;
  const auto t0 = clock.monotonic_now();
  EXPECT_TRUE(clock.sleep_for(20ms));
  EXPECT_GE(clock.monotonic_now() - t0, 20ms);

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  const auto t1 = clock.monotonic_now();
  EXPECT_FALSE(clock.wait_for(lk, cv, 20ms, [] { return false; }));
  EXPECT_GE(clock.monotonic_now() - t1, 20ms);
  EXPECT_TRUE(clock.wait_for(lk, cv, 10s, [] { return true; }));

  std::jthread sleeper([&](std::stop_token st) { EXPECT_FALSE(clock.sleep_for(60s, st)); });
  const auto t2 = clock.monotonic_now();
  sleeper.request_stop();
  sleeper.join();
  EXPECT_LT(clock.monotonic_now() - t2, 10s);
}

}  // namespace
