#pragma once
// The road from a question to an answer over the local index: search, normalise the question
// against the hits, fetch bridge material for names the passages lead to, ask the instant
// answer, rate every passage and choose the card. Three entry points share one answering core:
// `search_and_answer` (the live answer), `answer_from_hits` (the best-passage command and
// practice grading, over hits the caller has) and `best_passage` (the bridge retrieval).
//
// Thread safety: any thread. Nothing here holds a lock of its own: every search takes and
// releases the retrieval state's locks by itself, so other store users run between them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/local_search.hpp"
#include "retrieval/retrieval_state.hpp"
#include "retrieval/search_answer_record.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"
#include "velmorrith/platform/shell.hpp"
#include "wire/wire.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::retrieval {

// The sufficiency thresholds of the answer flags.
inline constexpr double kRelevantSufficiency = 0.291692796502;
inline constexpr double kPrivateSufficiency = 0.803826598972;
inline constexpr double kMultilingualTopFeature = 0.4;
inline constexpr double kWeakConflictFeature = 0.5;
inline constexpr double kStrongBand = 0.7;
inline constexpr double kGoodBand = 0.4;

// The search limits of the live road and of each bridge text.
inline constexpr std::size_t kAnswerSearchLimit = 6;
inline constexpr std::size_t kBridgeSearchLimit = 2;

// The band of a passage probability: strong from 0.7, good from 0.4, weak below.
[[nodiscard]] wire::MatchBand band_of(double probability);

// The reply of the best-passage command, and the answer of practice grading.
using BestPassageAnswer = wire::BestPassage;

// Hands out the multilingual scorer (`RetrievalState::multilingual_pair_model`) or nothing.
using MultilingualProvider = std::function<std::shared_ptr<instant_answer::MultilingualModel>()>;
// The provider over the registered retrieval state of `app` (looked up on each call).
[[nodiscard]] MultilingualProvider multilingual_model_provider(std::shared_ptr<platform::shell::App> app);
// The provider over a state the caller holds.
[[nodiscard]] MultilingualProvider multilingual_model_provider(std::shared_ptr<RetrievalState> state);

// The default scorer of the instant answer: the reranker over every candidate, then the
// answer-check model over the best ones, blended. The live road reaches the retrieval state
// through the application on every scoring call; the best-passage command and practice hold
// it; practice also adds the milliseconds of each role call to its totals.
class ScorerContext {
 public:
  // Looks `RetrievalState` up through `app` on every call (the live road).
  [[nodiscard]] static ScorerContext through_app(std::shared_ptr<platform::shell::App> app);
  // Over a state the caller holds (the best-passage command).
  [[nodiscard]] static ScorerContext direct(std::shared_ptr<RetrievalState> state);
  // As `direct`, timing each role call on the state's clock into `totals`, which must outlive
  // the context (practice grading).
  [[nodiscard]] static ScorerContext practice(std::shared_ptr<RetrievalState> state,
                                              instant_answer::ScoringTime& totals);

  ScorerContext(ScorerContext&&) noexcept;
  ScorerContext& operator=(ScorerContext&&) noexcept;
  ~ScorerContext();

  // The scorer to hand the instant answer; valid while the context lives.
  [[nodiscard]] instant_answer::AnswerScorer& scorer();

 private:
  struct Impl;
  explicit ScorerContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One `AnswerPassage` per hit, in hit order: chunk id, "<source id>/<relative path>", text and
// the neighbour texts the hit carries.
[[nodiscard]] std::vector<instant_answer::AnswerPassage> answer_passages(std::span<const LocalHit> hits);

// The flags of an answer outcome: both closest-only flags, the card-is-passage pair, relevant,
// marginal, weak and the answer path, from the answer's sufficiency and two of its features (the
// top score's log-odds and the no-conflict feature).
void apply_answer_flags(SearchAnswer& out, const instant_answer::InstantAnswerOutcome::Answer& answer);

// The answering core: scorer choice (the multilingual scorer for a question in a non-English
// script when the provider has one), the instant answer over the first `limit` hits, the match
// bands and the flags. `hits` is moved into the result; `normalized_question` is `question`.
[[nodiscard]] SearchAnswer answer_core(std::vector<LocalHit> hits, std::size_t limit, std::string_view question,
                                       ScorerContext& scorer, const MultilingualProvider& provider);

// The live road: search `search_text` (limit 6, reranked; on the keyword side alone while the
// embedder is not on this computer, its download going on meanwhile), normalise `question`
// against the hits, add the bridge hits (a failed bridge search is logged as "[LA-01] " and
// dropped), then the answering core. The error is the first search's text.
[[nodiscard]] std::expected<SearchAnswer, std::string> search_and_answer(platform::shell::App& app,
                                                                         const MultilingualProvider& provider,
                                                                         ScorerContext& scorer,
                                                                         std::string_view search_text,
                                                                         std::string_view question);

// The answering core over hits the caller has, with the question unchanged, turned into the
// best-passage reply: the card (or a closest-only card of the first hit), the flags, bands and
// evidence. None without hits. Practice passes a `ScorerContext::practice`.
[[nodiscard]] std::optional<BestPassageAnswer> answer_from_hits(std::vector<LocalHit> hits,
                                                                std::size_t first_search_hits,
                                                                std::string_view question, ScorerContext& scorer,
                                                                const MultilingualProvider& provider);

// The bridge retrieval's result: the new hits found, in order, and the error that stopped it.
struct BridgeHits {
  std::vector<LocalHit> hits;
  std::optional<std::string> error;
};

// One search of the bridge retrieval: `RetrievalState::search_local` (text, limit 2, rerank).
using HitSearch = std::function<std::expected<std::vector<LocalHit>, std::string>(std::string_view text)>;
// The bridge retrieval over any search.
[[nodiscard]] BridgeHits best_passage(std::span<const LocalHit> hits, std::string_view question,
                                      const HitSearch& search);

// For each follow-up text the instant answer derives from the hits and the question, a search
// (limit 2, reranked); found hits whose chunk id is neither an input hit's nor already taken
// are kept. A failed search stops the walk with what was found so far and its error.
[[nodiscard]] BridgeHits best_passage(RetrievalState& state, std::span<const LocalHit> hits,
                                      std::string_view question, QuestionVector how = QuestionVector::load_embedder);
// The same, looking the state up through `app` for each text, searching as `how` says (the live
// road, as search_and_answer).
[[nodiscard]] BridgeHits best_passage(platform::shell::App& app, std::span<const LocalHit> hits,
                                      std::string_view question, QuestionVector how);

// The body of `local_best_passage`: the query read with the recent question, its search
// (limit 6, reranked), the bridge hits ("[LA-01] " for a failed bridge search) and the answer
// over all of them, each search embedding its text as `how` says. The error is the search's text.
[[nodiscard]] std::expected<std::optional<BestPassageAnswer>, std::string> local_best_passage_body(
    std::shared_ptr<RetrievalState> state, std::string_view query, std::optional<std::string_view> recent_question,
    QuestionVector how = QuestionVector::load_embedder);

}  // namespace velmorrith::desktop::retrieval
