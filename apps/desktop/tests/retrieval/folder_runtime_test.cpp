// The folder indexing events, hold reasons and the watcher registry's view: payload texts, the
// folder sink through a recording shell, and the recognition status on a real store file.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "retrieval/folder_watchers.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/retrieval_state.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "wire/wire_folders.hpp"

namespace shell = velmorrith::platform::shell;
namespace store = velmorrith::store;
namespace support = velmorrith::support;
namespace indexer = velmorrith::indexer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::retrieval;

namespace {

// A state on a manual clock whose embedder does not load.
std::unique_ptr<retrieval::RetrievalState> open_state(const fs::path& dir) {
  // A loader that always fails is enough, because the tests in this file read only store rows,
  // pins and emitted events; none of them embeds text.
  return velmorrith::desktop::testing_retrieval::open_state(
      dir, std::make_shared<support::ManualClock>(),
      []() -> std::expected<retrieval::EmbedderHandle, std::string> { return std::unexpected(std::string("none")); });
}

// The percentage rounds down, so 999 of 1000 gives 99 and 100 appears only when nothing is left. A
// total of zero counts as finished, and more done than total (200 of 100) is capped at 100. The
// rows near the 64-bit maximum catch a plain done * 100, which would wrap. That maximum is odd, so
// half of it by integer division is just under 50 percent and gives 49.
TEST(FolderWire, PercentTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t done, total;
    unsigned want;
  };
  const Case cases[] = {
      {0, 0, 100},   {5, 0, 100},      {0, 10, 0},          {50, 100, 50},       {999, 1000, 99},
      {1, 3, 33},    {100, 100, 100},  {kMax - 1, kMax, 99}, {kMax / 2, kMax, 49}, {200, 100, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::percent_done(c.done, c.total), c.want) << c.done << " of " << c.total;
  }
}

// Halves round up: 0.5 gives 1 and 2.5 gives 3, where rounding to even would give 2. Negative
// values and NaN become 0, and values too large for the type stop at its maximum, since converting
// an out-of-range double to an integer is undefined. The last row is the largest double below
// 2^64, which must come through exactly and not be clamped.
TEST(FolderWire, SecondsLeftTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double in;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0.0, 0},  {0.49, 0}, {0.5, 1}, {1.49, 1}, {2.5, 3}, {-0.0, 0}, {-3.7, 0},
      {std::nan(""), 0}, {1e30, kMax}, {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), 0}, {18446744073709549568.0, 18446744073709549568ull},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::whole_seconds_left(c.in), c.want) << c.in;
}

// Elapsed time is cut to whole milliseconds, so 1999999999 ns gives 1999. In the progress payload,
// 250 of 600 files is 41.67 percent and is sent as 41, while 12.5 seconds is rounded up to 13.
TEST(FolderWire, ElapsedAndPayloads) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(wire::elapsed_ms(t0, t0 + 1999999999ns), 1999u);
  EXPECT_EQ(wire::elapsed_ms(t0, t0 + 2s), 2000u);
  // An end before its start gives 0; an unsigned result would otherwise wrap to a huge number.
  EXPECT_EQ(wire::elapsed_ms(t0 + 1ns, t0), 0u);
  // The percentage is the share of the files done.
  EXPECT_EQ(wire::folder_index_progress("s1", 250, 600, 12.5),
            R"({"sourceId":"s1","filesDone":250,"filesTotal":600,"percent":41,"secondsLeft":13})");
  EXPECT_EQ(wire::folder_index_stopped("s1", "disk_full", "No room."),
            R"({"sourceId":"s1","reason":"disk_full","message":"No room."})");
  // The id is escaped as JSON text. The reason follows from the flag alone: a pause names the live
  // session, and going on again sends null.
  EXPECT_EQ(wire::folder_index_paused("s\"1", true), R"({"sourceId":"s\"1","paused":true,"reason":"live_session"})");
  EXPECT_EQ(wire::folder_index_paused("s1", false), R"({"sourceId":"s1","paused":false,"reason":null})");
  EXPECT_EQ(wire::folder_catch_up("wake"), R"({"reason":"wake"})");
  EXPECT_EQ(wire::folder_reindex_batch(12, 2040), R"({"latencyMs":12,"syncLagMs":2040})");
}

// An entry counts as work when it has files waiting or a whole-folder pass due. A hold alone does
// not count, so both idle entries drop out although each carries a hold reason.
TEST(WatcherRegistry, PendingWorkListsOnlyWatchersWithSomethingWaiting) {
  WatcherMap map;
  auto set = [&](const std::string& id, std::uint64_t files, bool whole, std::uint8_t hold) {
    WatcherEntry e;
    e.status->files = files;
    e.status->whole_folder = whole;
    e.status->hold = hold;
    map.emplace(id, e);
  };
  set("idle-held", 0, false, kHoldLiveSession);
  set("idle-battery", 0, false, kHoldLowBattery);
  set("three", 3, false, kHoldLiveSession);
  set("whole", 0, true, kHoldLowBattery);
  set("free", 7, true, kHoldNone);
  const auto work = pending_folder_work(map);
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work.at("three"), (WaitingStatus{3, false, "live_session"}));
  EXPECT_EQ(work.at("whole"), (WaitingStatus{0, true, "low_battery"}));
  // Waiting work is listed even when nothing holds it, with no reason given. The file count and
  // the whole-folder flag are reported side by side; neither hides the other.
  EXPECT_EQ(work.at("free"), (WaitingStatus{7, true, std::nullopt}));
}

TEST(WatcherRegistry, PoisonedLockText) {
  WatcherRegistry registry;
  try {
    // The guard must still be alive at the throw: the lock is poisoned by being released while an
    // exception unwinds through its holder.
    auto g = registry.entries.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A later lock reports the poisoning as an error value with a fixed text and does not throw.
  auto again = registry.entries.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "watcher registry lock poisoned");
}

// Each test gets a real store holding one source, "s1". The battery probe passed by status()
// counts its calls, so a test can check both the answer and whether the battery was asked at all.
class FolderStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = open_state(temp_.dir);
    ASSERT_TRUE(state_);
    auto guard = state_->store.lock();
    ASSERT_TRUE((*guard)->upsert_source("s1", "/home/me/s1", "local_only").has_value());
  }
  std::expected<retrieval::FolderIndexStatus, std::string> status(bool low) {
    // Reset on each call, so asked_ speaks only of the latest status().
    asked_ = 0;
    auto guard = state_->store.lock();
    return retrieval::folder_index_status(*state_, **guard, "s1", [&, low] { return ++asked_, low; });
  }
  void pin(bool on) {
    // A failed ASSERT here returns from this helper only; the calling test runs on.
    ASSERT_TRUE(on ? state_->pin_session_folders().has_value() : state_->unpin_session_folders().has_value());
  }

  // Declared before state_ so that it is destroyed after it: the store is closed before its
  // directory object goes.
  velmorrith::desktop::testing_live::TempDir temp_{"velmorrith-folder-runtime"};
  std::unique_ptr<retrieval::RetrievalState> state_;
  int asked_ = 0;
};

TEST_F(FolderStatusTest, ReadingShowsOnlyWhenFilesWaitWithTheHoldThatApplies) {
  // With no file waiting there is no reading status, whatever the battery, and the battery is not
  // even asked.
  for (const bool low : {false, true}) {
    auto none = status(low);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->reading.has_value());
    EXPECT_EQ(asked_, 0);
  }
  {
    // The guard lives in its own block because status() takes the same lock.
    auto guard = state_->store.lock();
    ASSERT_TRUE((*guard)->queue_ocr("s1", "scan.pdf", std::string(64, 'a')).has_value());
  }
  auto free = status(false);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->reading, (retrieval::ReadingStatus{1, std::nullopt}));
  auto battery = status(true);  // 15 percent on battery
  EXPECT_EQ(battery->reading, (retrieval::ReadingStatus{1, "low_battery"}));
  pin(true);
  // The battery is still low here, but the live session comes first and is the reason shown.
  auto session = status(true);
  EXPECT_EQ(session->reading, (retrieval::ReadingStatus{1, "live_session"}));
  EXPECT_EQ(asked_, 0);  // the battery is not asked during a session
  pin(false);
  // With the session unpinned, the hold depends on the battery answer alone.
  EXPECT_EQ(retrieval::folder_hold(*state_, [] { return true; }), kHoldLowBattery);
  EXPECT_EQ(retrieval::folder_hold(*state_, [] { return false; }), kHoldNone);
}

// The sink is given no battery probe, so pinning the session folders is what turns its hold on and
// unpinning turns it off.
TEST_F(FolderStatusTest, TheFolderSinkEmitsAndHoldsOnlyForASession) {
  shell::TestShell shell(shell::Builder{}, shell::Context{});
  retrieval::FolderIndexSink sink(shell.app(), "s1", *state_);
  EXPECT_FALSE(sink.should_hold());
  pin(true);
  EXPECT_TRUE(sink.should_hold());
  pin(false);
  // The folder's passes go by the library's pacing.
  const indexer::FolderPassOptions pacing;
  EXPECT_EQ(pacing.hold_poll_interval, 200ms);
  EXPECT_EQ(pacing.batch_size({}, 0), 250u);
  // Without hold_final_progress(), a finished count is sent at once as 100 percent.
  sink.progress(indexer::IndexProgressUpdate{600, 600, 0, 0, 0.0});
  sink.paused(true);
  sink.paused(false);
  retrieval::emit_folder_catch_up(shell.app(), "launch");
  const auto t0 = std::chrono::steady_clock::time_point{} + 50s;
  // With no time for the change there is no lag to report, and no event goes out; the list below
  // holds just one batch event.
  retrieval::emit_folder_reindex_batch(shell.app(), t0, std::nullopt, t0 + 1s);
  // Latency runs from the start of the batch, 1 s, and the lag from the change 3 s before that, so
  // 1000 and 4000 ms.
  retrieval::emit_folder_reindex_batch(shell.app(), t0, t0 - 3s, t0 + 1s);
  std::vector<std::string> seen;
  for (const auto& e : shell.events()) seen.push_back(e.name + " " + e.payload);
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        R"(folder-index-progress-event {"sourceId":"s1","filesDone":600,"filesTotal":600,"percent":100,"secondsLeft":0})",
                        R"(folder-index-paused-event {"sourceId":"s1","paused":true,"reason":"live_session"})",
                        R"(folder-index-paused-event {"sourceId":"s1","paused":false,"reason":null})",
                        R"(folder-catch-up-event {"reason":"launch"})",
                        R"(folder-reindex-batch-event {"latencyMs":1000,"syncLagMs":4000})"));
}

// A pass that finishes a folder's indexing keeps its 100 % until the folder is recorded as
// indexed; a pass that fails after its last batch never says it; a stop for the disk is told.
TEST_F(FolderStatusTest, TheFinishingPassesHundredPercentWaitsForItsRelease) {
  shell::TestShell shell(shell::Builder{}, shell::Context{});
  retrieval::FolderIndexSink sink(shell.app(), "s1", *state_);
  // Set before any progress arrives. The 250 of 600 update still passes straight through; the 600
  // of 600 one is kept until release_final().
  sink.hold_final_progress();
  sink.progress(indexer::IndexProgressUpdate{250, 600, 0, 0, 9.0});
  sink.progress(indexer::IndexProgressUpdate{600, 600, 0, 0, 0.0});
  auto names = [&] {
    std::vector<std::string> seen;
    for (const auto& e : shell.events()) seen.push_back(e.payload);
    return seen;
  };
  EXPECT_THAT(names(), ::testing::ElementsAre(R"({"sourceId":"s1","filesDone":250,"filesTotal":600,"percent":41,"secondsLeft":9})"));
  sink.release_final();
  sink.release_final();  // once only
  EXPECT_THAT(names(), ::testing::ElementsAre(R"({"sourceId":"s1","filesDone":250,"filesTotal":600,"percent":41,"secondsLeft":9})",
                                              R"({"sourceId":"s1","filesDone":600,"filesTotal":600,"percent":100,"secondsLeft":0})"));
  retrieval::emit_folder_index_stopped(shell.app(), "s1", store::IndexError::revoked());  // not the disk: nothing
  retrieval::emit_folder_index_stopped(shell.app(), "s1", store::IndexError::disk_full());
  EXPECT_EQ(shell.events().back().name, "folder-index-stopped-event");
  // The three are the 250 of 600 progress, the released 100 percent and the disk stop, so neither
  // the second release nor the revoked error added one.
  EXPECT_EQ(shell.events().size(), 3u);
}

}  // namespace
