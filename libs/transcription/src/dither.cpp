/*
 * Adds dither to samples, working on a local copy of the generator state and storing it back, so
 * successive calls continue one sequence.
 */
#include "dither.hpp"

#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local::dither {

void Generator::add(std::span<const float> in, std::span<float> out) {
  std::uint32_t x = state_;
  for (std::size_t i = 0; i < in.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float u = static_cast<float>(x) * 0x1p-32f;
    out[i] = in[i] + (2.0f * u - 1.0f) * kDitherAmplitude;
  }
  state_ = x;
}

}  // namespace velmorrith::transcription::local::dither
