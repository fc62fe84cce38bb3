#pragma once
// Rich Text Format: one pass over the bytes with a stack of groups, no document tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::rtf {

struct ControlWord {
  std::string name;                  // ASCII lower-case for words; the symbol itself otherwise
  std::optional<std::int32_t> param;
  std::size_t next = 0;              // where reading goes on
};

// Reads the control word or symbol at `backslash` (the position of a '\').
ControlWord read_control_word(std::string_view bytes, std::size_t backslash);

// Appends UTF-16 code units as characters; a high surrogate followed by a low one becomes one
// character, unpaired surrogates are dropped.
void push_utf16_units(std::string& text, std::span<const std::uint16_t> units);

std::expected<doc_extract::ExtractedDocument, doc_extract::ExtractError> extract_rtf(std::string_view bytes);

}  // namespace velmorrith::rtf
