#pragma once
// Pieces of the synced-bundle layer that the store's staging relies on.

#include <optional>
#include <string_view>
#include <vector>

namespace velmorrith::bundle_parts {

// A chunk's embedding as a bundle carries it: standard Base64 (RFC 4648 section 4, "="
// padding required, non-canonical padding or trailing bits refused) of 32-bit little-endian
// floats. None when the text does not decode or decodes to a byte count that is not a multiple
// of 4; the empty text is the empty vector.
std::optional<std::vector<float>> decode_embedding(std::string_view text);

}  // namespace velmorrith::bundle_parts
