// The registry is process-wide and a sink, once installed, stays: every case starts and ends with
// no sink, and holds a queue of its own for the uses it declares before one, so the cases hold
// whether each runs in a process of its own or all run in one.
#include "velmorrith/egress/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmorrith/support/channel.hpp"

namespace velmorrith::egress {
namespace {

EgressEvent event(std::uint64_t bytes, EgressDirection d = EgressDirection::outbound) {
  return EgressEvent{"model-host", "On-device AI: the engine that runs the models", bytes, EgressCategory::model, d};
}

struct Recorder {
  std::mutex mutex;
  std::vector<EgressEvent> events;
  std::function<void(EgressEvent)> sink() {
    return [this](EgressEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<std::uint64_t> counts() {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.byte_count);
    return out;
  }
};

class EgressRegistry : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // A sink of an earlier case captures that case's locals: it must not outlive it.
  static void clear() { registry_lock()->sink = nullptr; }
  PendingUses uses;
};

TEST_F(EgressRegistry, EventsDeclaredBeforeTheSinkArriveInOrderThenEachGoesStraightThrough) {
  record_use(event(1));
  record_use(event(2, EgressDirection::inbound));
  record_use(event(3));
  Recorder r;
  install_sink(r.sink());
  EXPECT_EQ(r.counts(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r.events[1].direction, EgressDirection::inbound);
  record_use(event(4));
  EXPECT_EQ(r.counts(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(uses.events().empty());
}

// Queues nest: each case's uses wait in the queue held last; the install takes every queue's, in
// declaration order; a queue that goes takes its uses along, and later ones wait in the one it
// found; with none held, a use goes nowhere.
TEST_F(EgressRegistry, EachQueueKeepsTheUsesDeclaredWhileItIsTheLastAndGoesWithThem) {
  record_use(event(1));
  auto inner = std::make_unique<PendingUses>();
  record_use(event(2));
  EXPECT_EQ(uses.events(), (std::vector<EgressEvent>{event(1)}));
  EXPECT_EQ(inner->events(), (std::vector<EgressEvent>{event(2)}));
  inner.reset();
  record_use(event(3));
  EXPECT_EQ(uses.events(), (std::vector<EgressEvent>{event(1), event(3)}));  // 2 went with its queue

  // Held in turn and ended out of turn: the outer one goes first and the inner one still queues.
  auto outer = std::make_unique<PendingUses>();
  record_use(event(4));
  auto last = std::make_unique<PendingUses>();
  record_use(event(5));
  outer.reset();
  record_use(event(6));
  EXPECT_EQ(last->events(), (std::vector<EgressEvent>{event(5), event(6)}));
  Recorder r;
  install_sink(r.sink());
  EXPECT_EQ(r.counts(), (std::vector<std::uint64_t>{1, 3, 5, 6}));
  EXPECT_TRUE(uses.events().empty());
  EXPECT_TRUE(last->events().empty());
  last.reset();
  registry_lock()->sink = nullptr;
  record_use(event(7));
  EXPECT_EQ(uses.events(), (std::vector<EgressEvent>{event(7)}));
}

TEST(EgressRegistryWithoutAQueue, AUseDeclaredWithNoSinkAndNoQueueReachesNoLaterSink) {
  registry_lock()->sink = nullptr;
  record_use(event(1));
  Recorder r;
  {
    PendingUses uses;
    record_use(event(2));
    install_sink(r.sink());
  }
  record_use(event(3));
  registry_lock()->sink = nullptr;
  EXPECT_EQ(r.counts(), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(EgressRegistry, AnEmptyQueueInstallsWithoutCallingTheSink) {
  int calls = 0;
  install_sink([&](EgressEvent) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_NE(registry_lock()->sink, nullptr);
}

TEST_F(EgressRegistry, EightThreadsDeclaringDuringTheInstallLoseAndRepeatNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  Recorder r;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kEach; ++i) record_use(event(static_cast<std::uint64_t>(t) * kEach + i));
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  install_sink(r.sink());
  for (auto& th : threads) th.join();
  auto got = r.counts();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Replayed events may come after newer direct ones (the replay runs unlocked), but none is
  // lost or delivered twice.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST_F(EgressRegistry, ASecondSinkReplacesTheFirst) {
  Recorder first, second;
  install_sink(first.sink());
  record_use(event(1));
  std::weak_ptr<const std::function<void(EgressEvent)>> old = registry_lock()->sink;
  install_sink(second.sink());
  record_use(event(2));
  EXPECT_EQ(first.counts(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(second.counts(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(old.expired()) << "the registry still holds the first sink";
}

TEST_F(EgressRegistry, ASinkWhoseChannelIsClosedSwallowsEvents) {
  auto [tx, rx] = support::make_channel<EgressEvent>();
  install_sink([tx = std::move(tx)](EgressEvent e) { (void)tx.send(e); });
  record_use(event(1));
  EXPECT_EQ(rx.try_recv().value().byte_count, 1u);
  { auto gone = std::move(rx); }
  record_use(event(2));  // must neither throw nor block
  SUCCEED();
}

TEST_F(EgressRegistry, ParseAcceptsExactlyTheFourTexts) {
  EXPECT_EQ(EgressCategory::parse("content"), EgressCategory(EgressCategory::content));
  EXPECT_EQ(EgressCategory::parse("account"), EgressCategory(EgressCategory::account));
  EXPECT_EQ(EgressCategory::parse("model"), EgressCategory(EgressCategory::model));
  EXPECT_EQ(EgressCategory::parse("encrypted"), EgressCategory(EgressCategory::encrypted));
  for (const char* bad : {"Model", " model", "models", "", "model ", "CONTENT"}) {
    EXPECT_FALSE(EgressCategory::parse(bad).has_value()) << '"' << bad << '"';
  }
  for (auto c : {EgressCategory::content, EgressCategory::account, EgressCategory::model, EgressCategory::encrypted}) {
    EXPECT_EQ(EgressCategory::parse(EgressCategory(c).text()), EgressCategory(c));
  }
}

TEST_F(EgressRegistry, APoisonedLockStopsNeitherDeclarationsNorInstallation) {
  try {
    auto g = registry_lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  record_use(event(7));
  Recorder r;
  install_sink(r.sink());
  record_use(event(8));
  EXPECT_EQ(r.counts(), (std::vector<std::uint64_t>{7, 8}));
}

}  // namespace
}  // namespace velmorrith::egress
