#pragma once
// The helper side of the "recognize" request (see recognize.cpp).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract {

// "recognize": the page's text, or with an empty document only the engine's version. The body
// is "<mean confidence>\n<version>\n<text>".
std::expected<std::string, ExtractError> handle_recognize(const std::vector<std::string>& args, std::string_view input);

}  // namespace velmorrith::doc_extract
