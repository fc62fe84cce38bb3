#pragma once
// What the cloud tiers' per-chunk benches share: a made-up chunk of audio and the mean time of a
// call measured over many.

#include <chrono>
#include <cstddef>
#include <vector>

namespace velmorrith::bench {

// `n` samples of a fixed pattern in [-scale, scale], another for each seed.
inline std::vector<float> chunk_of(std::size_t n, int seed, float scale = 1.0f) {
  std::vector<float> c(n);
  for (std::size_t i = 0; i < n; ++i) {
    c[i] = scale * (static_cast<float>(((i * 7919 + static_cast<std::size_t>(seed) * 104729) % 2001)) / 1000.0f - 1.0f);
  }
  return c;
}

// Nanoseconds per call of `f(i)`, i from 0, over `calls` calls.
template <class F>
double ns_per_call(F f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace velmorrith::bench
