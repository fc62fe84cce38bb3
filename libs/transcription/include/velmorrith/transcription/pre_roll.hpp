#pragma once
// PreRoll: the last half second of a source's 16 kHz audio, kept while nobody speaks so that the
// first syllables still reach the recognizer once voice activity is detected.
//
// A bounded queue of timestamped chunks holding at most CAPACITY_SAMPLES samples: the oldest
// audio goes first, a chunk cut at its front keeps the exact time of its new first sample.
//
// Thread safety: none; each conditioning thread owns its own PreRoll.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace velmorrith::transcription::pre_roll {

struct PreRollChunk {
  std::vector<float> samples;  // mono, 16 kHz
  std::int64_t t_us = 0;       // capture time of the first sample, microseconds
  friend bool operator==(const PreRollChunk&, const PreRollChunk&) = default;
};

class PreRoll {
 public:
  // 0.5 s at 16,000 samples per second.
  static constexpr std::size_t CAPACITY_SAMPLES = 8000;

  PreRoll() = default;

  // Keeps a copy of `samples` (also an empty one) as the newest chunk, then trims the oldest
  // audio back to the capacity.
  void push(std::span<const float> samples, std::int64_t t_us);
  // Every chunk, oldest first; the buffer is empty afterwards.
  [[nodiscard]] std::vector<PreRollChunk> drain();

  [[nodiscard]] std::size_t total_samples() const { return total_samples_; }
  [[nodiscard]] std::size_t chunk_count() const { return chunks_.size(); }
  [[nodiscard]] const std::deque<PreRollChunk>& chunks() const { return chunks_; }

 private:
  // Invariants: total_samples_ is the sum of the chunk lengths and at most CAPACITY_SAMPLES
  // after every operation; total_samples_ > 0 means a chunk is queued.
  std::deque<PreRollChunk> chunks_;
  std::size_t total_samples_ = 0;
};

}  // namespace velmorrith::transcription::pre_roll
