/*
 * Turns the hits of a local search into an answer card, flags on how the card may be offered, and
 * a match band for each rated hit. A road searches the index, then best_passage searches again for
 * entities named in those hits, and the new hits go behind the first ones. answer_core scores the
 * joined list, and answer_from_hits reshapes the result so that any hit at all yields a card.
 * Passages, scores and bands are tied to hits by index, so the list must keep its order. A failed
 * first search ends the road; a failed bridge search is logged and passed over.
 */
#include "retrieval/search_answer.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "retrieval/live_evidence.hpp"
#include "retrieval/retrieval.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
namespace ia = instant_answer;
using subject_check::SubjectMismatchKind;

// Both bounds are inclusive and the stronger one is tested first, so a probability of exactly
// kGoodBand is good. A NaN fails both comparisons and comes out weak.
wire::MatchBand band_of(double p) {
  if (p >= kStrongBand) return wire::MatchBand::strong;
  if (p >= kGoodBand) return wire::MatchBand::good;
  return wire::MatchBand::weak;
}

// ---------------------------------------------------------------- providers and scorers

MultilingualProvider multilingual_model_provider(std::shared_ptr<shell::App> app) {
  // The closure owns the app and looks the state up at each call, so nothing is loaded until a
  // question needs the model.
  return [app = std::move(app)]() { return app->state<RetrievalState>()->multilingual_pair_model(); };
}

MultilingualProvider multilingual_model_provider(std::shared_ptr<RetrievalState> state) {
  return [state = std::move(state)]() { return state->multilingual_pair_model(); };
}

// What a context owns behind its pointer. The role callbacks capture `this` and the timed scorer
// is built over `roles`, so an Impl must stay at one address; holding it by unique_ptr lets the
// context move while the Impl stays put.
struct ScorerContext::Impl {
  using StateLookup = std::function<std::shared_ptr<RetrievalState>()>;

  explicit Impl(StateLookup lookup)
      : state(std::move(lookup)),
        roles(
            [this](std::string_view q, std::span<const std::string_view> texts) { return state()->rerank(q, texts); },
            [this](std::string_view q, std::span<const std::string_view> texts) {
              return state()->answer_check_scores(q, texts);
            }) {}

  // A lookup rather than a plain pointer, so that one Impl serves both the app, asked again at
  // each scoring call, and a state held directly. The returned shared_ptr keeps the state alive
  // for the length of the call.
  StateLookup state;
  ia::RoleScorer roles;
  // Practice only: the role calls timed into the caller's totals.
  std::shared_ptr<RetrievalState> timing_state;  // keeps the clock alive
  // Null except in practice. Declared after `roles` and `timing_state`, so it is destroyed before
  // the scorer and the clock it was given.
  std::unique_ptr<ia::TimedScorer> timed;
};

ScorerContext::ScorerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer alone, which leaves the source without an Impl; scorer() must not
// be called on it afterwards.
ScorerContext::ScorerContext(ScorerContext&&) noexcept = default;
ScorerContext& ScorerContext::operator=(ScorerContext&&) noexcept = default;
// The special members are defaulted here, where Impl is complete, because unique_ptr needs the
// full type to delete it.
ScorerContext::~ScorerContext() = default;

ScorerContext ScorerContext::through_app(std::shared_ptr<shell::App> app) {
  return ScorerContext(std::make_unique<Impl>([app = std::move(app)] { return app->state<RetrievalState>(); }));
}

ScorerContext ScorerContext::direct(std::shared_ptr<RetrievalState> state) {
  return ScorerContext(std::make_unique<Impl>([state = std::move(state)] { return state; }));
}

// Same scoring as a direct context, with the time of the role calls added to `totals`, which the
// caller owns and has to keep alive while the context is in use.
ScorerContext ScorerContext::practice(std::shared_ptr<RetrievalState> state, ia::ScoringTime& totals) {
  auto impl = std::make_unique<Impl>([state] { return state; });
  impl->timing_state = state;
  impl->timed = std::make_unique<ia::TimedScorer>(impl->roles, *state->clock, totals);
  return ScorerContext(std::move(impl));
}

// The reference points into the Impl, so it is good for as long as that Impl lives.
ia::AnswerScorer& ScorerContext::scorer() {
  if (impl_->timed) return *impl_->timed;
  return impl_->roles;
}

// ---------------------------------------------------------------- the answering core

std::vector<ia::AnswerPassage> answer_passages(std::span<const LocalHit> hits) {
  // Gives one passage per hit in the same order, so passage i is hit i; card_of and the rating
  // loop in answer_core index by this.
  std::vector<ia::AnswerPassage> out;
  out.reserve(hits.size());
  for (const LocalHit& h : hits) {
    ia::AnswerPassage p;
    p.id = h.hit.id;
    p.source_path = h.hit.source_id + "/" + h.hit.relative_path;
    p.text = h.hit.text;
    // A hit without neighbours leaves the texts before and after at their defaults.
    if (h.neighbours) {
      p.prev_text = h.neighbours->before;
      p.next_text = h.neighbours->after;
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The kinds of mismatch whose card is still offered as the closest passage.
bool closest_passage_kind(SubjectMismatchKind k) {
  return k == SubjectMismatchKind::TokenInOtherProse || k == SubjectMismatchKind::CountWithoutNumber ||
         k == SubjectMismatchKind::UnsupportedWord;
}

// The card of a selection, when its indices point into the hits (they always do: one passage
// per hit); none otherwise rather than reading past the list.
std::optional<InstantCard> card_of(std::span<const LocalHit> hits,
                                         std::span<const ia::AnswerPassage> passages, std::string_view question,
                                         const ia::AnswerText& selection) {
  if (selection.passage >= hits.size()) return std::nullopt;
  if (selection.companion && selection.companion->passage >= hits.size()) return std::nullopt;
  return select_evidence(hits, passages, question, selection);
}

}  // namespace

// Expects a fresh `out`: card_is_passage and card_passage_kept are set to true in some branches
// but never back to false. The order matters too, as the check for scores given by no model
// overrides what the branches above decided.
void apply_answer_flags(SearchAnswer& out, const ia::InstantAnswerOutcome::Answer& a) {
  const double sufficiency = a.sufficiency;
  const double top_score_logit = a.features.score_logit;
  const double no_conflict_feature = a.features.no_conflict;
  const bool latin = a.multilingual || !a.non_latin;
  // A superseded passage, an answer in several parts, or a multilingual answer with a low top
  // score is offered as the closest passage whatever its sufficiency.
  const bool closest_regardless =
      a.superseded || !(a.single_part && (top_score_logit >= kMultilingualTopFeature || !a.multilingual));
  // No subject mismatch, so sufficiency decides. The ordinary and the private flag have thresholds
  // of their own, so one answer can be a full answer in one and the closest passage in the other.
  if (!a.subject) {
    if (latin) {
      out.closest_only = sufficiency < kRelevantSufficiency || closest_regardless;
      out.closest_only_private = sufficiency < kPrivateSufficiency || closest_regardless;
    } else {
      // A non-Latin answer that the multilingual model did not score is offered as the closest
      // passage whatever its sufficiency.
      out.closest_only = out.closest_only_private = true;
    }
  } else if (closest_passage_kind(a.subject->kind)) {
    out.closest_only = out.closest_only_private = true;
    out.card_is_passage = out.card_passage_kept = true;
  } else {
    out.closest_only = out.closest_only_private = true;
    out.card_is_passage = true;
    // For the remaining mismatches the passage is kept in one case alone: an unmatched name, where
    // the answer has a named term and its no_conflict flag is false.
    out.card_passage_kept = !a.no_conflict && a.named_term && a.subject->kind == SubjectMismatchKind::UnmatchedName;
  }
  // Leaves closest_regardless out, so a superseded answer with enough sufficiency is both relevant
  // and closest_only.
  out.relevant = !a.subject && latin && sufficiency >= kRelevantSufficiency;
  // Scores that no model gave vouch for nothing: the card is the closest passage only.
  if (a.scored_by == ia::ScoredBy::Nothing) {
    out.closest_only = out.closest_only_private = true;
    out.relevant = false;
  }
  out.marginal = a.multilingual && top_score_logit < kMultilingualTopFeature;
  out.weak = no_conflict_feature <= kWeakConflictFeature;
  out.answer_path = (a.needs_refine || a.answer.companion) ? wire::AnswerPath::instant_then_refine
                                                           : wire::AnswerPath::instant_only;
}

// `hits` holds the first search's hits followed by any bridge hits, and `limit` is the count of
// the first group. With 8 first hits and 3 bridge hits, limit is 8 while 11 hits are rated.
SearchAnswer answer_core(std::vector<LocalHit> hits, std::size_t limit, std::string_view question,
                         ScorerContext& context, const MultilingualProvider& provider) {
  SearchAnswer out;
  out.normalized_question = std::string(question);
  out.first_search_hits = std::min(limit, hits.size());
  // A question in another script is scored by the multilingual model when it is here.
  std::shared_ptr<ia::MultilingualModel> multilingual;
  // The provider may wait for a model load, so it is asked only for a question in another script.
  // An empty provider or a null model falls back to the context's scorer.
  if (provider && language_gate::non_english_script(question)) multilingual = provider();
  std::optional<ia::MultilingualScorer> multilingual_scorer;
  if (multilingual) multilingual_scorer.emplace(std::move(multilingual));
  ia::AnswerScorer& scorer = multilingual_scorer ? static_cast<ia::AnswerScorer&>(*multilingual_scorer) : context.scorer();
  // The hits as passages, and the instant answer drawn from them.
  const std::vector<ia::AnswerPassage> passages = answer_passages(hits);
  const ia::InstantAnswerOutcome outcome = ia::answer_from_passages(passages, limit, question, scorer);
  // Every hit is rated, bridge hits included.
  std::vector<double> scores;
  scores.reserve(hits.size());
  for (const LocalHit& h : hits) scores.push_back(h.hit.score);
  const auto features = local_sufficiency::passage_features(question, passages, scores, outcome);
  // Bounded by the shorter list, so neither index can run past its end.
  const std::size_t rated = std::min(hits.size(), features.size());
  out.match_bands.reserve(rated);
  for (std::size_t i = 0; i < rated; ++i) {
    out.match_bands.push_back(
        wire::PassageMatchBand{hits[i].hit.id, band_of(local_sufficiency::passage_probability(features[i]))});
  }
  // An error still offers its fallback as the closest passage; an answer is carded with its
  // score.
  if (const auto* err = std::get_if<ia::InstantAnswerOutcome::Error>(&outcome.value)) {
    support::diag("LA-03", "{}", err->message);
    // The fallback is the first candidate's own sentence, chosen by no score: it is offered as
    // the closest passage, never as an answer.
    if (err->fallback) out.instant_card = card_of(hits, passages, question, *err->fallback);
    // Without a fallback, or with one whose index is out of range, there is no card and both flags
    // stay false.
    out.closest_only = out.closest_only_private = out.instant_card.has_value();
  } else if (const auto* a = std::get_if<ia::InstantAnswerOutcome::Answer>(&outcome.value)) {
    if (a->scoring_gap) support::diag("LA-03", "{}", *a->scoring_gap);
    // The card can be missing even though the flags below are set, so readers test instant_card
    // first.
    out.instant_card = card_of(hits, passages, question, a->answer);
    out.confidence = a->score;
    apply_answer_flags(out, *a);
  }
  // Moved last, because the cards and bands above still read `hits`.
  out.hits = std::move(hits);
  return out;
}

// ---------------------------------------------------------------- the three roads

BridgeHits best_passage(std::span<const LocalHit> hits, std::string_view question, const HitSearch& search) {
  // Returns the extra hits alone, without the ones passed in. If the hits are a and b, and two
  // entity searches find b, c and then c, d, the result is c and d.
  BridgeHits out;
  const std::vector<ia::AnswerPassage> passages = answer_passages(hits);
  const std::vector<std::string> texts = ia::bridge_entities(passages, passages.size(), question);
  if (texts.empty()) return out;
  std::set<std::string, std::less<>> seen;
  // Seeding with the known ids drops repeats of the first search; inserting each new id below also
  // drops repeats between entity searches.
  for (const LocalHit& h : hits) seen.insert(h.hit.id);
  for (const std::string& text : texts) {
    std::expected<std::vector<LocalHit>, std::string> found = search(text);
    if (!found) {
      // Stops at the first failed search but keeps the hits found before it, so a caller can use
      // them and log the error.
      out.error = std::move(found.error());
      return out;
    }
    for (LocalHit& h : *found) {
      if (seen.insert(h.hit.id).second) out.hits.push_back(std::move(h));
    }
  }
  return out;
}

BridgeHits best_passage(RetrievalState& state, std::span<const LocalHit> hits, std::string_view question,
                        QuestionVector how) {
  return best_passage(hits, question, [&](std::string_view text) {
    return search_local(state, text, {.limit = kBridgeSearchLimit, .rerank = true, .vector = how});
  });
}

BridgeHits best_passage(shell::App& app, std::span<const LocalHit> hits, std::string_view question,
                        QuestionVector how) {
  return best_passage(hits, question, [&](std::string_view text) {
    return search_local(*app.state<RetrievalState>(), text,
                        {.limit = kBridgeSearchLimit, .rerank = true, .vector = how});
  });
}

std::expected<SearchAnswer, std::string> search_and_answer(shell::App& app, const MultilingualProvider& provider,
                                                           ScorerContext& scorer, std::string_view search_text,
                                                           std::string_view question) {
  auto state = app.state<RetrievalState>();
  // The live road never waits for the embedder's download: without it, the keyword side alone.
  const QuestionVector how = question_vector_now(*state, app);
  // Searches with `search_text`, while the answer is drawn for `question`; the two may differ.
  auto hits = search_local(*state, search_text, {.limit = kAnswerSearchLimit, .rerank = true, .vector = how});
  VEL_TRY(hits);
  std::vector<std::string_view> texts;
  texts.reserve(hits->size());
  for (const LocalHit& h : *hits) texts.push_back(h.hit.text);
  // Normalizing uses the words of the hits, so it has to follow the search. `texts` views strings
  // inside `hits` and must not be used once the bridge hits are appended, as that can reallocate
  // the vector.
  const std::string normalized = normalize::normalize_question(question, texts);
  BridgeHits extra = best_passage(app, *hits, normalized, how);
  if (extra.error) support::diag("LA-01", "{}", *extra.error);
  // Taken before the bridge hits are appended, since answer_core needs the size of the first
  // search.
  const std::size_t first = hits->size();
  for (LocalHit& h : extra.hits) hits->push_back(std::move(h));
  return answer_core(std::move(*hits), first, normalized, scorer, provider);
}

std::optional<BestPassageAnswer> answer_from_hits(std::vector<LocalHit> hits, std::size_t first_search_hits,
                                                  std::string_view question, ScorerContext& scorer,
                                                  const MultilingualProvider& provider) {
  // None means nothing was found. Past this point core.hits has at least one element, which the
  // fallback's front() relies on.
  if (hits.empty()) return std::nullopt;
  SearchAnswer core = answer_core(std::move(hits), first_search_hits, question, scorer, provider);
  const bool reasoning = question_class::is_reasoning_heavy(question);
  BestPassageAnswer reply;
  // Reads `core` whole, so it runs before the bands and the card are moved out of it.
  reply.evidence = filter_evidence(core.hits, core.first_search_hits, core, question);
  reply.match_bands = std::move(core.match_bands);
  reply.reasoning_heavy = reasoning;
  if (core.instant_card) {
    reply.card = std::move(*core.instant_card);
    reply.closest_only = core.closest_only;
    reply.closest_only_in_private = core.closest_only_private;
    // Refining is suggested when the instant path asks for it or when the question is
    // reasoning-heavy, even if the card itself is strong.
    reply.cloud_would_refine = core.answer_path == wire::AnswerPath::instant_then_refine || reasoning;
    reply.relevant = core.relevant;
    return reply;
  }
  // No card: the first hit, offered as the closest passage only.
  const LocalHit& first = core.hits.front();
  // An owned copy of the trimmed text, used both to build the card and as its passage.
  const std::string passage(unicode::trim(first.hit.text));
  reply.card = card_of_hit(first, passage);
  reply.card.passage = passage;
  reply.closest_only = reply.closest_only_in_private = reply.cloud_would_refine = true;
  reply.relevant = false;
  return reply;
}

std::expected<std::optional<BestPassageAnswer>, std::string> local_best_passage_body(
    std::shared_ptr<RetrievalState> state, std::string_view query, std::optional<std::string_view> recent_question,
    QuestionVector how) {
  // Here the question is normalized before the search, from the query and the recent question, and
  // not from the hits as in search_and_answer.
  auto [search_text, question] = normalize_search_query(query, recent_question);
  auto hits = search_local(*state, search_text, {.limit = kAnswerSearchLimit, .rerank = true, .vector = how});
  VEL_TRY(hits);
  const std::size_t first = hits->size();
  BridgeHits extra = best_passage(*state, *hits, question, how);
  if (extra.error) support::diag("LA-01", "{}", *extra.error);
  for (LocalHit& h : extra.hits) hits->push_back(std::move(h));
  ScorerContext scorer = ScorerContext::direct(state);
  // The caller sees three results: an error when the first search failed, an empty optional when
  // it found nothing and no bridge hit was added, and otherwise an answer.
  return answer_from_hits(std::move(*hits), first, question, scorer, multilingual_model_provider(state));
}

}  // namespace velmorrith::desktop::retrieval
