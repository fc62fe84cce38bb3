#pragma once
// A manual clock that counts how often a thread went to sleep on it, so a test can move time
// one worker pass at a time: advance, then wait until the worker is asleep again.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "velmorrith/support/clock.hpp"

namespace velmorrith::audio_capture::testing {

class StepClock final : public support::Clock {
 public:
  WallTime now() const override { return inner_.now(); }
  MonoTime monotonic_now() const override { return inner_.monotonic_now(); }
  bool sleep_for(Duration d, std::stop_token stop = {}) override {
    static thread_local ExitMarks marks;
    if (marks.add(ended_)) threads_seen_.fetch_add(1);
    sleeps_.fetch_add(1);
    return inner_.sleep_for(d, stop);
  }

  [[nodiscard]] int sleeps() const { return sleeps_.load(); }
  // The threads that have slept on this clock, and how many of them have ended since. A
  // thread's end is marked by a thread-local destructor, which runs as the thread exits and
  // so before a join of that thread returns.
  [[nodiscard]] int threads_seen() const { return threads_seen_.load(); }
  [[nodiscard]] int threads_ended() const { return ended_->load(); }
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
  // One thread's exit counters, one for each clock it slept on, bumped as the thread ends.
  struct ExitMarks {
    std::vector<std::shared_ptr<std::atomic<int>>> counters;
    bool add(const std::shared_ptr<std::atomic<int>>& c) {
      if (std::find(counters.begin(), counters.end(), c) != counters.end()) return false;
      counters.push_back(c);
      return true;
    }
    ~ExitMarks() {
      for (auto& c : counters) c->fetch_add(1);
    }
  };

  support::ManualClock inner_;
  std::atomic<int> sleeps_{0};
  std::atomic<int> threads_seen_{0};
  // Shared with the exit marks of the threads, which may end after the clock.
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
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
