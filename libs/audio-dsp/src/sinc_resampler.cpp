#include "velmorrith/audio-dsp/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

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

using v4 = float __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Dot products of x with four consecutive table rows, four lanes at a time (the sum is
// reassociated on purpose: the compiler may not do it for floats on its own).
inline void dot4(const float* x, const float* rows, float out[4]) {
  v4 s0{}, s1{}, s2{}, s3{};
  for (std::size_t k = 0; k < L; k += 4) {
    const v4 xv = load4(x + k);
    s0 += xv * load4(rows + k);
    s1 += xv * load4(rows + L + k);
    s2 += xv * load4(rows + 2 * L + k);
    s3 += xv * load4(rows + 3 * L + k);
  }
  out[0] = s0[0] + s0[1] + s0[2] + s0[3];
  out[1] = s1[0] + s1[1] + s1[2] + s1[3];
  out[2] = s2[0] + s2[1] + s2[2] + s2[3];
  out[3] = s3[0] + s3[1] + s3[2] + s3[3];
}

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
  float d[4];
  while (centre_ < end) {
    const double q = static_cast<double>(remainder_) * static_cast<double>(OS) / static_cast<double>(out_rate_);
    std::size_t j = static_cast<std::size_t>(q);
    if (j >= OS) j = OS - 1;
    const double mu = q - static_cast<double>(j);
    // Rows j-1 .. j+2 are stored at indices j .. j+3.
    dot4(buffer_.data() + centre_ - (L / 2 - 1), table_.data() + j * L, d);
    const double wm1 = -mu * (mu - 1.0) * (mu - 2.0) / 6.0;
    const double w0 = (mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0;
    const double w1 = -(mu + 1.0) * mu * (mu - 2.0) / 2.0;
    const double w2 = (mu + 1.0) * mu * (mu - 1.0) / 6.0;
    out.push_back(static_cast<float>(wm1 * d[0] + w0 * d[1] + w1 * d[2] + w2 * d[3]));
    remainder_ += in_rate_;
    centre_ += remainder_ / out_rate_;
    remainder_ %= out_rate_;
  }
  std::copy(buffer_.end() - L, buffer_.end(), buffer_.begin());
  centre_ -= chunk_;
  return {};
}

}  // namespace velmorrith::audio_dsp
