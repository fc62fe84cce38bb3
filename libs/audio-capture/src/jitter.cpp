/*
 * Measures how far the gap between successive callbacks strays from the expected interval, keeping
 * the largest deviation in microseconds and a count of the gaps measured; the first call only sets
 * the starting time.
 */
#include "velmorrith/audio-capture/jitter.hpp"

#include <chrono>

namespace velmorrith::audio_capture {

Jitter::Jitter(std::shared_ptr<support::Clock> clock, std::uint64_t expected_interval_us)
    : clock_(std::move(clock)), expected_us_(expected_interval_us) {}

void Jitter::record_callback() noexcept {
  const auto now = clock_->monotonic_now();
  std::lock_guard lk(mutex_);
  if (previous_) {
    const auto since = now - *previous_;
    const std::int64_t interval = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    const std::int64_t diff = interval - static_cast<std::int64_t>(expected_us_);
    const std::uint64_t deviation = static_cast<std::uint64_t>(diff < 0 ? -diff : diff);
    std::uint64_t seen = max_deviation_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored maximum is no smaller than
    // this deviation.
    while (deviation > seen && !max_deviation_.compare_exchange_weak(seen, deviation, std::memory_order_relaxed)) {
    }
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  previous_ = now;
}

}  // namespace velmorrith::audio_capture
