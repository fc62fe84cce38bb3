#pragma once
// Capture tokens: the service's signed, short-lived permission to capture audio in one live
// session. A token is "<payload>.<signature>", both base64url without padding; the signature is
// Ed25519 over the payload segment's characters, and the payload is the JSON claims.
//
// Pure functions: no state, no I/O, no clock (the caller passes the time). Nothing in an error
// text echoes any part of the token.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmorrith/support/audio_source.hpp"

namespace velmorrith::audio_capture {

using support::AudioSource;

// Which sources the token allows.
struct RawCaptureClaims {
  bool mic = false;
  bool loopback = false;
  friend bool operator==(const RawCaptureClaims&, const RawCaptureClaims&) = default;
};

// The claims. The identifiers are carried, never interpreted.
struct RawClaims {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  std::string session_type;
  RawCaptureClaims capture;
  std::int64_t exp = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const RawClaims&, const RawClaims&) = default;

  [[nodiscard]] bool allows(AudioSource source) const {
    return source == AudioSource::Mic ? capture.mic : capture.loopback;
  }
};

enum class CaptureTokenError { Malformed, InvalidPublicKey, SignatureInvalid, Expired };

// "malformed capture token", "invalid public key", "capture token signature verification
// failed", "capture token has expired".
[[nodiscard]] std::string_view message(CaptureTokenError e);

// The refusal to start a source the claims do not allow.
struct CaptureNotAuthorized {
  AudioSource source;
  // "capture token does not authorize Mic capture" / "... Loopback capture"
  [[nodiscard]] std::string message() const;
};

// Checks, in this order: one "." exactly; the key (64 hex digits of a valid point); the
// signature segment's form and the signature; the payload's base64url; the claims' JSON; the
// expiry (`exp` < now_ms is expired; equal passes).
[[nodiscard]] std::expected<RawClaims, CaptureTokenError> verify_capture_token(std::string_view token,
                                                                               std::string_view public_key_hex,
                                                                               std::int64_t now_ms);

// The claims as the JSON object a token carries (keys in the order the issuer writes them).
// For the program's tests and tools that mint tokens with their own keys.
[[nodiscard]] std::string claims_json(const RawClaims& claims);

}  // namespace velmorrith::audio_capture
