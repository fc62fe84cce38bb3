#pragma once
// The dither the local tier adds to every sample it feeds: one 32-bit xorshift generator carried
// over every sample of a session (x ^= x << 13; x ^= x >> 17; x ^= x << 5), each new state x
// turned into (2u - 1) * kDitherAmplitude with u = x * 2^-32, in single precision.

#include <cstdint>
#include <span>

namespace velmorrith::transcription::local::dither {

// The session's generator. Not thread-safe (a session is driven by one thread at a time).
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : state_(seed) {}

  // out[i] = in[i] + the next dither value, for every sample. REQUIRES: in.size() == out.size().
  void add(std::span<const float> in, std::span<float> out);

 private:
  std::uint32_t state_;  // after the last value handed out
};

}  // namespace velmorrith::transcription::local::dither
