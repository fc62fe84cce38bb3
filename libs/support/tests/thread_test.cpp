/*
 * Checks how threads are started, named, stopped and joined. A thread started by name sends what
 * it sees of itself through a channel, and the test reads the messages in the order they were
 * sent. Failures inside a thread are read back from captured stderr once that thread has ended.
 * The last test joins one thread from outside and has a second act on its own handle, with an
 * atomic flag and a promise keeping the two sides in step.
 */
#include "velmorrith/support/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "velmorrith/support/channel.hpp"

namespace {

using velmorrith::support::current_thread_name;
using velmorrith::support::spawn_named;
using velmorrith::support::thread_name_for_system;

std::string system_name_of_this_thread() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadName, CutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(thread_name_for_system("indexer"), "indexer");
  EXPECT_EQ(thread_name_for_system("kept-folder-resume"), "kept-folder-res");
  EXPECT_EQ(thread_name_for_system("123456789012345"), "123456789012345");
  // "é" is two bytes at offsets 14 and 15: it does not fit and is dropped whole.
  EXPECT_EQ(thread_name_for_system("12345678901234\xC3\xA9xyz"), "12345678901234");
  // A four-byte character straddling the limit.
  EXPECT_EQ(thread_name_for_system("123456789012\xF0\x9F\x98\x80"), "123456789012");
  // Eleven digits and four bytes make exactly 15, so the character stays and only the z goes.
  EXPECT_EQ(thread_name_for_system("12345678901\xF0\x9F\x98\x80z"), "12345678901\xF0\x9F\x98\x80");
}

TEST(SpawnNamed, RunsNamedAndHandsOverItsStopToken) {
  auto [tx, rx] = velmorrith::support::make_channel<std::string>();
  auto t = spawn_named("kept-folder-resume", [tx = tx](std::stop_token st) {
    (void)tx.send(system_name_of_this_thread());
    (void)tx.send(current_thread_name());
    while (!st.stop_requested()) std::this_thread::yield();
    (void)tx.send("stopped");
  });
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // The system holds the first 15 of the name's 18 bytes, while current_thread_name() still gives
  // all of them.
  EXPECT_EQ(rx.recv(), "kept-folder-res");
  EXPECT_EQ(rx.recv(), "kept-folder-resume");
  // The thread loops until it is asked to stop, so a join before the request would never return.
  t->request_stop();
  t->join();
  EXPECT_EQ(rx.recv(), "stopped");
}

TEST(SpawnNamed, EscapedExceptionIsReportedAndTheProcessGoesOn) {
  // Capture starts before the threads do; each inner scope joins its thread, so both reports are
  // written by the time the capture is read.
  testing::internal::CaptureStderr();
  {
    auto t = spawn_named("watcher", [] { throw std::runtime_error("disk vanished"); });
    ASSERT_TRUE(t.has_value());
  }  // joined here
  {
    auto t = spawn_named("odd", [] { throw 7; });
    ASSERT_TRUE(t.has_value());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[TH-01] thread 'watcher' stopped by an exception: disk vanished\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[TH-01] thread 'odd' stopped by an exception: an exception that is not a std::exception\n"),
            std::string::npos)
      << err;
}

}  // namespace

// Another thread's handle is joined; a thread holding its own handle lets it go instead of
// waiting for itself.
TEST(JoinUnlessSelf, JoinsOthersAndDetachesItself) {
  std::atomic<bool> ended{false};
  auto other = velmorrith::support::spawn_named("other", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;
  });
  ASSERT_TRUE(other);
  velmorrith::support::join_unless_self(*other);
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(other->joinable());

  std::jthread self;
  // Holds the new thread back until its handle has been moved into self; without it the lambda
  // could read self while it is still being assigned.
  std::atomic<bool> started{false};
  std::promise<bool> detached;
  self = std::jthread([&] {
    while (!started.load()) std::this_thread::yield();
    velmorrith::support::join_unless_self(self);
    detached.set_value(!self.joinable());
  });
  started = true;
  auto f = detached.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  velmorrith::support::join_unless_self(self);  // nothing left to join
}
