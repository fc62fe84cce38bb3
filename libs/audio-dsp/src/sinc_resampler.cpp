#include "velmorrith/audio-dsp/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include <fmt/core.h>

namespace velmorrith::audio_dsp {

namespace {

constexpr std::size_t L = SincResampler::kSincLength;
constexpr std::size_t OS = SincResampler::kOversampling;
constexpr std::size_t kRows = OS + 3;  // rows -1 .. OS + 1

// Squared four-term Blackman-Harris window over x in [0, 1].
double window(double x) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double t = 2.0 * std::numbers::pi * x;
  const double w = a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

using v2d = double __attribute__((vector_size(16)));

// Dot products of x with four consecutive table rows, accumulated in double precision: float sums
// of 256 terms would cost the output about 8 dB of SNR. Two lanes and two accumulators per row
// (the compiler may not reassociate a sum on its own).
inline void dot4(const float* x, const float* rows, double out[4]) {
  v2d a[4] = {}, b[4] = {};
  for (std::size_t k = 0; k < L; k += 4) {
    const v2d x0{x[k], x[k + 1]}, x1{x[k + 2], x[k + 3]};
    for (std::size_t r = 0; r < 4; ++r) {
      const float* t = rows + r * L + k;
      a[r] += x0 * v2d{t[0], t[1]};
      b[r] += x1 * v2d{t[2], t[3]};
    }
  }
  for (std::size_t r = 0; r < 4; ++r) {
    const v2d s = a[r] + b[r];
    out[r] = s[0] + s[1];
  }
}

inline double dot1(const float* x, const double* taps) {
  v2d a{}, b{};
  for (std::size_t k = 0; k < L; k += 4) {
    a += v2d{x[k], x[k + 1]} * v2d{taps[k], taps[k + 1]};
    b += v2d{x[k + 2], x[k + 3]} * v2d{taps[k + 2], taps[k + 3]};
  }
  const v2d s = a + b;
  return s[0] + s[1];
}

// Lagrange weights of the four rows around a sub-row position mu in [0, 1).
inline void cubic_weights(double mu, double w[4]) {
  w[0] = -mu * (mu - 1.0) * (mu - 2.0) / 6.0;
  w[1] = (mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0;
  w[2] = -(mu + 1.0) * mu * (mu - 2.0) / 2.0;
  w[3] = (mu + 1.0) * mu * (mu - 1.0) / 6.0;
}

// Past this many distinct output phases the interpolated filters are not kept.
constexpr std::size_t kMaxPhases = 1024;

}  // namespace

// The squared four-term Blackman-Harris window's transform has a main lobe reaching 8 bins
// (1/L cycles per sample each) on either side of its centre: each term's transform reaches 4
// bins, and squaring the window convolves the transform with itself. A windowed sinc therefore
// passes from pass band to stop band over about 8/L cycles per sample, which is 16/L of the
// Nyquist frequency, and the cutoff sits that far below it: 1 - 16/256 = 0.9375 of the Nyquist
// frequency. When downsampling, the pass band must end below the output's Nyquist frequency, so
// the cutoff is lowered by the ratio (0.9375 / 3 of 24 kHz = 7.5 kHz from 48 kHz to 16 kHz).
double SincResampler::cutoff_for_ratio(double ratio) {
  constexpr double base = 1.0 - 16.0 / static_cast<double>(L);
  return base * std::min(ratio, 1.0);
}

SincResampler::SincResampler(std::uint32_t in, std::uint32_t out, std::size_t chunk)
    : in_rate_(in), out_rate_(out), chunk_(chunk) {}

SincResampler::~SincResampler() = default;

support::Result<std::unique_ptr<SincResampler>> SincResampler::create(std::uint32_t input_rate,
                                                                      std::uint32_t output_rate,
                                                                      std::size_t chunk_frames) {
  if (input_rate == 0 || output_rate == 0) return support::fail("sample rates must be above 0");
  if (chunk_frames == 0) return support::fail("chunk size must be above 0");
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  if (ratio < 1.0 / 256.0 || ratio > 256.0) {
    return support::fail("resample ratio {} is outside the supported range", ratio);
  }
  std::unique_ptr<SincResampler> r(new SincResampler(input_rate, output_rate, chunk_frames));
  r->cutoff_ = cutoff_for_ratio(ratio);
  r->build_table();
  r->build_phases();
  r->buffer_.assign(L + chunk_frames, 0.0f);
  r->centre_ = L / 2;
  return r;
}

void SincResampler::build_table() {
  table_.assign(kRows * L, 0.0f);
  const double c = cutoff_;
  const double half = static_cast<double>(L) / 2.0;
  std::vector<double> row(L);
  double gain = 1.0;
  for (std::size_t r = 0; r < kRows; ++r) {
    const double offset = (static_cast<double>(r) - 1.0) / static_cast<double>(OS);
    double sum = 0.0;
    for (std::size_t k = 0; k < L; ++k) {
      const double tau = (half - 1.0 - static_cast<double>(k)) + offset;
      double h = 0.0;
      if (tau >= -half && tau <= half) h = c * sinc(c * tau) * window((tau + half) / static_cast<double>(L));
      row[k] = h;
      sum += h;
    }
    // One gain for the whole table (from the row of offset 0) keeps unity gain at DC without
    // making the rows disagree with each other.
    if (r == 1) gain = sum != 0.0 ? 1.0 / sum : 1.0;
    for (std::size_t k = 0; k < L; ++k) table_[r * L + k] = static_cast<float>(row[k]);
  }
  for (float& v : table_) v = static_cast<float>(v * gain);
}

void SincResampler::row_position(std::uint64_t remainder, std::size_t& j, double& mu) const {
  const double q = static_cast<double>(remainder) * static_cast<double>(OS) / static_cast<double>(out_rate_);
  j = std::min(static_cast<std::size_t>(q), OS - 1);
  mu = q - static_cast<double>(j);
}

// Output positions fall on out_rate / gcd(in_rate, out_rate) distinct sub-sample offsets (one at
// 48 kHz, 160 at 44.1 kHz). Interpolating the table once per offset gives the same filter as
// interpolating four dot products per output, at a quarter of the work.
void SincResampler::build_phases() {
  phase_step_ = std::gcd(in_rate_, out_rate_);
  const std::size_t count = out_rate_ / phase_step_;
  if (count > kMaxPhases) return;
  phases_.assign(count * L, 0.0);
  double w[4];
  for (std::size_t p = 0; p < count; ++p) {
    std::size_t j = 0;
    double mu = 0.0;
    row_position(p * phase_step_, j, mu);
    cubic_weights(mu, w);
    for (std::size_t k = 0; k < L; ++k) {
      double v = 0.0;
      for (std::size_t i = 0; i < 4; ++i) v += w[i] * static_cast<double>(table_[(j + i) * L + k]);
      phases_[p * L + k] = v;
    }
  }
}

std::size_t SincResampler::max_output_frames() const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_) * ratio())) + 1;
}

double SincResampler::ratio() const { return static_cast<double>(out_rate_) / static_cast<double>(in_rate_); }

support::Result<void> SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != chunk_) {
    return support::fail("expected a chunk of {} frames, got {}", chunk_, chunk.size());
  }
  std::copy(chunk.begin(), chunk.end(), buffer_.begin() + L);
  const std::size_t end = L / 2 + chunk_;
  double w[4];
  double d[4];
  while (centre_ < end) {
    const float* x = buffer_.data() + centre_ - (L / 2 - 1);
    if (!phases_.empty()) {
      out.push_back(static_cast<float>(dot1(x, phases_.data() + (remainder_ / phase_step_) * L)));
    } else {
      std::size_t j = 0;
      double mu = 0.0;
      row_position(remainder_, j, mu);
      // Rows j-1 .. j+2 are stored at indices j .. j+3.
      dot4(x, table_.data() + j * L, d);
      cubic_weights(mu, w);
      out.push_back(static_cast<float>(w[0] * d[0] + w[1] * d[1] + w[2] * d[2] + w[3] * d[3]));
    }
    remainder_ += in_rate_;
    centre_ += remainder_ / out_rate_;
    remainder_ %= out_rate_;
  }
  std::copy(buffer_.end() - L, buffer_.end(), buffer_.begin());
  centre_ -= chunk_;
  return {};
}

}  // namespace velmorrith::audio_dsp
