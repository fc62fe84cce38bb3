/*
 * Merges several ranked lists into one by summing, for each id, 1 / (k + rank) over the lists that
 * hold it, with ranks counted from 1.
 */
#include "velmorrith/core-algo/rank/rrf.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velmorrith::rrf {

std::expected<std::vector<FusedHit>, NonPositiveK> reciprocal_rank_fusion(std::span<const RankedList> lists,
                                                                          double k) {
  // Written as a negation so that NaN is refused too.
  if (!(k > 0.0)) return std::unexpected(NonPositiveK{});

  std::vector<FusedHit> hits;
  std::unordered_map<std::string_view, std::size_t> index_of;  // views into the callers' ids
  std::unordered_set<std::string_view> seen_in_list;
  for (const RankedList& list : lists) {
    seen_in_list.clear();
    for (std::size_t r = 0; r < list.ids.size(); ++r) {
      const std::string_view id = list.ids[r];
      // Only the first position of an id in a list counts.
      if (!seen_in_list.insert(id).second) continue;
      auto [it, inserted] = index_of.try_emplace(id, hits.size());
      if (inserted) hits.push_back(FusedHit{std::string(id), {}, 0.0});
      FusedHit& hit = hits[it->second];
      // r starts at 0, hence the extra 1: with k = 60 a first place adds 1/61 and a second 1/62.
      hit.score += 1.0 / ((static_cast<double>(r) + k) + 1.0);
      hit.lists.push_back(list.name);
    }
  }

  // Hits that fused_order ranks equal stay in order of first appearance.
  std::stable_sort(hits.begin(), hits.end(), fused_order);
  return hits;
}

}  // namespace velmorrith::rrf
