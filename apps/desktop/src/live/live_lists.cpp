/*
 * Moves each id out of the function's own hit list, so a caller passing an lvalue keeps its
 * strings.
 */
#include "live/live_lists.hpp"

namespace velmorrith::desktop::live {

std::vector<std::string> speculative_chunk_ids(std::vector<retrieval::LocalHit> hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (auto& h : hits) ids.push_back(std::move(h.hit.id));
  return ids;
}

}  // namespace velmorrith::desktop::live
