#pragma once
// The dither the local tier adds to every sample it feeds: one 32-bit xorshift generator carried
// over every sample of a session (x ^= x << 13; x ^= x >> 17; x ^= x << 5), each new state x
// turned into (2u - 1) * kDitherAmplitude with u = x * 2^-32, in single precision.
//
// The generator is serial, but it is linear over GF(2): the state n steps ahead is a fixed linear
// map of the state, applied through byte-indexed tables. So a block is cut into stretches ("lanes")
// whose start states come from those tables and which then run side by side in vector registers;
// every way below gives exactly the serial sequence, bit for bit.

#include <cstdint>
#include <span>

namespace velmorrith::transcription::local::dither {

// Writes in[i] + dither to out[i] for every sample, starting from state `x`; answers the state
// after the last sample. Takes the widest way this CPU runs. REQUIRES: in.size() == out.size().
std::uint32_t add(std::uint32_t x, std::span<const float> in, std::span<float> out);

// The ways `add` chooses from, so tests can hold each one to the plain form.
// One sample after the other.
std::uint32_t add_serial(std::uint32_t x, std::span<const float> in, std::span<float> out);
// Blocks of 8 lanes in two 4-wide registers (any x86-64).
std::uint32_t add_sse2(std::uint32_t x, std::span<const float> in, std::span<float> out);
// Blocks of 16 lanes in one 16-wide register. REQUIRES: has_avx512().
std::uint32_t add_avx512(std::uint32_t x, std::span<const float> in, std::span<float> out);
[[nodiscard]] bool has_avx512();

}  // namespace velmorrith::transcription::local::dither
