#pragma once
// Tone helpers of the conditioning tests: a sine generator and the frequency and level of a
// steady tone in a buffer.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace velmorrith::audio_dsp::testing {

inline std::vector<float> sine(double hz, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

inline double rms(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Frequency from the rising zero crossings (linearly interpolated) between the first and last one.
inline double tone_frequency(std::span<const float> v, double rate) {
  double first = -1.0, last = -1.0;
  std::size_t cycles = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
      const double t = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0.0) first = t; else ++cycles;
      last = t;
    }
  }
  if (cycles == 0) return 0.0;
  return static_cast<double>(cycles) * rate / (last - first);
}

}  // namespace velmorrith::audio_dsp::testing
