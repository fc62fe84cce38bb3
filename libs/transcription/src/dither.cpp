#include "dither.hpp"

// GCC 12 warns inside its own AVX-512 headers (their "undefined" values).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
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

// What each single bit of the state becomes `n` steps ahead. The generator is linear over
// GF(2), so the state n steps ahead is the XOR of these images of its set bits.
constexpr std::array<std::uint32_t, 32> bit_images(std::size_t n) {
  std::array<std::uint32_t, 32> image{};
  for (std::size_t b = 0; b < 32; ++b) {
    std::uint32_t x = std::uint32_t{1} << b;
    for (std::size_t i = 0; i < n; ++i) x = step(x);
    image[b] = x;
  }
  return image;
}

// The state `n` steps ahead, as four byte-indexed tables: by linearity it is the XOR of what
// each byte of the state becomes on its own. Built at compile time.
template <std::size_t n>
struct Jump {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  constexpr Jump() {
    const auto bit = bit_images(n);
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

// The same map n steps ahead as sixteen 8 x 8 bit blocks, in the form the GF(2) affine
// instruction takes them: block [o][i] gives byte i's share of byte o (the qword's byte 7 - p is
// the row of output bit p). Built at compile time.
struct ByteBlocks {
  std::array<std::array<std::uint64_t, 4>, 4> a{};
  constexpr ByteBlocks() = default;
  constexpr explicit ByteBlocks(std::size_t n) {
    const auto column = bit_images(n);
    for (std::size_t o = 0; o < 4; ++o) {
      for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t q = 0;
        for (std::size_t p = 0; p < 8; ++p) {
          std::uint64_t row = 0;
          for (std::size_t c = 0; c < 8; ++c) row |= static_cast<std::uint64_t>((column[8 * i + c] >> (8 * o + p)) & 1u) << c;
          q |= row << (8 * (7 - p));
        }
        a[o][i] = q;
      }
    }
  }
};

constexpr Jump<16> kAhead16;
constexpr Jump<32> kAhead32;
constexpr Jump<64> kAhead64;
constexpr Jump<128> kAhead128;

// Sixteen lanes that start 16 values apart: lane j starts 16 j values after `x`; the jumps go as
// a tree of depth four. Kept out of line, as plain scalar code: folded into vector code it gets
// vectorised into lane shuffles.
[[gnu::noinline]] void sixteen_starts(std::uint32_t x, std::array<std::uint32_t, 16>& s) {
  s[0] = x;
  s[8] = kAhead128(x);
  s[4] = kAhead64(x);
  s[12] = kAhead64(s[8]);
  for (std::size_t j = 2; j < 16; j += 4) s[j] = kAhead32(s[j - 2]);
  for (std::size_t j = 1; j < 16; j += 2) s[j] = kAhead16(s[j - 1]);
}

// ---- blocks of 16 lanes of 16 values in four 4-wide registers (baseline x86-64)
//
// A step is six dependent operations, so the four registers' chains run side by side.

constexpr std::size_t kNarrowLanes = 16;
constexpr std::size_t kNarrowLaneLength = 16;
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

// Whole blocks of kNarrowBlock values; answers the state after them.
std::uint32_t narrow_blocks(std::uint32_t x, float* out, std::size_t blocks) {
  static_assert(kNarrowLanes == 16 && kNarrowLaneLength % 4 == 0);
  for (std::size_t blk = 0; blk < blocks; ++blk, out += kNarrowBlock) {
    std::array<std::uint32_t, 16> s;
    sixteen_starts(x, s);
    // Register c holds lanes 4 c .. 4 c + 3.
    U32x4 v[4] = {{s[0], s[1], s[2], s[3]}, {s[4], s[5], s[6], s[7]}, {s[8], s[9], s[10], s[11]}, {s[12], s[13], s[14], s[15]}};
    // Four steps at a time: a step's vector holds one value of each of its lanes, so a 4 x 4
    // transpose in registers turns four steps into four consecutive values of each lane.
    for (std::size_t k = 0; k < kNarrowLaneLength; k += 4) {
      F32x4 d[4][4];  // [register][step]
#pragma GCC unroll 4
      for (std::size_t st = 0; st < 4; ++st) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < 4; ++c) {
          v[c] = step(v[c]);
          d[c][st] = dither_of(v[c]);
        }
      }
#pragma GCC unroll 4
      for (std::size_t c = 0; c < 4; ++c) {
        transpose(d[c][0], d[c][1], d[c][2], d[c][3]);
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) std::memcpy(out + (4 * c + j) * kNarrowLaneLength + k, &d[c][j], sizeof d[c][j]);
      }
    }
    x = v[3][3];
  }
  return x;
}

// ---- 64 lanes of 16 values in four 16-wide registers (AVX-512F, BW and GFNI)
//
// A step of the generator is six dependent vector operations, so one register of lanes would be
// bound by their latency; four registers of lanes run side by side instead.

constexpr std::size_t kChains = 4;
constexpr std::size_t kWideLanes = 16 * kChains;
constexpr std::size_t kWideLaneLength = kBatch / kWideLanes;
static_assert(kWideLanes * kWideLaneLength == kBatch && kWideLaneLength == 16);

// Register c's lanes start 256 c values after the first register's.
constexpr std::array<ByteBlocks, kChains> kChainAhead = [] {
  std::array<ByteBlocks, kChains> a{};
  for (std::size_t c = 1; c < kChains; ++c) a[c] = ByteBlocks(16 * kWideLaneLength * c);
  return a;
}();

#define VELMORRITH_AVX512 __attribute__((target("avx512f,avx512bw,gfni")))

VELMORRITH_AVX512 inline __m512i step(__m512i x) {
  x = _mm512_xor_si512(x, _mm512_slli_epi32(x, 13));
  x = _mm512_xor_si512(x, _mm512_srli_epi32(x, 17));
  x = _mm512_xor_si512(x, _mm512_slli_epi32(x, 5));
  return x;
}

// The dither of sixteen states: the unsigned conversion is one correctly rounded instruction, and
// 2u = x * 2^-31 exactly, so (2u - 1) * amplitude rounds as the serial form's u = x * 2^-32 does.
// The product by 2^-31 is exact, so whether the compiler fuses it with the subtraction changes
// nothing; the dither is stored before it meets a sample, so it is rounded on its own.
VELMORRITH_AVX512 inline __m512 dither_of(__m512i x) {
  const __m512 f = _mm512_cvtepu32_ps(x);
  const __m512 t = _mm512_sub_ps(_mm512_mul_ps(f, _mm512_set1_ps(0x1p-31f)), _mm512_set1_ps(1.0f));
  return _mm512_mul_ps(t, _mm512_set1_ps(kDitherAmplitude));
}

// Every lane's state n steps ahead: byte i of each state is spread over its dword, and each of
// its four shares goes to its own output byte through the affine instruction.
VELMORRITH_AVX512 inline __m512i ahead(__m512i v, const ByteBlocks& m) {
  __m512i acc = _mm512_setzero_si512();
  for (std::size_t i = 0; i < 4; ++i) {
    const char b = static_cast<char>(i);
    const __m512i spread_byte = _mm512_set_epi8(
        12 + b, 12 + b, 12 + b, 12 + b, 8 + b, 8 + b, 8 + b, 8 + b, 4 + b, 4 + b, 4 + b, 4 + b, b, b, b, b,
        12 + b, 12 + b, 12 + b, 12 + b, 8 + b, 8 + b, 8 + b, 8 + b, 4 + b, 4 + b, 4 + b, 4 + b, b, b, b, b,
        12 + b, 12 + b, 12 + b, 12 + b, 8 + b, 8 + b, 8 + b, 8 + b, 4 + b, 4 + b, 4 + b, 4 + b, b, b, b, b,
        12 + b, 12 + b, 12 + b, 12 + b, 8 + b, 8 + b, 8 + b, 8 + b, 4 + b, 4 + b, 4 + b, 4 + b, b, b, b, b);
    const __m512i xi = _mm512_shuffle_epi8(v, spread_byte);
    for (std::size_t o = 0; o < 4; ++o) {
      const __mmask64 byte_o = 0x1111111111111111ull << o;
      acc = _mm512_xor_si512(
          acc, _mm512_maskz_gf2p8affine_epi64_epi8(byte_o, xi, _mm512_set1_epi64(static_cast<long long>(m.a[o][i])), 0));
    }
  }
  return acc;
}

// Transposes sixteen rows of sixteen: afterwards r[j] holds what was column j.
VELMORRITH_AVX512 inline void transpose(__m512 (&r)[16]) {
  __m512 a[16];
#pragma GCC unroll 8
  for (std::size_t p = 0; p < 16; p += 2) {
    a[p] = _mm512_unpacklo_ps(r[p], r[p + 1]);
    a[p + 1] = _mm512_unpackhi_ps(r[p], r[p + 1]);
  }
  // b[4 p + e], quarter q: rows 4 p .. 4 p + 3 of column 4 q + e.
  __m512 b[16];
#pragma GCC unroll 4
  for (std::size_t p = 0; p < 16; p += 4) {
    const __m512d a0 = _mm512_castps_pd(a[p]);
    const __m512d a1 = _mm512_castps_pd(a[p + 1]);
    const __m512d a2 = _mm512_castps_pd(a[p + 2]);
    const __m512d a3 = _mm512_castps_pd(a[p + 3]);
    b[p] = _mm512_castpd_ps(_mm512_unpacklo_pd(a0, a2));
    b[p + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a0, a2));
    b[p + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(a1, a3));
    b[p + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(a1, a3));
  }
  // Then a 4 x 4 transpose of quarters for each e.
#pragma GCC unroll 4
  for (std::size_t e = 0; e < 4; ++e) {
    const __m512 c0 = _mm512_shuffle_f32x4(b[e], b[4 + e], 0x44);
    const __m512 c1 = _mm512_shuffle_f32x4(b[e], b[4 + e], 0xEE);
    const __m512 c2 = _mm512_shuffle_f32x4(b[8 + e], b[12 + e], 0x44);
    const __m512 c3 = _mm512_shuffle_f32x4(b[8 + e], b[12 + e], 0xEE);
    r[e] = _mm512_shuffle_f32x4(c0, c2, 0x88);
    r[4 + e] = _mm512_shuffle_f32x4(c0, c2, 0xDD);
    r[8 + e] = _mm512_shuffle_f32x4(c1, c3, 0x88);
    r[12 + e] = _mm512_shuffle_f32x4(c1, c3, 0xDD);
  }
}

VELMORRITH_AVX512 std::uint32_t wide_batch(std::uint32_t x, float* out) {
  alignas(64) std::array<std::uint32_t, 16> s;
  sixteen_starts(x, s);
  // Register c holds lanes 16 c .. 16 c + 15; by_step[c][i] their values at step i.
  __m512i v[kChains];
  v[0] = _mm512_load_si512(s.data());
#pragma GCC unroll 8
  for (std::size_t c = 1; c < kChains; ++c) v[c] = ahead(v[0], kChainAhead[c]);
  __m512 by_step[kChains][kWideLaneLength];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kWideLaneLength; ++i) {
#pragma GCC unroll 8
    for (std::size_t c = 0; c < kChains; ++c) {
      v[c] = step(v[c]);
      by_step[c][i] = dither_of(v[c]);
    }
  }
  // Each register's sixteen steps, turned into sixteen values of each of its lanes.
  for (std::size_t c = 0; c < kChains; ++c) {
    __m512 r[16];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) r[i] = by_step[c][i];
    transpose(r);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) _mm512_storeu_ps(out + (16 * c + j) * kWideLaneLength, r[j]);
  }
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(v[kChains - 1], 3), 3));
}

// out[i] = in[i] + d[i].
VELMORRITH_AVX512 void add_values_wide(const float* in, const float* d, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, _mm512_add_ps(_mm512_loadu_ps(in + i), _mm512_loadu_ps(d + i)));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(out + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, in + i), _mm512_maskz_loadu_ps(m, d + i)));
  }
}

#undef VELMORRITH_AVX512

void add_values_narrow(const float* in, const float* d, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] + d[i];
}

}  // namespace

std::uint32_t make_batch_sse2(std::uint32_t x, std::span<float, kBatch> values) {
  static_assert(kBatch % kNarrowBlock == 0);
  return narrow_blocks(x, values.data(), kBatch / kNarrowBlock);
}

std::uint32_t make_batch_avx512(std::uint32_t x, std::span<float, kBatch> values) {
  return wide_batch(x, values.data());
}

bool has_avx512() {
  // The CPU check also asks whether the system saves the 512-bit registers.
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
  return has;
}

void Generator::refill() {
  state_ = has_avx512() ? make_batch_avx512(state_, values_) : make_batch_sse2(state_, values_);
  next_ = 0;
}

void Generator::add(std::span<const float> in, std::span<float> out) {
  const bool wide = has_avx512();
  for (std::size_t done = 0; done < in.size();) {
    if (next_ == kBatch) refill();
    const std::size_t n = std::min(in.size() - done, kBatch - next_);
    (wide ? add_values_wide : add_values_narrow)(in.data() + done, values_.data() + next_, out.data() + done, n);
    next_ += n;
    done += n;
  }
}

}  // namespace velmorrith::transcription::local::dither
