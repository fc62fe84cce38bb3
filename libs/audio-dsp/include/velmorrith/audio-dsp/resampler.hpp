#pragma once
// Resampler: turns a device's interleaved 32-bit float audio at its own rate and channel count
// into 16 kHz mono for voice activity and speech recognition, in three stages: the channels are
// averaged to mono, a real-time voice processor (echo cancellation without a far-end signal,
// noise suppression, high-pass filter, adaptive digital gain) runs over 10 ms frames at the
// device rate, and a windowed-sinc converter brings the processed audio to 16 kHz in chunks of
// 480 samples. Samples that do not yet fill a frame or a chunk wait for the next call, so a
// caller may hand over batches of any length; audio therefore comes out in steps of 480
// processed samples (160 outputs per step at 48 kHz, 174 or 175 at 44.1 kHz).
//
// Thread safety: none; one conditioning thread owns each instance.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmorrith::audio_dsp {

class SincResampler;
class AudioProcessor;

// The failures of the conditioning stages. display() gives the text the live session prints.
struct DspError {
  enum class Kind : std::uint8_t { Apm, Resample, ChannelMismatch };
  Kind kind = Kind::Resample;
  std::string message;          // Apm, Resample
  std::uint16_t expected = 0;   // ChannelMismatch: the channel count
  std::size_t len = 0;          // ChannelMismatch: the buffer length

  static DspError apm(std::string m) { return {Kind::Apm, std::move(m), 0, 0}; }
  static DspError resample(std::string m) { return {Kind::Resample, std::move(m), 0, 0}; }
  static DspError channel_mismatch(std::uint16_t expected, std::size_t len) {
    return {Kind::ChannelMismatch, {}, expected, len};
  }

  // "audio processing module error: <message>", "resample error: <message>", or
  // "expected <c>-channel interleaved input, got a buffer of length <n> which is not a multiple of <c>".
  [[nodiscard]] std::string display() const;
  friend bool operator==(const DspError&, const DspError&) = default;
};

class Resampler {
 public:
  static constexpr std::uint32_t kOutputRate = 16000;
  static constexpr std::size_t kChunk = 480;

  // `channels` 0 is treated as 1. Fails with Resample when the converter refuses the rates and
  // with Apm when the voice processor refuses its configuration.
  [[nodiscard]] static std::expected<Resampler, DspError> create(std::uint32_t input_rate, std::uint16_t channels);

  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // The 16 kHz mono samples that became ready (possibly none). A length that is not a multiple
  // of the channel count fails with ChannelMismatch before anything changes; a processor or
  // converter failure fails the call (the frames taken in it are lost).
  [[nodiscard]] std::expected<std::vector<float>, DspError> process(std::span<const float> interleaved);

  [[nodiscard]] std::uint32_t input_rate() const { return input_rate_; }
  [[nodiscard]] std::uint16_t channels() const { return channels_; }
  [[nodiscard]] std::size_t frame_len() const { return frame_len_; }
  // Mono samples waiting for a whole 10 ms frame.
  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  // Processed samples waiting for a whole converter chunk.
  [[nodiscard]] std::size_t resample_pending() const { return resample_input_.size(); }

 private:
  Resampler() = default;

  std::uint32_t input_rate_ = 0;
  std::uint16_t channels_ = 1;  // never 0
  std::size_t frame_len_ = 0;
  std::vector<float> pending_;
  std::vector<float> resample_input_;
  std::unique_ptr<AudioProcessor> processor_;
  std::unique_ptr<SincResampler> resampler_;
};

}  // namespace velmorrith::audio_dsp
