#pragma once
// A manual clock that counts how often a thread went to sleep on it, so a test can move time
// one worker pass at a time: advance, then wait until the worker is asleep again.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "velmorrith/support/clock.hpp"

namespace velmorrith::audio_capture::testing {

class StepClock final : public support::Clock {
 public:
  WallTime now() const override { return inner_.now(); }
  MonoTime monotonic_now() const override { return inner_.monotonic_now(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override {
    sleeps_.fetch_add(1);
    return inner_.sleep_for(d, stop);
  }

  [[nodiscard]] int sleeps() const { return sleeps_.load(); }
  // Waits (real time) until the sleeper count reaches n and someone sleeps.
  // The bound only ends a hung test; a loaded machine may take seconds to run one pass.
  bool wait_sleeps(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (sleeps_.load() >= n && inner_.blocked() >= 1) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  // One worker pass: 100 ms later, and back asleep.
  bool tick(Duration d = std::chrono::milliseconds(100)) {
    const int n = sleeps_.load();
    if (!wait_sleeps(n)) return false;
    inner_.advance(d);
    return wait_sleeps(n + 1);
  }
  void advance(Duration d) { inner_.advance(d); }
  support::ManualClock& inner() { return inner_; }

 protected:
  bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                       PredFn pred, void* ctx) override {
    return inner_.wait_until(lock, cv, deadline, [&] { return pred(ctx); });
  }

 private:
  support::ManualClock inner_;
  std::atomic<int> sleeps_{0};
};

// Threads of this process now.
inline int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace velmorrith::audio_capture::testing
