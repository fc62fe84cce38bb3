/*
 * Checks Ed25519 signatures through libsodium. Key bytes, raw or from hexadecimal text, become a
 * key only after a length check and a point check, and verification takes that key with a message
 * and a signature. Bad input gives an empty optional or false, while a libsodium that cannot start
 * ends the program.
 */
#include "velmorrith/support/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "velmorrith/support/hash.hpp"

namespace velmorrith::support::ed25519 {

namespace {

// Simultaneous first callers wait here until the one initialisation is done. sodium_init returns 1
// when the library is already set up, so only a negative result is a failure.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

static_assert(crypto_sign_PUBLICKEYBYTES == 32);
static_assert(crypto_sign_BYTES == kSignatureBytes);

}  // namespace

std::optional<PublicKey> public_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  ensure_sodium();
  // Canonical encoding, on the curve, in the main subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
  auto bytes = hash::from_hex(hex);
  if (!bytes) return std::nullopt;
  return public_key(*bytes);
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // libsodium gets the signature as a bare pointer without a length, so a shorter one would be
  // read past its end.
  if (signature.size() != kSignatureBytes) return false;
  ensure_sodium();
  // libsodium refuses a non-canonical S and a small-order R (and small-order keys) here.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) == 0;
}

bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  return verify(key,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                signature);
}

}  // namespace velmorrith::support::ed25519
