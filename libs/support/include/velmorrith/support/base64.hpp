#pragma once
// Base64: the standard alphabet with "=" padding, and the URL-safe alphabet without padding.
// The decoders are strict: one canonical text per byte string. They refuse a wrong length,
// characters outside the alphabet (white space included), padding anywhere but the end or in
// the URL-safe form, and non-zero unused bits in the last character.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::support {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace velmorrith::support
