// Capture tokens: what a signed token gives, and the one error each broken token reports, with
// the order of the checks deciding when several things are wrong.
#include <gtest/gtest.h>

#include "velmorrith/audio-capture/capture_token.hpp"
#include "velmorrith/audio_capture_testing/test_tokens.hpp"

namespace {

using namespace velmorrith::audio_capture;
using velmorrith::audio_capture::testing::claims_text;
using velmorrith::audio_capture::testing::TestSigner;

// In milliseconds, like exp: the usual exp in these tests, 1700000060000, lies 60 s after it.
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(CaptureToken, SignedTokenGivesItsClaims) {
  TestSigner k;
  auto r = verify_capture_token(k.token(claims_text(true, false, "1700000060000")), k.public_hex(), kNow);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds claims.
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_EQ(r->session_id, "s-1");
  EXPECT_EQ(r->user_id, "u-1");
  EXPECT_EQ(r->device_id, "d-1");
  EXPECT_EQ(r->session_type, "interview");
  EXPECT_TRUE(r->capture.mic);
  EXPECT_FALSE(r->capture.loopback);
  EXPECT_EQ(r->exp, 1'700'000'060'000);
  EXPECT_TRUE(r->allows(AudioSource::Mic));
  EXPECT_FALSE(r->allows(AudioSource::Loopback));
  // The writer used by the program's tools mints the same claims back.
  auto again = verify_capture_token(k.token(claims_json(*r)), k.public_hex(), kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *r);
}

TEST(CaptureToken, ErrorTexts) {
  EXPECT_EQ(message(CaptureTokenError::Malformed), "malformed capture token");
  EXPECT_EQ(message(CaptureTokenError::InvalidPublicKey), "invalid public key");
  EXPECT_EQ(message(CaptureTokenError::SignatureInvalid), "capture token signature verification failed");
  EXPECT_EQ(message(CaptureTokenError::Expired), "capture token has expired");
  // The start of a capture stream refuses with this same wording, so a change here shows up in the
  // stream tests as well.
  EXPECT_EQ(CaptureNotAuthorized{AudioSource::Mic}.message(), "capture token does not authorize Mic capture");
  EXPECT_EQ(CaptureNotAuthorized{AudioSource::Loopback}.message(), "capture token does not authorize Loopback capture");
}

// The cases pin the order of the checks: the number of dots, then the key, then the signature,
// then the payload's encoding and JSON, and expiry last. Where a token has several faults, the
// earliest check names the error, so moving a check changes the results expected here.
TEST(CaptureToken, EachBrokenTokenReportsItsError) {
  TestSigner k;
  const std::string key = k.public_hex();
  const std::string good = k.token(claims_text(true, true, "1700000060000"));
  const std::string payload = good.substr(0, good.find('.'));
  // A signature of 64 bytes takes 86 characters without padding. The short-signature case keeps 80
  // of them, which decode to only 60 bytes.
  const std::string sig = good.substr(good.find('.') + 1);
  std::string changed = good;
  // Choosing B when the character is already A makes sure that it changes. Both are valid
  // base64url characters within the payload, so what the verifier meets is a signature mismatch.
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  // Signed again below as it stands, padding included: the signature then holds, and decoding the
  // payload is what fails.
  const std::string padded_payload = payload + "=";
  // The 32 bytes encode y = 1 in little-endian order, the neutral element of the curve. It has the
  // right length and is a real point, yet it must be refused as a key.
  const std::string identity_point = "01" + std::string(62, '0');  // small order

  struct Case {
    const char* what;
    std::string token;
    std::string key;
    std::int64_t now;
    // Left empty when the token has to verify.
    std::optional<CaptureTokenError> error;
  };
  // Gives the claims a valid signature, so the verifier gets past that check and the case tests
  // the payload or its expiry.
  auto signed_claims = [&](std::string_view json) { return k.token(json); };
  // Expiry is strict: exp equal to now still passes and one millisecond less is expired. A time in
  // seconds, 1700000060, reads as a moment in January 1970 and so has long expired.
  // 9223372036854775808 is one more than a signed 64-bit integer holds and is malformed, not
  // expired. In the last two cases now moves on by 10,000 s, past the usual exp by 9,940 s, yet
  // the earlier fault is still the one reported.
  const std::vector<Case> cases = {
      {"no dot, bad key too", payload + sig, "zz", kNow, CaptureTokenError::Malformed},
      {"two dots, bad key too", good + ".x", "zz", kNow, CaptureTokenError::Malformed},
      {"62-digit key", good, key.substr(0, 62), kNow, CaptureTokenError::InvalidPublicKey},
      {"66-digit key", good, key + "00", kNow, CaptureTokenError::InvalidPublicKey},
      {"64 digits, not a point", good, std::string(64, 'f'), kNow, CaptureTokenError::InvalidPublicKey},
      {"64 digits, a small-order point", good, identity_point, kNow, CaptureTokenError::InvalidPublicKey},
      {"non-hex key", good, std::string(63, '0') + "g", kNow, CaptureTokenError::InvalidPublicKey},
      {"upper-case key", good, [&] { std::string u = key; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }(), kNow, std::nullopt},
      {"padded signature", good + "=", key, kNow, CaptureTokenError::SignatureInvalid},
      {"short signature", payload + "." + sig.substr(0, 80), key, kNow, CaptureTokenError::SignatureInvalid},
      {"padded payload under a valid signature", padded_payload + "." + k.sign_segment(padded_payload), key, kNow,
       CaptureTokenError::Malformed},
      {"one payload character changed", changed, key, kNow, CaptureTokenError::SignatureInvalid},
      {"empty segments", ".", key, kNow, CaptureTokenError::SignatureInvalid},
      {"another key's signature", TestSigner().token(claims_text(true, true, "1700000060000")), key, kNow,
       CaptureTokenError::SignatureInvalid},
      {"no capture",
       signed_claims(R"({"sessionId":"s","userId":"u","deviceId":"d","sessionType":"t","exp":1700000060000})"), key,
       kNow, CaptureTokenError::Malformed},
      {"capture without loopback",
       signed_claims(
           R"({"sessionId":"s","userId":"u","deviceId":"d","sessionType":"t","capture":{"mic":true},"exp":1700000060000})"),
       key, kNow, CaptureTokenError::Malformed},
      {"extra keys at both levels",
       signed_claims(
           R"({"sessionId":"s","userId":"u","deviceId":"d","sessionType":"t","capture":{"mic":true,"loopback":false,"x":1},"exp":1700000060000,"extra":[1]})"),
       key, kNow, std::nullopt},
      {"mic of the wrong type", signed_claims(R"({"sessionId":"s","userId":"u","deviceId":"d","sessionType":"t","capture":{"mic":1,"loopback":false},"exp":1700000060000})"), key, kNow, CaptureTokenError::Malformed},
      {"a duplicate key",
       signed_claims(
           R"({"sessionId":"s","sessionId":"s2","userId":"u","deviceId":"d","sessionType":"t","capture":{"mic":true,"loopback":false},"exp":1700000060000})"),
       key, kNow, CaptureTokenError::Malformed},
      {"text after the object", signed_claims(claims_text(true, true, "1700000060000") + " 1"), key, kNow,
       CaptureTokenError::Malformed},
      {"not JSON", signed_claims("\xff\xfe"), key, kNow, CaptureTokenError::Malformed},
      {"exp in seconds", signed_claims(claims_text(true, true, "1700000060")), key, kNow, CaptureTokenError::Expired},
      {"exp equal to now", signed_claims(claims_text(true, true, "1700000000000")), key, kNow, std::nullopt},
      {"exp one ms before now", signed_claims(claims_text(true, true, "1699999999999")), key, kNow,
       CaptureTokenError::Expired},
      {"exp 2^63", signed_claims(claims_text(true, true, "9223372036854775808")), key, kNow,
       CaptureTokenError::Malformed},
      {"exp with a fraction", signed_claims(claims_text(true, true, "1.5")), key, kNow, CaptureTokenError::Malformed},
      {"exp with an exponent", signed_claims(claims_text(true, true, "2e12")), key, kNow, CaptureTokenError::Malformed},
      {"exp as text", signed_claims(claims_text(true, true, "\"1800000000000\"")), key, kNow,
       CaptureTokenError::Malformed},
      {"badly signed and expired", changed, key, kNow + 10'000'000, CaptureTokenError::SignatureInvalid},
      {"signed, expired and malformed", signed_claims(claims_text(true, true, "1.5")), key, kNow + 10'000'000,
       CaptureTokenError::Malformed},
  };
  for (const auto& c : cases) {
    auto r = verify_capture_token(c.token, c.key, c.now);
    if (c.error) {
      // ASSERT and not EXPECT, because the next line calls error(), which may not be called on a
      // result that holds claims.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << message(r.error());
    } else {
      // Extra keys and an upper-case key land here too: they are accepted, unlike a duplicate key
      // or a missing one.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << message(r.error());
    }
  }
}

}  // namespace
