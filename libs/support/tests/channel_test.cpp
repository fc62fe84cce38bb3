/*
 * Exercises the channel's two ends through their lifetimes: what a receiver sees while senders
 * live, after the last one goes, and what a sender gets once the receiver has gone. An end is
 * dropped by moving it into a local of a short block, whose close destroys it. Blocking calls are
 * tried with real threads, and the timeout runs on a ManualClock so that no test waits out its 30
 * seconds.
 */
#include "velmorrith/support/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velmorrith::support::make_channel;
using velmorrith::support::ManualClock;
using velmorrith::support::RecvTimeoutError;
using velmorrith::support::TryRecvError;

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  auto tx2 = tx;  // a copy is one more sender
  ASSERT_TRUE(tx.send("one").has_value());
  ASSERT_TRUE(tx2.send("two").has_value());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "one");
  EXPECT_EQ(rx.try_recv().value(), "two");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "one sender is still alive";
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(7).has_value());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::nullopt);
  // Disconnected, not Timeout: with no sender left, nothing can arrive within the second.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvTimeoutError::Disconnected);
}

TEST(Channel, SendGivesTheValueBackWhenTheReceiverIsGone) {
  // A move-only value shows that a failed send hands back the very object, since it could not have
  // been copied.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  auto back = tx.send(std::make_unique<int>(5));
  ASSERT_FALSE(back.has_value());
  ASSERT_NE(back.error(), nullptr);
  EXPECT_EQ(*back.error(), 5);
}

TEST(Channel, RecvBlocksUntilAValueOrTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(3);
    std::this_thread::sleep_for(20ms);
  });  // tx is destroyed when the thread ends
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  producer.join();
}

TEST(Channel, RecvTimeoutOnAManualClock) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  std::atomic<bool> timed_out{false};
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    EXPECT_EQ(rx.recv_timeout(30s, clock).error(), RecvTimeoutError::Timeout);
    timed_out = true;
    EXPECT_EQ(rx.recv_timeout(30s, clock).value(), 9);
  });
  // The clock may move only once the consumer is waiting; otherwise its 30 seconds would be
  // counted from the advanced time and the later steps would not reach the deadline.
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(29s);
  // Real time for a consumer woken too early, at 29 of 30 seconds, to set the flag and be caught.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(timed_out);
  clock.advance(1s);
  while (!timed_out) std::this_thread::yield();
  ASSERT_TRUE(tx.send(9).has_value());  // received by the second wait, whenever it starts
  consumer.join();
}

TEST(Channel, ManyProducersKeepEachOnesOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender, which goes away with the thread.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
    });
  }
  { auto drop = std::move(tx); }
  // The number expected next from each producer: values of different producers may mix, but each
  // one's own must come as 0, 1, 2 and so on.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // Ends when the last producer's copy is gone and the queue is empty. The test's own sender has
  // to be dropped beforehand, or recv would block here forever.
  while (auto v = rx.recv()) {
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  // Catches values lost at the end of a producer's run, which the order check alone would miss.
  EXPECT_EQ(total, kProducers * kEach);
  for (auto& t : producers) t.join();
}

}  // namespace
