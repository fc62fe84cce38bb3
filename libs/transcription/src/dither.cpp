#include "dither.hpp"

// GCC 12 warns inside its own AVX-512 headers (their "undefined" values).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <array>
#include <cstring>

#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local::dither {

namespace {

constexpr std::uint32_t step(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The dither of one state, in single precision as the samples are.
float dither_of(std::uint32_t x) {
  const float u = static_cast<float>(x) * 0x1p-32f;
  return (2.0f * u - 1.0f) * kDitherAmplitude;
}

// The state `n` steps ahead, as four byte-indexed tables: by linearity it is the XOR of what
// each byte of the state becomes on its own. Built at compile time.
template <std::size_t n>
struct Jump {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  constexpr Jump() {
    std::array<std::uint32_t, 32> bit{};
    for (std::size_t b = 0; b < 32; ++b) {
      std::uint32_t x = std::uint32_t{1} << b;
      for (std::size_t i = 0; i < n; ++i) x = step(x);
      bit[b] = x;
    }
    for (std::size_t byte = 0; byte < 4; ++byte) {
      for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t x = 0;
        for (std::size_t b = 0; b < 8; ++b) {
          if ((v >> b) & 1u) x ^= bit[8 * byte + b];
        }
        t[byte][v] = x;
      }
    }
  }
  [[nodiscard]] std::uint32_t operator()(std::uint32_t x) const {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
  }
};

constexpr Jump<20> kAhead20;
constexpr Jump<40> kAhead40;
constexpr Jump<80> kAhead80;
constexpr Jump<160> kAhead160;

// ---- 8 lanes of 40 samples in two 4-wide registers (baseline x86-64)

constexpr std::size_t kNarrowLanes = 8;
constexpr std::size_t kNarrowLaneLength = 40;
constexpr std::size_t kNarrowBlock = kNarrowLanes * kNarrowLaneLength;

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

U32x4 step(U32x4 x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// dither_of on four states. The unsigned-to-float conversion goes through two exact halves, so
// the one rounding of their sum gives the same float as the scalar conversion.
F32x4 dither_of(U32x4 x) {
  const F32x4 hi = __builtin_convertvector(reinterpret_cast<I32x4>(x >> 16), F32x4);
  const F32x4 lo = __builtin_convertvector(reinterpret_cast<I32x4>(x & 0xFFFFu), F32x4);
  const F32x4 u = (hi * 65536.0f + lo) * 0x1p-32f;
  return (2.0f * u - 1.0f) * kDitherAmplitude;
}

// Transposes four rows of four: afterwards row j holds what was column j.
void transpose(F32x4& r0, F32x4& r1, F32x4& r2, F32x4& r3) {
  const F32x4 t0 = __builtin_shuffle(r0, r1, I32x4{0, 4, 1, 5});
  const F32x4 t1 = __builtin_shuffle(r0, r1, I32x4{2, 6, 3, 7});
  const F32x4 t2 = __builtin_shuffle(r2, r3, I32x4{0, 4, 1, 5});
  const F32x4 t3 = __builtin_shuffle(r2, r3, I32x4{2, 6, 3, 7});
  r0 = __builtin_shuffle(t0, t2, I32x4{0, 1, 4, 5});
  r1 = __builtin_shuffle(t0, t2, I32x4{2, 3, 6, 7});
  r2 = __builtin_shuffle(t1, t3, I32x4{0, 1, 4, 5});
  r3 = __builtin_shuffle(t1, t3, I32x4{2, 3, 6, 7});
}

// out[0..4) = in[0..4) + d, unaligned.
void add_four(const float* in, float* out, F32x4 d) {
  F32x4 v;
  std::memcpy(&v, in, sizeof v);
  v += d;
  std::memcpy(out, &v, sizeof v);
}

// Whole blocks of kNarrowBlock samples; answers the state after them.
std::uint32_t narrow_blocks(std::uint32_t x, const float* in, float* out, std::size_t blocks) {
  static_assert(kNarrowLanes == 8 && kNarrowLaneLength == 40);
  for (std::size_t blk = 0; blk < blocks; ++blk, in += kNarrowBlock, out += kNarrowBlock) {
    // Lane j starts 40 j samples into the block; the jumps go as a tree to keep the chain short.
    const std::uint32_t s4 = kAhead160(x);
    const std::uint32_t s2 = kAhead80(x);
    const std::uint32_t s6 = kAhead80(s4);
    U32x4 a{x, kAhead40(x), s2, kAhead40(s2)};
    U32x4 b{s4, kAhead40(s4), s6, kAhead40(s6)};
    // Four steps at a time: a step's vector holds one sample of each lane, so a 4 x 4 transpose
    // in registers turns four steps into four consecutive samples of each lane.
    for (std::size_t k = 0; k < kNarrowLaneLength; k += 4) {
      std::array<F32x4, 4> da;
      std::array<F32x4, 4> db;
      for (std::size_t s = 0; s < 4; ++s) {
        a = step(a);
        b = step(b);
        da[s] = dither_of(a);
        db[s] = dither_of(b);
      }
      transpose(da[0], da[1], da[2], da[3]);
      transpose(db[0], db[1], db[2], db[3]);
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t at = j * kNarrowLaneLength + k;
        add_four(in + at, out + at, da[j]);
        const std::size_t at_b = (j + 4) * kNarrowLaneLength + k;
        add_four(in + at_b, out + at_b, db[j]);
      }
    }
    x = b[3];
  }
  return x;
}

// ---- 16 lanes of 20 samples in one 16-wide register (AVX-512F)

constexpr std::size_t kWideLanes = 16;
constexpr std::size_t kWideLaneLength = 20;
constexpr std::size_t kWideBlock = kWideLanes * kWideLaneLength;

// Lane j starts 20 j samples into the block; the jumps go as a tree of depth four. Kept out of
// line, as plain scalar code: folded into the vector loop it gets vectorised into lane shuffles.
[[gnu::noinline]] void wide_starts(std::uint32_t x, std::array<std::uint32_t, kWideLanes>& s) {
  s[0] = x;
  s[8] = kAhead160(x);
  s[4] = kAhead80(x);
  s[12] = kAhead80(s[8]);
  s[2] = kAhead40(x);
  s[6] = kAhead40(s[4]);
  s[10] = kAhead40(s[8]);
  s[14] = kAhead40(s[12]);
  s[1] = kAhead20(s[0]);
  s[3] = kAhead20(s[2]);
  s[5] = kAhead20(s[4]);
  s[7] = kAhead20(s[6]);
  s[9] = kAhead20(s[8]);
  s[11] = kAhead20(s[10]);
  s[13] = kAhead20(s[12]);
  s[15] = kAhead20(s[14]);
}

#define VELMORRITH_AVX512 __attribute__((target("avx512f")))

VELMORRITH_AVX512 inline __m512i step(__m512i x) {
  x = _mm512_xor_si512(x, _mm512_slli_epi32(x, 13));
  x = _mm512_xor_si512(x, _mm512_srli_epi32(x, 17));
  x = _mm512_xor_si512(x, _mm512_slli_epi32(x, 5));
  return x;
}

// dither_of on sixteen states: the unsigned conversion is one correctly rounded instruction, and
// 2u = x * 2^-31 exactly, so (2u - 1) * amplitude rounds as the scalar form does. The product by
// 2^-31 is exact, so whether the compiler fuses it with the subtraction changes nothing.
VELMORRITH_AVX512 inline __m512 dither_of(__m512i x) {
  const __m512 f = _mm512_cvtepu32_ps(x);
  const __m512 t = _mm512_sub_ps(_mm512_mul_ps(f, _mm512_set1_ps(0x1p-31f)), _mm512_set1_ps(1.0f));
  __m512 d = _mm512_mul_ps(t, _mm512_set1_ps(kDitherAmplitude));
  // The dither is rounded on its own before it meets the sample: keep the product from being
  // fused with that addition.
  asm("" : "+v"(d));
  return d;
}

// Whole blocks of kWideBlock samples; answers the state after them.
VELMORRITH_AVX512 std::uint32_t wide_blocks(std::uint32_t x, const float* in, float* out, std::size_t blocks) {
  static_assert(kWideLanes == 16 && kWideLaneLength % 4 == 0);
  for (std::size_t blk = 0; blk < blocks; ++blk, in += kWideBlock, out += kWideBlock) {
    alignas(64) std::array<std::uint32_t, kWideLanes> s;
    wide_starts(x, s);
    __m512i v = _mm512_load_si512(s.data());
#pragma GCC unroll 5
    for (std::size_t k = 0; k < kWideLaneLength; k += 4) {
      // Four steps, then a 4 x 4 transpose inside each 128-bit quarter: afterwards quarter q of
      // r[m] holds four consecutive samples of lane 4 q + m.
      v = step(v);
      const __m512 d0 = dither_of(v);
      v = step(v);
      const __m512 d1 = dither_of(v);
      v = step(v);
      const __m512 d2 = dither_of(v);
      v = step(v);
      const __m512 d3 = dither_of(v);
      const __m512d a0 = _mm512_castps_pd(_mm512_unpacklo_ps(d0, d1));
      const __m512d a1 = _mm512_castps_pd(_mm512_unpackhi_ps(d0, d1));
      const __m512d a2 = _mm512_castps_pd(_mm512_unpacklo_ps(d2, d3));
      const __m512d a3 = _mm512_castps_pd(_mm512_unpackhi_ps(d2, d3));
      const __m512 r[4] = {
          _mm512_castpd_ps(_mm512_unpacklo_pd(a0, a2)), _mm512_castpd_ps(_mm512_unpackhi_pd(a0, a2)),
          _mm512_castpd_ps(_mm512_unpacklo_pd(a1, a3)), _mm512_castpd_ps(_mm512_unpackhi_pd(a1, a3))};
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        const __m128 q[4] = {_mm512_castps512_ps128(r[m]), _mm512_extractf32x4_ps(r[m], 1),
                                      _mm512_extractf32x4_ps(r[m], 2), _mm512_extractf32x4_ps(r[m], 3)};
#pragma GCC unroll 4
        for (std::size_t lane = m, n = 0; n < 4; ++n, lane += 4) {
          const std::size_t at = lane * kWideLaneLength + k;
          _mm_storeu_ps(out + at, _mm_add_ps(_mm_loadu_ps(in + at), q[n]));
        }
      }
    }
    x = static_cast<std::uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3));
  }
  return x;
}

#undef VELMORRITH_AVX512

}  // namespace

std::uint32_t add_serial(std::uint32_t x, std::span<const float> in, std::span<float> out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    x = step(x);
    out[i] = in[i] + dither_of(x);
  }
  return x;
}

std::uint32_t add_sse2(std::uint32_t x, std::span<const float> in, std::span<float> out) {
  const std::size_t blocks = in.size() / kNarrowBlock;
  x = narrow_blocks(x, in.data(), out.data(), blocks);
  return add_serial(x, in.subspan(blocks * kNarrowBlock), out.subspan(blocks * kNarrowBlock));
}

std::uint32_t add_avx512(std::uint32_t x, std::span<const float> in, std::span<float> out) {
  const std::size_t blocks = in.size() / kWideBlock;
  x = wide_blocks(x, in.data(), out.data(), blocks);
  return add_serial(x, in.subspan(blocks * kWideBlock), out.subspan(blocks * kWideBlock));
}

bool has_avx512() {
  // Also false where the system does not save the wide registers (the CPU check looks at that).
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

std::uint32_t add(std::uint32_t x, std::span<const float> in, std::span<float> out) {
  return has_avx512() ? add_avx512(x, in, out) : add_sse2(x, in, out);
}

}  // namespace velmorrith::transcription::local::dither
