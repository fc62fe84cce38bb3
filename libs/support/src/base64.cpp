/*
 * Turns bytes into base64 text and back in two alphabets, the standard one with padding and the
 * URL one without. Both encoders share one routine that takes the alphabet and a padding flag.
 * Both decoders share one strict routine driven by a reverse table built at compile time. The
 * standard decoder first checks the length and strips the padding; the URL decoder hands its text
 * over as it is, so a "=" there is an error.
 */
#include "velmorrith/support/base64.hpp"

#include <array>

namespace velmorrith::support {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet: the slot of each of its 64 characters holds that character's 6-bit value,
// the other slots kInvalid, which no 6-bit value can equal.
constexpr std::array<std::uint8_t, 256> make_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, exact with
  // padding and at most two too many without.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // Two characters carry the 8 bits, with four zero bits at the end: 0x4D gives 19 and 16, "TQ",
  // then "==" when padded.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text` whose padding (if any) has already been checked and removed.
Result<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, const std::array<std::uint8_t, 256>& table,
                                                  std::size_t offset_base) {
  // A single leftover character holds 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return fail("invalid base64: wrong length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      if (text[i] == '=') return fail("invalid base64: padding in the wrong place at offset {}", offset_base + i);
      return fail("invalid base64: bad character at offset {}", offset_base + i);
    }
    acc = (acc << 6) | v;
    bits += 6;
    // At most 6 bits wait between characters, so one character completes at most one byte. "TQ"
    // gathers 12 bits, puts out 0x4D and leaves four zero bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A final group of 2 or 3 characters leaves 4 or 2 bits that a canonical encoder sets to zero.
  if (acc != 0) return fail("invalid base64: non-zero trailing bits");
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64: wrong length");
  // Empty text passes the length check, has no padding and decodes to no bytes.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third "=" (or any other left in the body) is caught as padding in the wrong place.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardTable, 0);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlSafeTable, 0);
}

}  // namespace velmorrith::support
