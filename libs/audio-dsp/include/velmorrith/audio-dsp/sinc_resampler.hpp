#pragma once
// SincResampler: a fixed-ratio windowed-sinc sample-rate converter for one channel, fed in fixed
// chunks of input frames.
//
// The filter is 256 points long (in input samples), tabulated 256 times per input sample and
// read with cubic interpolation between table rows, under a squared Blackman-Harris window. Each
// output sample is centred half a filter length (128 input samples) behind the newest input, so a
// chunk yields its outputs at once: every chunk of N inputs gives the outputs whose centres fall
// inside it, about N x ratio of them, and after K chunks exactly ceil(K x N x ratio) outputs
// have come out (positions are kept as exact fractions, so nothing drifts over long runs).
//
// Thread safety: none; one thread owns an instance.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::audio_dsp {

class SincResampler {
 public:
  static constexpr std::size_t kSincLength = 256;
  static constexpr std::size_t kOversampling = 256;

  // Converts from `input_rate` to `output_rate` Hz in chunks of `chunk_frames` input samples.
  // Fails when a rate or the chunk is 0, or the ratio is outside [1/256, 256].
  [[nodiscard]] static support::Result<std::unique_ptr<SincResampler>> create(std::uint32_t input_rate,
                                                                              std::uint32_t output_rate,
                                                                              std::size_t chunk_frames);
  ~SincResampler();
  SincResampler(const SincResampler&) = delete;
  SincResampler& operator=(const SincResampler&) = delete;

  // Converts exactly one chunk, appending the outputs to `out`. Fails (and changes nothing)
  // when `chunk` is not chunk_frames() long.
  [[nodiscard]] support::Result<void> process(std::span<const float> chunk, std::vector<float>& out);

  [[nodiscard]] std::size_t chunk_frames() const { return chunk_; }
  // The most outputs one chunk can give.
  [[nodiscard]] std::size_t max_output_frames() const;
  // output_rate / input_rate.
  [[nodiscard]] double ratio() const;
  // The anti-alias cutoff as a fraction of the input's Nyquist frequency.
  [[nodiscard]] double cutoff() const { return cutoff_; }

  // The cutoff used for a conversion ratio: see the definition for why.
  [[nodiscard]] static double cutoff_for_ratio(double ratio);

 private:
  SincResampler(std::uint32_t in, std::uint32_t out, std::size_t chunk);
  void build_table();
  void build_phases();
  // The table row and the position between rows of an output at `remainder` / out_rate_.
  void row_position(std::uint64_t remainder, std::size_t& j, double& mu) const;

  // Constant after construction.
  const std::uint32_t in_rate_;
  const std::uint32_t out_rate_;
  const std::size_t chunk_;
  double cutoff_ = 0.0;
  // Rows -1 .. kOversampling + 1 of the filter, kSincLength values each; row j holds the taps for
  // a sub-sample offset of j / kOversampling.
  std::vector<float> table_;
  // The table interpolated at every output offset the ratio produces (offset p x phase_step_ /
  // out_rate_ at index p); empty when there are too many offsets to keep.
  std::vector<double> phases_;
  std::uint64_t phase_step_ = 1;

  // The last kSincLength inputs followed by the current chunk.
  std::vector<float> buffer_;
  // Centre of the next output, as whole input samples into buffer_ plus a remainder in units of
  // 1 / out_rate_ input samples (so the step of in_rate_ / out_rate_ is exact).
  std::size_t centre_ = 0;
  std::uint64_t remainder_ = 0;
};

}  // namespace velmorrith::audio_dsp
