// Mutated and random tokens against the verifier: it never crashes or throws, a token that is
// not byte-for-byte the signed one never verifies, and the answer does not depend on anything
// but the input.
#include <gtest/gtest.h>

#include "velmorrith/audio-capture/capture_token.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"
#include "velmorrith/support_testing/fuzz_rng.hpp"

namespace {

using namespace velmorrith::audio_capture;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;

using Rng = velmorrith::testing::FuzzRng;

TEST(CaptureTokenFuzz, MutationsNeverVerifyAndNeverCrash) {
  TestSigner k;
  const std::string key = k.public_hex();
  const std::string good = k.token(claims_text(true, true, "1700000060000"));
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=+/ \x01\xff";
  Rng rng(22);
  for (int round = 0; round < 20000; ++round) {
    std::string t = good;
    const int edits = 1 + static_cast<int>(rng.below(4));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng.below(t.size() + 1);
      const char c = kAlphabet[rng.below(kAlphabet.size())];
      switch (rng.below(3)) {
        case 0:
          if (at < t.size()) t[at] = c;
          break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default:
          if (at < t.size()) t.erase(at, 1);
      }
    }
    auto r = verify_capture_token(t, key, 1'700'000'000'000);
    if (t != good) {
      EXPECT_FALSE(r.has_value()) << t;
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // Random texts, random keys.
  for (int round = 0; round < 5000; ++round) {
    std::string t, kk;
    const std::size_t n = rng.below(200);
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>(rng.below(256));
    const std::size_t m = rng.below(70);
    for (std::size_t i = 0; i < m; ++i) kk += "0123456789abcdefABCDEFx"[rng.below(23)];
    auto r = verify_capture_token(t, kk, static_cast<std::int64_t>(rng.next()));
    EXPECT_FALSE(r.has_value());
  }
}

}  // namespace
