#pragma once
// The one order of scores, best first, for every ranking of hits: higher first, and a
// non-finite score (NaN, or an infinity from a damaged row) after every finite one, all
// non-finite scores alike. `>` alone is no strict weak ordering once a NaN is among the scores,
// and the heap and sort that rank with it then have undefined behaviour.

#include <cmath>

namespace velmorrith::search::detail {

// Whether score `a` ranks strictly before score `b`.
[[nodiscard]] inline bool score_before(double a, double b) {
  const bool fa = std::isfinite(a);
  const bool fb = std::isfinite(b);
  if (fa != fb) return fa;
  return fa && a > b;
}

}  // namespace velmorrith::search::detail
