#pragma once
// SHA-256 and lowercase hexadecimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();  // the object must not be updated afterwards

 private:
  alignas(16) std::array<unsigned char, 128> state_;  // large enough for the hash library's state
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

std::string to_hex(std::span<const std::uint8_t> bytes);  // lowercase
inline std::string to_hex(const Sha256Digest& d) { return to_hex(std::span<const std::uint8_t>(d)); }

// The bytes of a hexadecimal text, two digits per byte, high digit first, either case; none for
// an odd length or a character that is not a hexadecimal digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace velmorrith::hash
