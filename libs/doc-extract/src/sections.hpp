#pragma once
// Numbering rules: which package entries are slides, and which sections cut a document's text
// into page blocks.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract {

// "ppt/slides/slide" + number + ".xml" -> the number (optional '+', digits, leading zeros
// allowed, fits in 64 bits); anything else -> none.
std::optional<std::uint64_t> slide_number_of_part(std::string_view entry_name);
// The slide numbers of the entry names, in package order, duplicates kept.
std::vector<std::uint64_t> slide_numbers(const std::vector<std::string>& entry_names);

// The starts of the sections labelled "page " + a 32-bit unsigned number, in section order.
std::vector<std::uint64_t> page_section_starts(const std::vector<DocumentSection>& sections);
// One block per start (the first from offset 0, each to the next start, the last to the end),
// or none when a block would leave the text or cut a character.
std::optional<std::vector<TextBlock>> page_blocks(std::string_view text, const std::vector<std::uint64_t>& starts);

}  // namespace velmorrith::doc_extract
