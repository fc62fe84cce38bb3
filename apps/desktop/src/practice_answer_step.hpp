#pragma once
// The practice answer step as grading sees it: the instant answer over the kept passages, the
// passage it chose and whether the local material sufficed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "practice_feedback.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"

namespace velmorrith::desktop::practice {

struct PracticeAnswerStep {
  std::string answer;          // the extracted answer text
  std::string passage_text;    // the chosen passage's text, trimmed
  std::string context_header;  // the chosen passage's
  std::string relative_path;
  std::string source_id;
  std::optional<std::uint32_t> page;
  bool kept_local = true;             // its origin is not "synced_bundle"
  bool no_sufficient_answer = false;  // fell back to the top passage, or wants refining
};

// None without passages. The two reranker passes add their times to t2 and t3.
[[nodiscard]] std::expected<std::optional<PracticeAnswerStep>, std::string> answer_step(
    RetrievalState& state, FeedbackTimings& timings, std::span<const search::SearchHit> kept,
    std::string_view question);

}  // namespace velmorrith::desktop::practice
