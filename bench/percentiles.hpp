#pragma once
// The p50/p99 summary the bench programs print: nearest-rank percentiles of per-call times.

#include <algorithm>
#include <cstddef>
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

}  // namespace velmorrith::bench
