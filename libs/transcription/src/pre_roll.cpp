/*
 * Keeps the latest CAPACITY_SAMPLES samples as timestamped chunks, discarding the oldest first,
 * until drain hands them over in order of arrival and leaves the buffer empty for reuse.
 */
#include "velmorrith/transcription/pre_roll.hpp"

#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::pre_roll {

void PreRoll::push(std::span<const float> samples, std::int64_t t_us) {
  chunks_.push_back(PreRollChunk{std::vector<float>(samples.begin(), samples.end()), t_us});
  total_samples_ += samples.size();
  while (total_samples_ > CAPACITY_SAMPLES) {
    if (chunks_.empty()) stop_program("samples > 0 means a chunk");
    const std::size_t excess = total_samples_ - CAPACITY_SAMPLES;
    PreRollChunk& oldest = chunks_.front();
    // Only part of the oldest chunk goes, and its time moves on to match: 800 samples over the
    // limit add 50,000 microseconds. A chunk no larger than the excess is popped whole.
    if (excess < oldest.samples.size()) {
      oldest.samples.erase(oldest.samples.begin(), oldest.samples.begin() + static_cast<std::ptrdiff_t>(excess));
      // Integer microseconds of the dropped samples, truncated.
      oldest.t_us += static_cast<std::int64_t>(excess) * 1'000'000 / 16'000;
      total_samples_ = CAPACITY_SAMPLES;
      break;
    }
    total_samples_ -= oldest.samples.size();
    chunks_.pop_front();
  }
}

std::vector<PreRollChunk> PreRoll::drain() {
  std::vector<PreRollChunk> out(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  total_samples_ = 0;
  return out;
}

}  // namespace velmorrith::transcription::pre_roll
