#pragma once
// The three text formats stored in ocr_files: the hard-page list, the page texts (a JSON array
// of strings) and the cloud pages (a JSON object). Writers are exact; readers are lenient and
// never fail: what does not decode reads as nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/local-retrieval/store/records.hpp"

namespace velmorrith::store::ocr_format {

// "3:figure,7:no_text": only the reasons table, figure, no_text and unclear are written.
std::string encode_hard_pages(std::span<const HardPage> pages);
// Pieces without a colon or without an unsigned 32-bit number before it are skipped; the
// reasons are not filtered.
std::vector<HardPage> decode_hard_pages(std::string_view text);

std::string encode_page_texts(std::span<const std::string> texts);
// Null and anything that is not a JSON array of strings read as the empty list.
std::vector<std::string> decode_page_texts(const std::optional<std::string>& text);

std::string encode_cloud_pages(const CloudPages& pages);
// Null, anything undecodable, and an empty "pages" array read as absent.
std::optional<CloudPages> decode_cloud_pages(const std::optional<std::string>& text);

}  // namespace velmorrith::store::ocr_format
