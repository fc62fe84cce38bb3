/*
 * Ranks candidate sentences by two model scores, a rerank over all of them and a costlier-to-reach
 * answer check over the best few, each worth half. The rerank has to come first, because its order
 * picks the texts that are checked; the check scores are then added back at the candidates'
 * original indices. One entry point fails when either model fails, while the other falls back to
 * halved rerank scores and reports the reason. A timing wrapper around a scorer adds the time
 * spent in each model to shared totals.
 */
#include <algorithm>
#include <chrono>
#include <numeric>

#include "velmorrith/core-algo/policy/answer/answer_check.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"

namespace velmorrith {

namespace answer_check {

std::vector<std::size_t> top_candidates(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so candidates that compare equal stay in input order and the cut below is
  // repeatable.
  std::stable_sort(order.begin(), order.end(), CandidateOrder{scores});
  if (order.size() > MAX_CHECKED) order.resize(MAX_CHECKED);
  return order;
}

std::expected<std::vector<double>, std::string> blend_scores(std::span<const double> rerank,
                                                             std::span<const std::size_t> top,
                                                             std::span<const double> checks) {
  if (checks.size() != top.size()) {
    return std::unexpected("answer check returned " + std::to_string(checks.size()) + " scores for " +
                           std::to_string(top.size()) + " sentences");
  }
  std::vector<double> blended(rerank.size());
  // Every candidate starts with half its rerank score, and only the checked ones gain the other
  // half: rerank 0.8 with check 0.6 gives 0.4 + 0.3 = 0.7, while an unchecked 0.8 stays at 0.4.
  for (std::size_t i = 0; i < rerank.size(); ++i) blended[i] = 0.5 * rerank[i];
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i] >= rerank.size()) {
      return std::unexpected("answer check candidate " + std::to_string(top[i]) + " out of range");
    }
    blended[top[i]] += 0.5 * checks[i];
  }
  return blended;
}

}  // namespace answer_check

namespace instant_answer {

std::uint64_t whole_milliseconds(support::Clock::Duration elapsed) {
  // A negative count would wrap to a huge value in the unsigned casts below.
  if (elapsed.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = elapsed - secs;
  // Dividing by 1'000'000 takes ticks as nanoseconds and drops the fraction: 2'345'678'901 gives 2
  // s and 345 ms, so 2345.
  return static_cast<std::uint64_t>(secs.count()) * 1000u + static_cast<std::uint64_t>(rest.count() / 1'000'000);
}

ScoreList TimedScorer::rerank(std::string_view question, std::span<const std::string_view> texts) {
  const auto t0 = clock_.monotonic_now();
  ScoreList out = inner_.rerank(question, texts);
  // Time is added even when the call returned an error, and each call is rounded down on its own.
  totals_.rerank_ms += whole_milliseconds(clock_.monotonic_now() - t0);
  return out;
}

ScoreList TimedScorer::answer_check(std::string_view question, std::span<const std::string_view> texts) {
  const auto t0 = clock_.monotonic_now();
  ScoreList out = inner_.answer_check(question, texts);
  totals_.answer_check_ms += whole_milliseconds(clock_.monotonic_now() - t0);
  return out;
}

ScoreList score_candidates(std::string_view question, std::span<const std::string_view> texts, AnswerScorer& scorer) {
  ScoreList rerank = scorer.rerank(question, texts);
  if (!rerank) return rerank;
  // The indices from the rerank list are used on texts below, so the two counts must agree;
  // otherwise the list goes back unblended.
  if (rerank->size() != texts.size()) return rerank;
  const std::vector<std::size_t> top = answer_check::top_candidates(*rerank);
  std::vector<std::string_view> checked;
  checked.reserve(top.size());
  for (std::size_t i : top) checked.push_back(texts[i]);
  ScoreList checks = scorer.answer_check(question, checked);
  if (!checks) return checks;
  return answer_check::blend_scores(*rerank, top, *checks);
}

AvailableScores score_available(std::string_view question, std::span<const std::string_view> texts,
                                AnswerScorer& scorer) {
  ScoreList rerank = scorer.rerank(question, texts);
  if (!rerank) return {{}, ScoredBy::Nothing, std::move(rerank.error())};
  if (rerank->size() != texts.size()) return {std::move(*rerank), ScoredBy::RerankerOnly, std::nullopt};
  const std::vector<std::size_t> top = answer_check::top_candidates(*rerank);
  std::vector<std::string_view> checked;
  checked.reserve(top.size());
  for (std::size_t i : top) checked.push_back(texts[i]);
  ScoreList checks = scorer.answer_check(question, checked);
  std::optional<std::string> gap;
  if (checks) {
    auto blended = answer_check::blend_scores(*rerank, top, *checks);
    if (blended) return {std::move(*blended), ScoredBy::Both, std::nullopt};
    // A check that answers with the wrong number of scores is handled like one that failed.
    gap = std::move(blended.error());
  } else {
    gap = std::move(checks.error());
  }
  // Every candidate goes unchecked: its answer-check half is missing, as for the candidates
  // outside the best four, so the reranker alone never speaks for both models.
  const std::vector<std::size_t> none;
  // With no candidates and no checks the counts agree, so this just halves each score, 0.8 to 0.4,
  // keeping the scale of a blended result.
  auto halves = answer_check::blend_scores(*rerank, none, std::span<const double>());
  return {halves ? std::move(*halves) : std::move(*rerank), ScoredBy::RerankerOnly, std::move(gap)};
}

}  // namespace instant_answer
}  // namespace velmorrith
