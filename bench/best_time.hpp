// The best of a few warm runs of a piece of work, as the folder walk benches time it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace velmorrith::bench {

// The least wall time of `runs` runs of `body`, in milliseconds.
inline double best_ms(const std::function<void()>& body, int runs = 3) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace velmorrith::bench
