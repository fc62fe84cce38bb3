#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/panic.hpp"

// The low-level SHA-256 functions are marked deprecated in OpenSSL 3 in favour of EVP, whose
// contexts live on the heap; they remain supported and are what a copyable hasher needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmorrith::hash {

namespace {

// OpenSSL's SHA-256 picks the processor's SHA extensions where it has them (several times the
// speed of a portable implementation on large uploads). Its low-level context is plain data, so
// it lives in the object's own storage and a Sha256 stays copyable.
SHA256_CTX* as_state(std::array<unsigned char, 128>& storage) { return reinterpret_cast<SHA256_CTX*>(storage.data()); }

}  // namespace

static_assert(sizeof(SHA256_CTX) <= 128, "Sha256::state_ is too small for OpenSSL's state");
static_assert(alignof(SHA256_CTX) <= 16, "Sha256::state_ is not aligned enough for OpenSSL's state");
static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);

Sha256::Sha256() {
  if (SHA256_Init(as_state(state_)) != 1) support::fatal("SHA-256 could not be initialised");
}

void Sha256::update(std::string_view bytes) { SHA256_Update(as_state(state_), bytes.data(), bytes.size()); }

void Sha256::update(std::span<const std::uint8_t> bytes) { SHA256_Update(as_state(state_), bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), as_state(state_));
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = support::hex_digit(text[2 * i]);
    const int lo = support::hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace velmorrith::hash
