#pragma once
// The order of blended answer-check candidates. Pure; any thread.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "velmorrith/core-algo/extract/text.hpp"

namespace velmorrith::answer_check {

// Candidate index a before b: higher blended score under IEEE 754 totalOrder (+NaN first, -NaN
// last, +0 above -0), then the smaller index. An index outside the scores is the caller's broken
// invariant and stops the program.
inline bool candidate_order(std::span<const double> scores, std::size_t a, std::size_t b) {
  if (a >= scores.size() || b >= scores.size()) {
    std::fputs("answer_check::candidate_order: candidate index outside the score list\n", stderr);
    std::abort();
  }
  if (text::ieee_total_order_less(scores[b], scores[a])) return true;
  if (text::ieee_total_order_less(scores[a], scores[b])) return false;
  return a < b;
}

// The comparator form for std::stable_sort over candidate indices.
struct CandidateOrder {
  std::span<const double> scores;
  bool operator()(std::size_t a, std::size_t b) const { return candidate_order(scores, a, b); }
};

// At most this many candidates go to the answer-check model.
inline constexpr std::size_t MAX_CHECKED = 4;

// The indices of the highest scores, best first, at most MAX_CHECKED (candidate_order).
std::vector<std::size_t> top_candidates(std::span<const double> scores);

// Half of each rerank score plus, for each top index, half of the check score at the same
// position. Fails with "answer check returned {} scores for {} sentences" when the counts differ
// and "answer check candidate {} out of range" for an index past the rerank scores.
std::expected<std::vector<double>, std::string> blend_scores(std::span<const double> rerank,
                                                             std::span<const std::size_t> top,
                                                             std::span<const double> checks);

}  // namespace velmorrith::answer_check
