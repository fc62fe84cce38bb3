/*
 * Supplies time and interruptible waiting in two forms, one on the system's clocks and one whose
 * time moves only when told to. In the manual one a single mutex guards both times, the count of
 * blocked waiters and the set of their deadlines. A waiter registers itself, waits for monotonic
 * time to reach its deadline and takes itself out again, notifying changed_ as it enters and
 * leaves. A controlling thread can thus wait until its waiters are blocked before it advances
 * time.
 */
#include "velmorrith/support/clock.hpp"

namespace velmorrith::support {

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::MonoTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Wakes on the stop request only; the predicate is false until then.
  cv.wait_for(lk, stop, d, [] { return false; });
  // A stop that arrives just as the time runs out still counts as interrupted.
  return !stop.stop_requested();
}

bool SystemClock::wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  MonoTime deadline, PredFn pred, void* pred_ctx) {
  while (!pred(pred_ctx)) {
    // The predicate is asked once more after a timeout, since it may have turned true as the
    // deadline passed.
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return pred(pred_ctx);
  }
  return true;
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime start)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1'000'000))) {}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lk(mutex_);
  return wall_;
}

Clock::MonoTime ManualClock::monotonic_now() const {
  std::lock_guard lk(mutex_);
  return mono_;
}

bool ManualClock::sleep_for(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  std::unique_lock lk(mutex_);
  // The deadline is computed and registered under one lock, so an advance cannot slip in between
  // and be missed.
  const MonoTime deadline = mono_ + d;
  ++blocked_;
  const auto mark = deadlines_.insert(deadline);
  changed_.notify_all();
  // Yields the predicate's value even when woken by a stop, so a stop that comes after the
  // deadline was reached still returns true.
  const bool reached = changed_.wait(lk, stop, [&] { return mono_ >= deadline; });
  --blocked_;
  deadlines_.erase(mark);
  changed_.notify_all();
  return reached;
}

void ManualClock::advance(Duration d) {
  // A negative step counts as zero, which keeps monotonic time from running backwards.
  if (d < Duration::zero()) d = Duration::zero();
  {
    std::lock_guard lk(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  changed_.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  {
    std::lock_guard lk(mutex_);
    wall_ = t;
  }
  changed_.notify_all();
}

int ManualClock::blocked() const {
  std::lock_guard lk(mutex_);
  return blocked_;
}

bool ManualClock::wait_for_blocked(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, real_timeout, [&] { return blocked_ >= n; });
}

// A waiter whose deadline has passed stays in the set until its thread has run. With deadlines 5 s
// and 10 s ahead, advancing by 5 s leaves this waiting until the first waiter has removed its
// mark.
bool ManualClock::wait_for_settled(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, real_timeout,
                           [&] { return blocked_ >= n && (deadlines_.empty() || *deadlines_.begin() > mono_); });
}

bool ManualClock::wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  MonoTime deadline, PredFn pred, void* pred_ctx) {
  std::multiset<MonoTime>::iterator mark;
  {
    std::lock_guard lk(mutex_);
    ++blocked_;
    mark = deadlines_.insert(deadline);
  }
  changed_.notify_all();
  bool result = false;
  while (true) {
    // The predicate runs under the caller's lock but without mutex_, so it may read this clock
    // without deadlock.
    if (pred(pred_ctx)) {
      result = true;
      break;
    }
    if (monotonic_now() >= deadline) break;
    // The caller's condition variable is notified by the caller's code, not by advance(), so
    // time is re-read after a short real-time slice; the predicate is seen at once on notify.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lk(mutex_);
    --blocked_;
    deadlines_.erase(mark);
  }
  changed_.notify_all();
  return result;
}

}  // namespace velmorrith::support
