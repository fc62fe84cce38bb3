// The best of a few warm runs of a piece of work, as the folder walk benches time it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace velmorrith::bench {

// The wall time of one run of `body`, in milliseconds.
template <class F>
double time_ms(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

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

// `ours` and `theirs` run once each, which goes first alternating with `round` so that neither
// always follows the other's page-cache warm-up; their results, ours first.
template <class Ours, class Theirs>
auto alternated(int round, Ours&& ours, Theirs&& theirs) {
  std::pair<decltype(ours()), decltype(theirs())> r{};
  if (round % 2 == 0) {
    r.first = ours();
    r.second = theirs();
  } else {
    r.second = theirs();
    r.first = ours();
  }
  return r;
}

}  // namespace velmorrith::bench
