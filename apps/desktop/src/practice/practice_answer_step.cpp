/*
 * Runs the retrieval answering core over passages already selected and flattens its outcome into
 * one record: the instant card when there is one, otherwise the top hit's passage without an
 * answer. The time of the scoring passes gathers in a local total and is added to the caller's
 * timings at the end.
 */
#include "practice/practice_answer_step.hpp"

#include <limits>
#include <vector>

#include "retrieval/search_answer.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::practice {

namespace {
// Narrows a 128-bit time by clamping instead of wrapping: 2^64 becomes 2^64 - 1, where a plain
// cast would give 0.
std::uint64_t saturated(unsigned __int128 ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}
}  // namespace

std::optional<PracticeAnswerStep> answer_step(const std::shared_ptr<retrieval::RetrievalState>& state, FeedbackTimings& timings,
                                              std::span<const retrieval::LocalHit> kept, std::string_view question) {
  if (kept.empty()) return std::nullopt;
  instant_answer::ScoringTime totals;
  std::optional<PracticeAnswerStep> out;
  {
    // The scorer is given totals to fill, and the inner scope ends it before they are read below.
    retrieval::ScorerContext scorer = retrieval::ScorerContext::practice(state, totals);
    // The core takes over its hits, while the caller's span is read-only, so it gets a copy.
    std::vector<retrieval::LocalHit> hits(kept.begin(), kept.end());
    // Read before the call, since arguments may be evaluated in any order and the vector is moved
    // there.
    const std::size_t count = hits.size();
    retrieval::SearchAnswer core =
        retrieval::answer_core(std::move(hits), count, question, scorer, retrieval::multilingual_model_provider(state));
    PracticeAnswerStep step;
    if (core.instant_card) {
      retrieval::InstantCard& card = *core.instant_card;
      step.answer = std::move(card.text);
      step.passage_text = std::string(unicode::trim(card.passage));
      step.context_header = std::move(card.context_header);
      step.relative_path = std::move(card.relative_path);
      step.source_id = std::move(card.source_id);
      step.page = card.page;
      step.kept_local = card.kept_local;
      // Wanting a refinement is the local material falling short.
      step.no_sufficient_answer = core.answer_path == wire::AnswerPath::instant_then_refine;
    } else {
      // No answer extracted: the top passage only.
      const search::SearchHit& top = core.hits.front().hit;
      step.passage_text = std::string(unicode::trim(top.text));
      step.context_header = top.context_header;
      step.relative_path = top.relative_path;
      step.source_id = top.source_id;
      step.page = top.page;
      step.kept_local = top.origin != "synced_bundle";
      step.no_sufficient_answer = true;
    }
    out = std::move(step);
  }
  timings.t2_ms += saturated(totals.rerank_ms);
  timings.t3_ms += saturated(totals.answer_check_ms);
  return out;
}

}  // namespace velmorrith::desktop::practice
