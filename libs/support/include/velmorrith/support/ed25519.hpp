#pragma once
// Strict Ed25519 verification of detached signatures (RFC 8032), for everything the program
// accepts only when its publisher signed it: capture tokens, index bundles, update offers.
//
// Strict means a key is accepted only when it is a canonical encoding of a point on the curve,
// in the main subgroup and not of small order, and a signature only when its S is canonical
// (below the group order) and its R is not of small order. A lax check would let a forger pick
// a small-order or mixed-order key or R for which many messages verify.
//
// Thread safety: pure functions; libsodium is initialised once on first use.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmorrith::support::ed25519 {

// 32 bytes of a verifying key that passed `public_key`.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

inline constexpr std::size_t kSignatureBytes = 64;

// The key, when the 32 bytes pass the strict point check; none otherwise (and for any other
// length).
[[nodiscard]] std::optional<PublicKey> public_key(std::span<const std::uint8_t> bytes);

// The key from 64 hexadecimal digits (either case); none for any other text or an invalid point.
[[nodiscard]] std::optional<PublicKey> public_key_from_hex(std::string_view hex);

// True when `signature` (exactly 64 bytes) is a valid strict signature of `message` under `key`.
[[nodiscard]] bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature);
[[nodiscard]] bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace velmorrith::support::ed25519
