#pragma once
// Lexical ranking of the sentences of retrieved passages against a question, without a model:
// inverse document frequency of the question words over the candidates themselves, a small
// bonus for early sentences, filters for contrasted names and half-named people, and the
// context (a matching FAQ question, a heading or a caller label) that makes a sentence
// self-contained. Pure; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/answer_records.hpp"

namespace velmorrith::sentence {

// A caller's label for the sentence of passage `source` that starts at byte `offset`.
struct CandidateLabel {
  std::string_view source;
  std::size_t offset = 0;
  std::string text;
};

// The best candidates first, at most `limit`.
std::vector<instant_answer::AnswerCandidate> answer_candidates(std::string_view question,
                                                               std::span<const SentenceSpan> spans,
                                                               std::span<const CandidateLabel> labels,
                                                               std::size_t limit);

// The heading, ": " and the text when the text opens with a reference that the heading's rare
// capitalised question words resolve; otherwise the text.
std::string prefix_heading(std::string_view text, const std::optional<std::string>& heading,
                           const std::unordered_map<std::string, std::size_t>& df, std::size_t n);

// Higher score first under the plain comparison; a NaN goes after every number, so the
// relation stays a strict weak ordering for std::stable_sort.
inline bool score_order(double a, double b) {
  if (a != a) return false;
  if (b != b) return true;
  return a > b;
}

}  // namespace velmorrith::sentence
