#pragma once
// RingBuffer: the single-producer single-consumer ring of 32-bit float samples between a device
// callback (the one writer) and a DSP thread (the one reader). A full ring refuses the newest
// samples and counts them; stored samples are never overwritten before they are drained.
//
// Sample k (counting from creation) lives in slot k mod capacity. The write count is published
// with release ordering after the samples are stored; the read cursor likewise after they are
// copied out. Neither side waits for the other and the write path never allocates.
//
// Thread safety: write() from one thread, drain() from one thread, dropped() from any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmorrith::audio_capture {

class RingBuffer {
 public:
  // REQUIRES: capacity > 0 (the program stops otherwise). All samples start at 0.0.
  explicit RingBuffer(std::uint64_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores as many samples as fit, in order; counts the rest as dropped.
  void write(std::span<const float> samples) noexcept;
  // Appends every unread sample to `out` in order and advances the read cursor.
  void drain(std::vector<float>& out);

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  // Samples refused because the ring was full; only grows.
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Samples ever stored.
  [[nodiscard]] std::uint64_t write_count() const noexcept { return write_count_.load(std::memory_order_acquire); }

 private:
  // Constant after construction.
  const std::uint64_t capacity_;
  const std::unique_ptr<float[]> samples_;
  // Written by the producer only.
  std::atomic<std::uint64_t> write_count_{0};
  // Written by the consumer only.
  std::atomic<std::uint64_t> read_cursor_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace velmorrith::audio_capture
