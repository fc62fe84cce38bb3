#include "velmorrith/audio-capture/ring_buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmorrith::audio_capture {

namespace {
std::uint64_t checked_capacity(std::uint64_t capacity) {
  if (capacity == 0) {
    std::fputs("a ring buffer needs a capacity above 0\n", stderr);
    std::abort();
  }
  return capacity;
}
}  // namespace

// new float[n]() throws bad_alloc (or bad_array_new_length) for a size that overflows: a fatal
// allocation error, as no caller can do without its ring.
RingBuffer::RingBuffer(std::uint64_t capacity)
    : capacity_(checked_capacity(capacity)), samples_(new float[static_cast<std::size_t>(capacity)]()) {}

void RingBuffer::write(std::span<const float> input) noexcept {
  const std::uint64_t written = write_count_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_cursor_.load(std::memory_order_acquire);
  const std::uint64_t free = read + capacity_ - written;
  const std::uint64_t n = input.size();
  const std::uint64_t k = std::min(free, n);
  // At most two contiguous runs: up to the end of the array, then from its start.
  const std::uint64_t at = written % capacity_;
  const std::uint64_t first = std::min(k, capacity_ - at);
  std::copy_n(input.data(), first, samples_.get() + at);
  std::copy_n(input.data() + first, k - first, samples_.get());
  write_count_.store(written + k, std::memory_order_release);
  if (n > k) dropped_.fetch_add(n - k, std::memory_order_relaxed);
}

void RingBuffer::drain(std::vector<float>& out) {
  const std::uint64_t end = write_count_.load(std::memory_order_acquire);
  const std::uint64_t start = read_cursor_.load(std::memory_order_relaxed);
  const std::uint64_t n = end - start;
  if (n == 0) return;
  out.reserve(out.size() + n);
  const std::uint64_t at = start % capacity_;
  const std::uint64_t first = std::min(n, capacity_ - at);
  out.insert(out.end(), samples_.get() + at, samples_.get() + at + first);
  out.insert(out.end(), samples_.get(), samples_.get() + (n - first));
  read_cursor_.store(end, std::memory_order_release);
}

}  // namespace velmorrith::audio_capture
