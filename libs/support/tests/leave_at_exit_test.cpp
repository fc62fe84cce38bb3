#include "velmorrith/support/leave_at_exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velmorrith::support::ExitLeave;
using velmorrith::support::LeavableStretch;
using velmorrith::support::left_by_exit;

// One thread's run: `before` outside any stretch, then `inside` in one, then it reports whether
// it was left.
struct OneThread {
  std::shared_ptr<ExitLeave> record = std::make_shared<ExitLeave>();
  std::promise<void> release_before, release_inside;
  std::atomic<bool> left{false};
  std::thread thread;

  void start() {
    thread = std::thread([this, before = release_before.get_future(), inside = release_inside.get_future()]() mutable {
      ExitLeave::OnThisThread mine(record);
      before.wait();
      {
        LeavableStretch stretch;
        inside.wait();
      }
      left = left_by_exit();
    });
  }
};

// The exit waits for a thread outside its stretch, leaves one inside it, and the thread, once
// out, knows it was left; a thread that ends without a stretch is joined, never left.
TEST(ExitLeave, AThreadIsLeftOnlyInsideItsStretchAndKnowsItWhenOut) {
  OneThread run;
  run.start();
  auto decided = std::async(std::launch::async, [&] { return run.record->wait_to_join_or_leave(); });
  EXPECT_EQ(decided.wait_for(50ms), std::future_status::timeout) << "outside the stretch the exit waits";
  run.release_before.set_value();
  ASSERT_EQ(decided.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(decided.get()) << "inside the stretch it is left";
  run.release_inside.set_value();
  run.thread.join();
  EXPECT_TRUE(run.left.load());

  OneThread ended;
  ended.start();
  ended.release_before.set_value();
  ended.release_inside.set_value();
  ended.thread.join();
  EXPECT_FALSE(ended.record->wait_to_join_or_leave()) << "an ended thread is joined";
  EXPECT_FALSE(ended.left.load());
}

// A stretch out of which the thread came before the exit looked is not one it is left in, and
// a thread with no record is never left.
TEST(ExitLeave, AStretchAlreadyOverOrAThreadWithoutARecordIsNeverLeft) {
  auto record = std::make_shared<ExitLeave>();
  std::promise<void> out, end;
  std::atomic<bool> left{true};
  std::thread t([&, wait_end = end.get_future()]() mutable {
    ExitLeave::OnThisThread mine(record);
    { LeavableStretch stretch; }
    left = left_by_exit();
    out.set_value();
    wait_end.wait();
  });
  out.get_future().wait();
  auto decided = std::async(std::launch::async, [&] { return record->wait_to_join_or_leave(); });
  EXPECT_EQ(decided.wait_for(50ms), std::future_status::timeout);
  end.set_value();
  t.join();
  EXPECT_FALSE(decided.get());
  EXPECT_FALSE(left.load());

  std::thread plain([&] {
    { LeavableStretch stretch; }
    left = left_by_exit();
  });
  plain.join();
  EXPECT_FALSE(left.load());
}

}  // namespace
