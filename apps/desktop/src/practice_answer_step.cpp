#include "practice_answer_step.hpp"

namespace velmorrith::desktop::practice {

// TODO(i44b): bind to the practice variant of retrieval::search_and_answer once it lands.
std::expected<std::optional<PracticeAnswerStep>, std::string> answer_step(RetrievalState&, FeedbackTimings&,
                                                                         std::span<const search::SearchHit> kept,
                                                                         std::string_view) {
  if (kept.empty()) return std::optional<PracticeAnswerStep>();
  return std::unexpected(std::string("the practice answer step is not available"));
}

}  // namespace velmorrith::desktop::practice
