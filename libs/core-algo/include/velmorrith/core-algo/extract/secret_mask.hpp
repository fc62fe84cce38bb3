#pragma once
// Secret masking: credentials in text are replaced by "[secret removed]" before the text is
// chunked, embedded or stored, and the kinds of credential found are reported.
//
// `mask_secrets` is a pure function, callable from any number of threads at once. The compiled
// patterns are built once per process on first use and shared read-only afterwards.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/regex.hpp"

namespace velmorrith::secret_mask {

// The text every masked credential (or key-material line) is replaced by.
inline constexpr std::string_view kSecretMarker = "[secret removed]";

struct MaskedText {
  // The masked copy; equal to the input byte for byte when nothing matched.
  std::string text;
  // Descriptions of the kinds masked, each at most once: "a private key block" first when one
  // was found, then the others in the order of `secret_patterns()`. Empty when nothing matched.
  std::vector<std::string_view> kinds;
};

struct SecretPattern {
  std::string_view description;  // becomes a kind and is shown to the user
  regex::Regex pattern;
  // 0 replaces the whole match; 1 replaces only the first capture group and keeps the rest.
  std::size_t value_group = 0;
};

// The secret table: seven entries in a fixed order. Each entry runs on the output of the entries
// before it, and the reported kinds follow this order.
std::span<const SecretPattern> secret_patterns();

// PEM private-key blocks (groups: begin line, body, end line or end of text); kept apart from
// the table; its kind is "a private key block".
const regex::Regex& private_key_block_pattern();

// Masks private-key blocks first, then each table entry in order. Input that is not valid
// UTF-8 is read with each malformed sequence taken as U+FFFD.
MaskedText mask_secrets(std::string_view text);

}  // namespace velmorrith::secret_mask
