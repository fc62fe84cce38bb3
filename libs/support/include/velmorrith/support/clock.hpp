#pragma once
// Clock: the one source of time for every wait, period and timeout, so tests can drive time.
//
// SystemClock reads the real clocks and sleeps for real. ManualClock stands still until a test
// calls advance(); a thread sleeping or waiting on it stays blocked until the clock has been
// advanced past its deadline (or its stop token fires), so a test of a 600 s rule takes no real
// time and runs the same way every time:
//
//   ManualClock clock;
//   std::jthread worker([&](std::stop_token st) { while (clock.sleep_for(1s, st)) poll(); });
//   clock.wait_for_blocked(1);   // the worker is asleep now
//   clock.advance(600s);         // it wakes once, sees 600 s have passed
//
// Thread safety: every member of both clocks may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace velmorrith::support {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Wall-clock time, for timestamps that are stored or shown.
  [[nodiscard]] virtual WallTime now() const = 0;
  // Milliseconds since the Unix epoch of now().
  [[nodiscard]] std::int64_t unix_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  // Monotonic time, for measuring periods and deadlines.
  [[nodiscard]] virtual MonoTime monotonic_now() const = 0;

  // Sleeps for `d`. Returns false when `stop` was requested before the time was up (at once if it
  // already was), true otherwise.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;

  // Waits on `cv` until `pred()` holds or the monotonic deadline passes; returns pred().
  // REQUIRES: `lock` holds the mutex that guards what `pred` reads, and whoever changes that
  // state notifies `cv` after changing it.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline, Pred pred) {
    return wait_until_impl(lock, cv, deadline, &call_pred<Pred>, &pred);
  }
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d, Pred pred) {
    return wait_until(lock, cv, monotonic_now() + d, std::move(pred));
  }

 protected:
  using PredFn = bool (*)(void*);
  virtual bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                               PredFn pred, void* pred_ctx) = 0;

 private:
  template <class Pred>
  static bool call_pred(void* p) {
    return static_cast<bool>((*static_cast<Pred*>(p))());
  }
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] WallTime now() const override;
  [[nodiscard]] MonoTime monotonic_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;

 protected:
  bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                       PredFn pred, void* pred_ctx) override;
};

// The process-wide SystemClock.
[[nodiscard]] std::shared_ptr<Clock> system_clock();

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time; monotonic time starts at an arbitrary fixed point.
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  [[nodiscard]] WallTime now() const override;
  [[nodiscard]] MonoTime monotonic_now() const override;
  // Blocks until the clock has been advanced by `d` from now (or `stop` is requested).
  bool sleep_for(Duration d, std::stop_token stop = {}) override;

  // Moves wall and monotonic time forward by `d` and wakes the sleepers and waiters it concerns.
  // REQUIRES: d >= 0.
  void advance(Duration d);
  // Sets wall time alone (monotonic time never goes back).
  void set_wall(WallTime t);

  // Threads now blocked in sleep_for or wait_until on this clock.
  [[nodiscard]] int blocked() const;
  // Waits (in real time, up to `real_timeout`) until at least `n` threads are blocked on this
  // clock; returns whether they are.
  bool wait_for_blocked(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // The same, but also until no blocked thread's deadline has passed: after an advance that
  // wakes a sleeper, this waits for it to have run and gone back to sleep (or to have ended, when
  // others still make up `n`), so the test's next step does not race the woken thread's.
  bool wait_for_settled(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 protected:
  bool wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                       PredFn pred, void* pred_ctx) override;

 private:
  // Guarded by mutex_; changes of any of them are signalled on changed_.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  MonoTime mono_;
  int blocked_ = 0;
  std::multiset<MonoTime> deadlines_;  // of the threads now blocked
};

}  // namespace velmorrith::support
