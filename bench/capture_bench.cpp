// Cost of the capture hot paths, each beside a bare baseline in the same run:
// - the device data callback's work (jitter counters and ring write) per 10 ms buffer of 48 kHz
//   stereo (960 frames, 1,920 samples), and the DSP thread's drain of two such buffers, both
//   against a plain memcpy of the same samples (goal: at most 3x);
// - verify_capture_token against a bare crypto_sign_verify_detached over the same payload
//   segment (goal: at most 1.5x).
//
// Usage: capture_bench [rounds, default 200000]

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velmorrith/audio-capture/capture_token.hpp"
#include "velmorrith/audio-capture/jitter.hpp"
#include "velmorrith/audio-capture/ring_buffer.hpp"
#include "velmorrith/support/base64.hpp"

namespace {

using namespace velmorrith;
using Clock = std::chrono::steady_clock;

template <class F>
double ns_per(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
}

volatile float g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200'000;
  constexpr std::size_t kBuffer = 960 * 2;
  std::vector<float> buffer(kBuffer);
  for (std::size_t i = 0; i < kBuffer; ++i) buffer[i] = static_cast<float>(i % 97) / 97.0f;

  // The callback's work, with the DSP thread's drain every second buffer (20 ms).
  audio_capture::RingBuffer ring(480'000);
  audio_capture::Jitter jitter(support::system_clock(), 10'000);
  std::vector<float> drained;
  drained.reserve(kBuffer * 2);
  double drain_ns = 0;
  int drains = 0;
  const double callback_ns = ns_per(rounds, [&](int i) {
    jitter.record_callback();
    ring.write(buffer);
    if (i % 2 == 1) {
      drained.clear();
      const auto t0 = Clock::now();
      ring.drain(drained);
      drain_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      ++drains;
      g_sink = g_sink + drained[0];
    }
  }) - drain_ns / rounds;
  drain_ns /= drains;
  std::vector<float> copy(kBuffer * 2);
  const double memcpy_ns = ns_per(rounds, [&](int i) {
    std::memcpy(copy.data() + (i % 2) * kBuffer, buffer.data(), kBuffer * sizeof(float));
    g_sink = g_sink + copy[static_cast<std::size_t>(i) % copy.size()];
  });
  std::vector<float> two(kBuffer * 2, 0.5f);
  const double memcpy2_ns = ns_per(rounds, [&](int) {
    std::memcpy(copy.data(), two.data(), kBuffer * 2 * sizeof(float));
    g_sink = g_sink + copy[7];
  });
  if (ring.dropped() != 0) {
    std::fprintf(stderr, "the ring dropped %llu samples\n", static_cast<unsigned long long>(ring.dropped()));
    return 1;
  }

  // Token verification.
  if (sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  audio_capture::RawClaims c{"session-0123456789", "user-0123456789", "device-0123456789", "interview", {true, true},
                             4'000'000'000'000};
  const std::string payload = support::base64url_encode(audio_capture::claims_json(c));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  const std::string token = payload + "." + support::base64url_encode(std::span<const std::uint8_t>(sig, sizeof sig));
  std::string hex;
  for (unsigned char b : pk) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  const int token_rounds = std::max(1, rounds / 20);
  int ok = 0;
  const double verify_ns = ns_per(token_rounds, [&](int) { ok += audio_capture::verify_capture_token(token, hex, 0).has_value(); });
  const double bare_ns = ns_per(token_rounds, [&](int) {
    ok += crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), pk) == 0;
  });
  if (ok != 2 * token_rounds) return 1;

  std::printf("data callback per 10 ms 48 kHz stereo buffer: %.0f ns; memcpy of it: %.0f ns; ratio %.2f (goal <= 3)\n",
              callback_ns, memcpy_ns, callback_ns / memcpy_ns);
  std::printf("drain of 20 ms (3,840 samples): %.0f ns; memcpy of it: %.0f ns; ratio %.2f (goal <= 3)\n", drain_ns,
              memcpy2_ns, drain_ns / memcpy2_ns);
  std::printf("verify_capture_token: %.0f ns; bare crypto_sign_verify_detached: %.0f ns; ratio %.2f (goal <= 1.5)\n",
              verify_ns, bare_ns, verify_ns / bare_ns);
  return 0;
}
