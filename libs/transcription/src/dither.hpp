#pragma once
// The dither the local tier adds to every sample it feeds: one 32-bit xorshift generator carried
// over every sample of a session (x ^= x << 13; x ^= x >> 17; x ^= x << 5), each new state x
// turned into (2u - 1) * kDitherAmplitude with u = x * 2^-32, in single precision.
//
// The generator is serial, but it is linear over GF(2): the state n steps ahead is a fixed linear
// map of the state, applied through byte-indexed tables. So a batch is cut into stretches
// ("lanes") whose start states come from those tables and which then run side by side in vector
// registers; every way below gives exactly the serial sequence, bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmorrith::transcription::local::dither {

// The values made at a time (64 ms at 16 kHz).
inline constexpr std::size_t kBatch = 1024;

// The next kBatch dither values after state `x`; answers the state after the last of them.
// Blocks of 16 lanes in four 4-wide registers (any x86-64).
std::uint32_t make_batch_sse2(std::uint32_t x, std::span<float, kBatch> values);
// 64 lanes in four 16-wide registers. REQUIRES: has_avx512() (AVX-512F and BW, and GFNI).
std::uint32_t make_batch_avx512(std::uint32_t x, std::span<float, kBatch> values);
[[nodiscard]] bool has_avx512();

// The session's generator: values are made a batch ahead, with the widest way this CPU runs, and
// handed out in order. Not thread-safe (a session is driven by one thread at a time).
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : state_(seed) {}

  // out[i] = in[i] + the next dither value, for every sample. REQUIRES: in.size() == out.size().
  void add(std::span<const float> in, std::span<float> out);

 private:
  void refill();

  std::uint32_t state_;        // after the last value made
  std::size_t next_ = kBatch;  // the first value of values_ not handed out yet
  alignas(64) std::array<float, kBatch> values_{};
};

}  // namespace velmorrith::transcription::local::dither
