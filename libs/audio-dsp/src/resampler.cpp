/*
 * Conditions device audio in two buffered steps: interleaved input is averaged to mono in
 * pending_, whole 10 ms frames go through the voice processor, and the processed samples gather in
 * resample_input_ until the converter can take a whole chunk. Both buffers carry their remainders
 * from one call to the next, so samples keep their order whatever the batch length. Failures of
 * either stage come back as a DspError, and the samples already taken from that stage's buffer are
 * not retried.
 */
#include "velmorrith/audio-dsp/resampler.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "audio_processor.hpp"
#include "velmorrith/audio-dsp/sinc_resampler.hpp"

namespace velmorrith::audio_dsp {

std::string DspError::display() const {
  switch (kind) {
    case Kind::Apm: return "audio processing module error: " + message;
    case Kind::Resample: return "resample error: " + message;
    case Kind::ChannelMismatch:
      return fmt::format("expected {}-channel interleaved input, got a buffer of length {} which is not a multiple of {}",
                         expected, len, expected);
  }
  return message;
}

// These are defaulted here because the header only forward-declares the two classes held by
// unique_ptr, and deleting them needs their full definitions.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<Resampler, DspError> Resampler::create(std::uint32_t input_rate, std::uint16_t channels) {
  auto sinc = SincResampler::create(input_rate, kOutputRate, kChunk);
  if (!sinc) return std::unexpected(DspError::resample(sinc.error().message));
  // The converter's ratio limit of 256 still admits rates from 63 to 99, where frame_len_ would be
  // 0 and the frame loop in process() would never end.
  if (input_rate < 100) return std::unexpected(DspError::resample(fmt::format("unsupported input rate {}", input_rate)));
  auto processor = AudioProcessor::create(input_rate);
  if (!processor) return std::unexpected(DspError::apm(processor.error()));
  Resampler r;
  r.input_rate_ = input_rate;
  r.channels_ = channels == 0 ? 1 : channels;
  r.frame_len_ = input_rate / 100;
  r.pending_.reserve(2 * r.frame_len_);
  r.resample_input_.reserve(2 * kChunk);
  r.processor_ = std::move(*processor);
  r.resampler_ = std::move(*sinc);
  return r;
}

std::expected<std::vector<float>, DspError> Resampler::process(std::span<const float> interleaved) {
  const std::size_t c = channels_;
  // Checked before pending_ is touched, so a refused buffer leaves the stream as it was.
  if (interleaved.size() % c != 0) {
    return std::unexpected(DspError::channel_mismatch(channels_, interleaved.size()));
  }
  if (c == 1) {
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
  } else {
    // Dividing by the channel count keeps the mix in the range of its inputs: 0.5 and 1.0 give
    // 0.75.
    const float scale = 1.0f / static_cast<float>(c);
    for (std::size_t i = 0; i < interleaved.size(); i += c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += interleaved[i + k];
      pending_.push_back(sum * scale);
    }
  }

  std::vector<float> batch;
  std::size_t taken = 0;
  while (pending_.size() - taken >= frame_len_) {
    // Kept as an offset because the insert may reallocate batch; the processor then works in place
    // on the copy.
    const std::size_t at = batch.size();
    batch.insert(batch.end(), pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                 pending_.begin() + static_cast<std::ptrdiff_t>(taken + frame_len_));
    taken += frame_len_;
    auto done = processor_->process(std::span<float>(batch.data() + at, frame_len_));
    if (!done) {
      // Removes the failing frame too, so the next call goes on with the samples after it. Frames
      // processed earlier in this call are lost with batch.
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
      return std::unexpected(DspError::apm(done.error()));
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  if (batch.empty()) return std::vector<float>{};

  resample_input_.insert(resample_input_.end(), batch.begin(), batch.end());
  std::vector<float> result;
  std::size_t used = 0;
  // At 44.1 kHz a frame is 441 samples: the first only waits, the second makes 882, of which one
  // chunk is converted and 402 stay.
  while (resample_input_.size() - used >= kChunk) {
    auto ok = resampler_->process(std::span<const float>(resample_input_.data() + used, kChunk), result);
    // Advanced before the check, so a failing chunk is erased rather than offered again on the
    // next call.
    used += kChunk;
    if (!ok) {
      resample_input_.erase(resample_input_.begin(), resample_input_.begin() + static_cast<std::ptrdiff_t>(used));
      return std::unexpected(DspError::resample(ok.error().message));
    }
  }
  resample_input_.erase(resample_input_.begin(), resample_input_.begin() + static_cast<std::ptrdiff_t>(used));
  return result;
}

}  // namespace velmorrith::audio_dsp
