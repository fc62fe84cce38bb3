#pragma once
// The segments of the passages of one answer run, cut at most once each. The bridge entities
// read the first passages' segments and the owner pool then takes the same passages' segments
// over: cutting a passage is the dearest step of both, so they share the cut.
//
// Lives for one extraction on the caller's thread; the passages outlive it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"

namespace velmorrith::instant_answer {

class SegmentCache {
 public:
  explicit SegmentCache(std::span<const AnswerPassage> passages) : passages_(passages), cut_(passages.size()) {}

  // The segments of passage `index`, cut on first use. REQUIRES: index < passages.size().
  const std::vector<PassageSegment>& of(std::size_t index) {
    if (!cut_[index]) cut_[index] = passage_segments(passages_[index]);
    return *cut_[index];
  }
  // The segments of passage `index`, handed over: a later `of` cuts the passage again.
  std::vector<PassageSegment> take(std::size_t index) {
    std::vector<PassageSegment> out = cut_[index] ? std::move(*cut_[index]) : passage_segments(passages_[index]);
    cut_[index].reset();
    return out;
  }
  // The index of a passage of the list.
  std::size_t index_of(const AnswerPassage* passage) const {
    return static_cast<std::size_t>(passage - passages_.data());
  }

 private:
  std::span<const AnswerPassage> passages_;
  std::vector<std::optional<std::vector<PassageSegment>>> cut_;
};

// bridge_entities over a cache of the same passages.
std::vector<std::string> bridge_entities(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question, SegmentCache& segments);

}  // namespace velmorrith::instant_answer
