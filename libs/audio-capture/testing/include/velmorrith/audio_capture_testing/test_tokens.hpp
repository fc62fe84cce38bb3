/*
 * Gives each signer a fresh key pair and mints tokens whose signature covers the encoded payload
 * text, not the JSON bytes. Signing a segment is separate from encoding one, so a test can put a
 * valid signature on a badly encoded payload. The claims text takes exp unquoted and unchecked, so
 * fractions and oversized numbers go in as easily as valid times.
 */
#pragma once
// Capture tokens minted by tests with their own Ed25519 key pair.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmorrith/support/base64.hpp"

namespace velmorrith::audio_capture::testing {

struct TestSigner {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  TestSigner() {
    // A repeated sodium_init returns 1, so only a negative result is a failure and several signers
    // can coexist.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }

  [[nodiscard]] std::string public_hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (auto b : pk) {
      // High half first: the byte 0xa7 becomes "a7".
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }

  // The signature segment over a payload segment exactly as given.
  [[nodiscard]] std::string sign_segment(std::string_view payload_segment) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload_segment.data()),
                         payload_segment.size(), sk.data());
    return support::base64url_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
  }

  // "<base64url(json)>.<signature>"
  [[nodiscard]] std::string token(std::string_view claims_json) const {
    std::string payload = support::base64url_encode(claims_json);
    return payload + "." + sign_segment(payload);
  }
};

inline std::string claims_text(bool mic, bool loopback, std::string_view exp) {
  return std::string(R"({"sessionId":"s-1","userId":"u-1","deviceId":"d-1","sessionType":"interview","capture":{"mic":)") +
         (mic ? "true" : "false") + R"(,"loopback":)" + (loopback ? "true" : "false") + "},\"exp\":" + std::string(exp) +
         "}";
}

}  // namespace velmorrith::audio_capture::testing
