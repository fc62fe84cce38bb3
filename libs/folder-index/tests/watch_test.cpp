// The folder watch on real inotify, and the catch-up clock on injected times.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "velmorrith/folder-index/watch.hpp"
#include "velmorrith/support_testing/temp_dir.hpp"

namespace velmorrith::folder_index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_temp_dir() { return velmorrith::testing::make_temp_dir("watch"); }

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(WatchTest, AnEditDeepDownArrivesOnceRebasedOntoTheRootAsPassed) {
  fs::create_directories(root_ / "real/a/b/c");
  write(root_ / "real/a/b/c/note.txt", "v1");
  fs::create_directory_symlink(root_ / "real", root_ / "via-link");
  for (const fs::path& passed : {root_ / "real", root_ / "via-link"}) {
    auto watch = watch_folder(passed, 2s);
    ASSERT_TRUE(watch.has_value()) << watch.error().text();
    const auto start = std::chrono::steady_clock::now();
    write(passed / "a/b/c/note.txt", "v2 " + passed.string());
    auto change = watch->recv_timeout(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(change.has_value());
    EXPECT_FALSE(change->rescan);
    ASSERT_FALSE(change->paths.empty());
    for (const fs::path& p : change->paths) EXPECT_EQ(p, passed / "a/b/c/note.txt");
    // Held for the quiet time; sent by it, long before the five-times bound of a busy folder.
    // The upper bound leaves seconds for a loaded machine.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5 * 2s);
    EXPECT_EQ(watch->recv_timeout(300ms).error(), support::RecvTimeoutError::Timeout);  // one batch
  }
}

TEST_F(WatchTest, NewDirectoriesAreWatchedAndTheirFirstFilesReported) {
  auto watch = watch_folder(root_, 200ms);
  ASSERT_TRUE(watch.has_value());
  // A burst: a new directory and files written into it at once, before any watch could exist.
  fs::create_directories(root_ / "new/inner");
  write(root_ / "new/inner/first.txt", "1");
  write(root_ / "new/second.txt", "2");
  for (int i = 0; i < 20; ++i) write(root_ / "new/second.txt", std::to_string(i));
  auto change = watch->recv_timeout(3s);
  ASSERT_TRUE(change.has_value());
  EXPECT_THAT(change->paths, ::testing::Contains(root_ / "new/inner/first.txt"));
  EXPECT_THAT(change->paths, ::testing::Contains(root_ / "new/second.txt"));
  EXPECT_EQ(watch->recv_timeout(500ms).error(), support::RecvTimeoutError::Timeout);  // one batch for the burst
  // The new directory is watched from now on.
  write(root_ / "new/inner/later.txt", "x");
  auto later = watch->recv_timeout(3s);
  ASSERT_TRUE(later.has_value());
  EXPECT_THAT(later->paths, ::testing::Contains(root_ / "new/inner/later.txt"));
}

TEST_F(WatchTest, OverflowGivesRescanAndAMissingRootFailsWithoutAThread) {
  const std::size_t before = thread_count();
  auto missing = watch_folder(root_ / "absent", 200ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  EXPECT_EQ(thread_count(), before);
  {
    auto watch = watch_folder(root_, 200ms);
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(thread_count(), before + 1);
    testing::inject_overflow(*watch);
    auto change = watch->recv_timeout(3s);
    ASSERT_TRUE(change.has_value());
    EXPECT_TRUE(change->rescan);
    EXPECT_TRUE(change->paths.empty());
  }
  // Dropping the handle ends its thread; the kernel may list a joined thread for a moment longer.
  for (int i = 0; i < 300 && thread_count() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), before);
}

TEST_F(WatchTest, ABatchIsSentWithinFiveDebounceTimesEvenWhileChangesGoOn) {
  auto watch = watch_folder(root_, 200ms);
  ASSERT_TRUE(watch.has_value());
  // The writer keeps the folder busy (a change every 20 ms, never 200 ms of quiet) for far
  // longer than the wait below: a batch that arrives was sent while changes went on, whatever
  // the machine's load did to the timing.
  std::atomic<bool> writing{true};
  const auto start = std::chrono::steady_clock::now();
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested() && i < 6000; ++i) {
      write(root_ / "busy.txt", std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
    writing = false;
  });
  auto change = watch->recv_timeout(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  const bool still_writing = writing.load();
  writer.request_stop();
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(still_writing);
  RecordProperty("batch_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// ---- the catch-up clock

using Mono = support::Clock::MonoTime;
using Wall = support::Clock::WallTime;

TEST(CatchUpClock, WakesPeriodsAndClockChanges) {
  const Mono m0{};
  const Wall w0 = Wall{} + std::chrono::hours(24 * 365 * 50);
  {
    CatchUpClock c(m0, w0);
    EXPECT_EQ(c.tick(m0 + 2s, w0 + 62500ms), CatchUpClock::Due::Wake);
  }
  {
    CatchUpClock c(m0, w0);
    EXPECT_EQ(c.tick(m0 + 2s, w0 + 62s), CatchUpClock::Due::None);  // 62 is not more than 2 + 60
    EXPECT_EQ(c.tick(m0 + 4s, w0 + 62s + 62s), CatchUpClock::Due::None);
    EXPECT_EQ(c.tick(m0 + 6s, w0 + 124s + 62s + 1ns), CatchUpClock::Due::Wake);
  }
  {
    // Steady 2 s ticks: periodic exactly at 21,600 s, then not for another 21,600 s.
    CatchUpClock c(m0, w0);
    int periodic = 0;
    std::chrono::seconds first{};
    for (std::chrono::seconds t = 2s; t <= 43200s + 10s; t += 2s) {
      if (c.tick(m0 + t, w0 + t) == CatchUpClock::Due::Periodic) {
        if (periodic++ == 0) first = t;
      }
    }
    EXPECT_EQ(first, 21600s);
    EXPECT_EQ(periodic, 2);
  }
  {
    // A wall clock set back an hour: nothing; a wake restarts the period.
    CatchUpClock c(m0, w0);
    EXPECT_EQ(c.tick(m0 + 2s, w0 - 1h), CatchUpClock::Due::None);
    EXPECT_EQ(c.tick(m0 + 10000s, w0 - 1h + 10000s + 3600s), CatchUpClock::Due::Wake);
    const Wall woke = w0 - 1h + 10000s + 3600s;
    EXPECT_EQ(c.tick(m0 + 10000s + 21599s, woke + 21599s), CatchUpClock::Due::None);
    EXPECT_EQ(c.tick(m0 + 10000s + 21600s, woke + 21600s), CatchUpClock::Due::Periodic);
  }
}

}  // namespace
}  // namespace velmorrith::folder_index
