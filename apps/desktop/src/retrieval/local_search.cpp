#include "retrieval/local_search.hpp"

#include <algorithm>

#include "retrieval/retrieval.hpp"
#include "velmorrith/core-algo/extract/injection.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::retrieval {

namespace {

// The candidates of the rerank road, under the store lock the caller holds: the wide cut of
// the question's fused ranking and, during a live session, the hits of the session's recent
// folders from a cut of 400. The store does not change under the lock, so these cuts are
// exactly what a wide and a boost search would find.
std::expected<std::vector<search::SearchHit>, std::string> rerank_candidates(RetrievalState& state,
                                                                             const search::FusedList& fused,
                                                                             std::size_t wide, const search::Pins& pins) {
  auto folders = state.session_folders.lock();
  VEL_TRY(folders);
  std::vector<search::SearchHit> hits = search::cut_fused(fused, wide);
  // Only a live session has recent folders worth a boost.
  if (pins && !(*folders)->empty()) {
    const auto boost = search::cut_fused(fused, 400);
    hits = search::session_folder_hits(std::move(hits), boost, **folders);
  }
  return hits;
}

// The annotated hits, under the store lock the caller holds. A chunk removed since it was
// found simply has no neighbours.
std::vector<LocalHit> annotate(store::Store& locked, std::vector<search::SearchHit> hits, const search::Pins& pins,
                               const store::ConsentMap& consents) {
  std::vector<LocalHit> out;
  out.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    LocalHit h;
    h.hit = std::move(hits[i]);
    if (i < 3) {
      auto n = search::neighbours(locked.connection(), h.hit.source_id, h.hit.id, pins);
      if (n) h.neighbours = std::move(*n);
    }
    if (h.hit.origin == "local_folder") {
      if (auto it = consents.find(h.hit.source_id); it != consents.end()) h.cloud_read_grant_id = it->second;
    }
    if (auto flag = injection::find_injection(h.hit.text)) h.injection_flag = std::string(*flag);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

QuestionVector question_vector_now(RetrievalState& state, platform::shell::App& app) {
  return embedder_present_now(state, app) ? QuestionVector::load_embedder : QuestionVector::keyword_only;
}

std::expected<std::vector<LocalHit>, std::string> search_local(RetrievalState& state, std::string_view question,
                                                              const LocalSearchOptions& options) {
  const std::size_t limit = options.limit;
  const bool rerank = options.rerank;
  const QuestionVector how = options.vector;
  // The question's vector, before any lock is taken; empty: the keyword side alone.
  std::expected<std::vector<float>, std::string> vector = std::vector<float>();
  if (how == QuestionVector::load_embedder) {
    VEL_ASSIGN_OR_RETURN(auto embedder, state.embedder_slot.get_or_load());
    auto embedded = embedder->embed(question);
    VEL_TRY(embedded, support::as_text);
    vector = std::move(*embedded);
  }
  search::Pins pins;
  store::ConsentMap consents;
  const std::size_t wide = std::max<std::size_t>(limit, 20);
  std::vector<search::SearchHit> candidates;
  {
    // Store, pins and consents.
    auto guard = state.store.lock();
    VEL_TRY(guard);
    // The dense cache writes when it builds (it backfills missing quantised rows, committing
    // them itself); it is brought up to date here, before the snapshot below, so that nothing
    // is written inside a transaction that is only read. Under the lock nothing changes
    // between this and the search's own refresh, which then only checks.
    VEL_TRY(state.dense_cache.refresh((*guard)->connection()), support::as_text);
    // Every read below sees one snapshot of the store, and the engine takes its read lock once
    // rather than once per statement. Nothing in it writes: ending it either way is the same.
    auto snapshot = store::Transaction::begin((*guard)->connection());
    VEL_TRY(snapshot, support::as_text);
    {
      auto p = state.session_pins.lock();
      VEL_TRY(p);
      pins = **p;
    }
    auto read = (*guard)->cloud_read_consents();
    VEL_TRY(read, support::as_text);
    consents = std::move(*read);
    // The fused search, ranked once; each size below is a cut of it.
    auto fused = search::fused_list((*guard)->connection(), state.dense_cache, question, *vector, pins);
    VEL_TRY(fused, support::as_text);
    auto hits = search::cut_fused(*fused, limit);
    // Results dominated by prose keep the fused order.
    if (!rerank || !search::hits_quorum(hits)) return annotate(**guard, std::move(hits), pins, consents);
    // Code-heavy results are worth the cross-encoder: a wider candidate set and the
    // current session's recent folders.
    auto wider = rerank_candidates(state, *fused, wide, pins);
    VEL_TRY(wider);
    candidates = std::move(*wider);
  }
  // The cross-encoder runs with no lock held: its first use may be a download, and
  // indexing, bundle sync and the egress ledger wait on the store lock meanwhile.
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const auto& h : candidates) texts.push_back(h.text);
  auto scores = state.rerank(question, std::span<const std::string>(texts));
  // Both locks again, in their order, for the order, the recent folder and the
  // annotations; a chunk removed meanwhile only loses its neighbours.
  auto guard = state.store.lock();
  VEL_TRY(guard);
  auto snapshot = store::Transaction::begin((*guard)->connection());
  VEL_TRY(snapshot, support::as_text);
  std::vector<search::SearchHit> ordered;
  {
    auto folders = state.session_folders.lock();
    VEL_TRY(folders);
    // A failed or shed rerank keeps the fused order.
    const std::vector<double> none;
    ordered = search::order_hits_by_scores(std::move(candidates),
                                           scores ? std::span<const double>(*scores) : std::span<const double>(none), wide);
    ordered = search::demote_test_hits(std::move(ordered), question);
    if (pins) search::remember_session_folder(**folders, ordered);
    if (ordered.size() > limit) ordered.resize(limit);
  }
  return annotate(**guard, std::move(ordered), pins, consents);
}

}  // namespace velmorrith::desktop::retrieval
