#pragma once
// The best k of a stream of scored items, exactly as a stable sort of the whole stream by score
// (highest first, non-finite scores last: score_order.hpp) and a cut to k would keep them: a
// heap whose front is the weakest held item, the lowest score and among equal scores the one
// that came last.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "search/score_order.hpp"

namespace velmorrith::search::detail {

template <class T>
class BestK {
 public:
  explicit BestK(std::size_t k) : k_(k) { held_.reserve(k + 1); }

  // Whether an item of this score would be kept, with what is held now. Asked before the item
  // is made, so that only the items that enter are built.
  [[nodiscard]] bool would_enter(double score) const {
    return held_.size() < k_ || (k_ != 0 && score_before(score, held_.front().score));
  }
  // REQUIRES: would_enter(score); `order` grows with every item offered.
  void push(double score, std::size_t order, T item) {
    if (held_.size() >= k_) {
      std::pop_heap(held_.begin(), held_.end(), better);
      held_.pop_back();
    }
    held_.push_back(Held{score, order, std::move(item)});
    std::push_heap(held_.begin(), held_.end(), better);
  }
  // The kept items, best first.
  [[nodiscard]] std::vector<T> take() && {
    std::sort(held_.begin(), held_.end(), better);
    std::vector<T> out;
    out.reserve(held_.size());
    for (Held& h : held_) out.push_back(std::move(h.item));
    return out;
  }

 private:
  struct Held {
    double score;
    std::size_t order;
    T item;
  };
  static bool better(const Held& a, const Held& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.order < b.order;
  }
  std::size_t k_;
  std::vector<Held> held_;
};

}  // namespace velmorrith::search::detail
