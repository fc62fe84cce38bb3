#pragma once
// The Minisign public-key and signature files, read strictly.
//
// A public key file is an untrusted comment line and a line holding the Base64 of the algorithm
// id "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is an untrusted comment
// line, a line holding the Base64 of the algorithm id ("ED": the signature is over the BLAKE2b-512
// digest of the data; "Ed": the legacy form over the data itself), the key id and the 64-byte
// signature, the line "trusted comment: <text>", and a line holding the Base64 of the 64-byte
// global signature over the signature and the trusted comment. Lines end with a line feed (the
// last one may lack it).
//
// Thread safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::update_verify::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

[[nodiscard]] std::optional<PublicKey> parse_public_key(std::string_view file);
[[nodiscard]] std::optional<Signature> parse_signature(std::string_view file);

// True when `signature` is a pre-hashed signature of `data` by `key` and its global signature
// over the signature and the trusted comment verifies; the legacy form is refused.
[[nodiscard]] bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
// The same for data whose BLAKE2b-512 digest is given.
[[nodiscard]] bool verify_digest(const PublicKey& key, const Signature& signature,
                                 std::span<const std::uint8_t, 64> digest);

}  // namespace velmorrith::update_verify::minisign
