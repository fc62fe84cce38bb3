/*
 * Turns the two Minisign text files into fixed-size fields and checks Ed25519 signatures over a
 * BLAKE2b-512 digest. Both parsers cut the file into an exact number of lines, decode the Base64
 * lines to an exact size and copy the fields out by offset. verify hashes the data and passes the
 * digest to verify_digest, where a caller that hashed the data itself can enter directly. A
 * refusal is a plain nullopt or false, with no reason given.
 */
#include "velmorrith/update-verify/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/ed25519.hpp"

namespace velmorrith::update_verify::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file whose every line ends with a line feed, the last one optionally; none
// when there are not exactly `count`.
std::optional<std::vector<std::string_view>> lines(std::string_view file, std::size_t count) {
  // Only one final line feed is dropped: for a count of 2, "a\nb\n" passes, while "a\nb\n\n" has a
  // third, empty line and is refused.
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = file.find('\n', start);
    out.push_back(file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Stopping at the first surplus line keeps the vector at count + 1 entries however long the
    // file is.
    if (out.size() > count) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// The exact size lets the parsers index and copy at fixed offsets without checking bounds again.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = support::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view file) {
  const auto l = lines(file, 2);
  if (!l || !(*l)[0].starts_with(kUntrusted)) return std::nullopt;
  // The 42 bytes are the algorithm id at 0, the key id at 2 and the key at 10.
  const auto bytes = decode_exact((*l)[1], 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<Signature> parse_signature(std::string_view file) {
  const auto l = lines(file, 4);
  if (!l || !(*l)[0].starts_with(kUntrusted) || !(*l)[2].starts_with(kTrusted)) return std::nullopt;
  const auto sig = decode_exact((*l)[1], 2 + 8 + 64);
  // Both forms parse; the legacy one is recorded in `prehashed` and turned away later, in
  // verify_digest.
  if (!sig || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) return std::nullopt;
  const auto global = decode_exact((*l)[3], 64);
  if (!global) return std::nullopt;
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // The lines are views into `file`, so the comment is copied to outlive it.
  s.trusted_comment = std::string((*l)[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  // sodium_init may be called repeatedly: it returns 1 when already initialised and is negative
  // only on failure.
  if (sodium_init() < 0) return false;
  std::array<std::uint8_t, 64> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return verify_digest(key, signature, digest);
}

bool verify_digest(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t, 64> digest) {
  // A legacy signature covers the data itself; only the pre-hashed form is trusted, so one key
  // never has to vouch for two encodings of the same release.
  if (!signature.prehashed || signature.key_id != key.key_id) return false;
  const auto ed_key = support::ed25519::public_key(key.key);
  if (!ed_key) return false;
  if (!support::ed25519::verify(*ed_key, digest, signature.signature)) return false;
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix. This ties the comment to the signature, so a version read from it
  // is vouched for by the same key.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return support::ed25519::verify(*ed_key, global_message, signature.global_signature);
}

}  // namespace velmorrith::update_verify::minisign
