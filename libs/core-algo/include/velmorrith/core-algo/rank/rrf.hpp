#pragma once
// Reciprocal-rank fusion: merges several rankings of the same items by position alone, so
// rankings whose own scores are not comparable (full-text rank, cosine similarity) can be fused
// without calibration. A pure function without state.

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmorrith::rrf {

// One input ranking: the method's name and its ids, best first.
struct RankedList {
  std::string name;
  std::vector<std::string> ids;
};

struct FusedHit {
  std::string id;
  // Names of the input lists holding `id`, in input-list order, one entry per list.
  std::vector<std::string> lists;
  double score = 0.0;
};

// The fusion constant was not greater than 0 (0, negative or NaN).
struct NonPositiveK {
  bool operator==(const NonPositiveK&) const = default;
};

// Fused entry a before b: higher score, then id in ascending byte order. A NaN score goes after
// every number (and NaNs by id), so the relation is a strict weak ordering for a stable sort.
inline bool fused_order(const FusedHit& a, const FusedHit& b) {
  const bool a_nan = a.score != a.score;
  const bool b_nan = b.score != b.score;
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
  }
  return a.id < b.id;
}

// Each id adds 1 / ((r + k) + 1) for its first position r (0-based) in every list that holds it.
// Best first: higher score, then id in ascending byte order.
[[nodiscard]] std::expected<std::vector<FusedHit>, NonPositiveK> reciprocal_rank_fusion(
    std::span<const RankedList> lists, double k);

}  // namespace velmorrith::rrf
