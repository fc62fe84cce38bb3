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

// Each id adds 1 / ((r + k) + 1) for its first position r (0-based) in every list that holds it.
// Best first: higher score, then id in ascending byte order.
[[nodiscard]] std::expected<std::vector<FusedHit>, NonPositiveK> reciprocal_rank_fusion(
    std::span<const RankedList> lists, double k);

}  // namespace velmorrith::rrf
