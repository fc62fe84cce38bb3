/*
 * Checks a mutex that owns its data and becomes unusable once a holder is left by an exception.
 * lock() returns either a guard or an error naming the lock, so callers test the result before
 * reaching the data through it. Poisoning is decided when the guard is released.
 */
#include "velmorrith/support/mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using velmorrith::support::PoisonableMutex;

TEST(PoisonableMutex, HolderThatThrowsPoisonsTheLock) {
  PoisonableMutex<std::vector<int>> m("local index lock");
  {
    // The inner scope matters: the guard has to be released before the lock is taken again on this
    // thread.
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());

  EXPECT_THROW(
      {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        (*g)->push_back(2);
        throw std::runtime_error("half-way through an update");
      },
      std::runtime_error);

  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "local index lock poisoned");
  EXPECT_EQ(m.lock().error(), "local index lock poisoned");  // stays poisoned
}

TEST(PoisonableMutex, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  PoisonableMutex<int> m("counter lock", 0);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      // The first `*` opens the lock result, the second the guard.
      ++**g;
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

struct LocksInDestructor {
  PoisonableMutex<int>* m;
  ~LocksInDestructor() {
    // Taken and released normally while another exception unwinds this frame.
    auto g = m->lock();
    if (g) ++**g;
  }
};

TEST(PoisonableMutex, GuardTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  PoisonableMutex<int> m("cleanup lock", 0);
  try {
    // Its destructor locks while the exception is already in flight, so an exception being active
    // at release is not enough to poison. What counts is whether it began while the guard was
    // held.
    LocksInDestructor d{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(PoisonableMutex, ThrowOnAnotherThreadPoisonsForEveryone) {
  PoisonableMutex<> m("private sessions lock");
  std::thread t([&] {
    try {
      auto g = m.lock();
      throw 42;
    } catch (int) {
    }
  });
  t.join();
  EXPECT_EQ(m.lock().error(), "private sessions lock poisoned");
}

TEST(PoisonableMutex, ExcludesConcurrentHolders) {
  PoisonableMutex<long> m("sum lock", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto g = m.lock();
        const long seen = **g;
        **g = seen + 1;  // non-atomic read-modify-write: lost updates show a broken lock
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 10000 rounds; any overlap of two holders could lose an increment.
  EXPECT_EQ(**m.lock(), 40000);
}

}  // namespace
