#pragma once
// Waiting for a condition that another thread brings about: `pred` is asked every millisecond
// until it holds or `limit` has passed, and once more at the end, so a condition that comes
// true at the last moment still counts. A test waits on what it checks, never on a fixed time.
//
//   EXPECT_TRUE(eventually([&] { return seen.load() == 2; }));

#include <chrono>
#include <thread>

namespace velmorrith::desktop::testing_wait {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace velmorrith::desktop::testing_wait
