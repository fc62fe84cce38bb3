#pragma once
// The practice answer step as grading sees it: the instant answer over the kept passages (the
// answering core of search-and-answer, with the practice scorer that times its two reranker
// passes), the passage it chose and whether the local material sufficed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "practice/practice_feedback.hpp"
#include "retrieval/local_search.hpp"

namespace velmorrith::desktop::practice {

struct PracticeAnswerStep {
  std::string answer;          // the extracted answer text
  std::string passage_text;    // the chosen passage's text, trimmed
  std::string context_header;  // the chosen passage's
  std::string relative_path;
  std::string source_id;
  std::optional<std::uint32_t> page;
  bool kept_local = true;             // its origin is not "synced_bundle"
  bool no_sufficient_answer = false;  // no answer extracted, or the judgement wants it refined
};

// None without passages. The reranker and answer-check passes add their times to t2 and t3.
[[nodiscard]] std::optional<PracticeAnswerStep> answer_step(const std::shared_ptr<retrieval::RetrievalState>& state,
                                                            FeedbackTimings& timings,
                                                            std::span<const retrieval::LocalHit> kept,
                                                            std::string_view question);

}  // namespace velmorrith::desktop::practice
