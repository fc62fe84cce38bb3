#pragma once
// The order of blended answer-check candidates. Pure; any thread.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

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

}  // namespace velmorrith::answer_check
