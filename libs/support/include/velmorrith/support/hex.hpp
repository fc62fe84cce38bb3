#pragma once
// Hexadecimal digits, and the percent escapes of URLs and links that are written with them.

#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::support {

// The value of one hexadecimal digit, either case; -1 for any other character.
[[nodiscard]] constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with every "%XY" (two hexadecimal digits, either case) replaced by the byte it names
// and, given `plus_is_space` (a form-encoded query), every "+" by a space. None when a "%" is not
// followed by two hexadecimal digits. The bytes are not checked further: a caller that cannot
// take a NUL or invalid UTF-8 refuses it itself.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace velmorrith::support
