#pragma once
// Jitter: how regularly a device delivers its buffers. Each data callback calls
// record_callback() first; from the second call on, the interval since the previous one is
// compared with the expected interval and the largest deviation is kept.
//
// Thread safety: record_callback() from the data callback (its previous time is under a mutex
// only that callback takes); max_deviation_us() and count() from any thread, without the lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "velmorrith/support/clock.hpp"

namespace velmorrith::audio_capture {

class Jitter {
 public:
  Jitter(std::shared_ptr<support::Clock> clock, std::uint64_t expected_interval_us);
  Jitter(const Jitter&) = delete;
  Jitter& operator=(const Jitter&) = delete;

  void record_callback() noexcept;

  [[nodiscard]] std::uint64_t expected_interval_us() const noexcept { return expected_us_; }
  // The largest |interval - expected| seen, in microseconds.
  [[nodiscard]] std::uint64_t max_deviation_us() const noexcept { return max_deviation_.load(std::memory_order_relaxed); }
  // Intervals measured (callbacks after the first).
  [[nodiscard]] std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  // Constant after construction.
  const std::shared_ptr<support::Clock> clock_;
  const std::uint64_t expected_us_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::optional<support::Clock::MonoTime> previous_;
  // Atomics, read without the lock.
  std::atomic<std::uint64_t> max_deviation_{0};
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace velmorrith::audio_capture
