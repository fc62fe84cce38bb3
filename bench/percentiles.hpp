#pragma once
// The p50/p99 summary the bench programs print: nearest-rank percentiles of per-call times.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmorrith::bench {

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Sorts `samples` in place; zeros for an empty list.
inline Percentiles percentiles(std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// The sample at fraction `q` of the sorted `v` (index q x size, the last for q = 1); zero for an
// empty list.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The middle sample of the sorted `v` (the upper of the two middle ones of an even count); zero
// for an empty list.
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace velmorrith::bench
