/*
 * Turns base64 text into a float vector, or nullopt when it does not decode or its byte count is
 * not a multiple of four.
 */
#include "velmorrith/local-retrieval/bundle_parts.hpp"

#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/base64.hpp"

namespace velmorrith::bundle_parts {

std::optional<std::vector<float>> decode_embedding(std::string_view text) {
  auto bytes = support::base64_decode(text);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  return store::decode_embedding_blob(*bytes);
}

}  // namespace velmorrith::bundle_parts
