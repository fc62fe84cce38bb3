/*
 * Answers one triggered question and packs the result for the front end. assemble_answer searches
 * with the question as heard, then, where they apply, with corrected words, a carried or shifted
 * topic, and the topic joined to the question; the most confident answer becomes the primary.
 * answer_live_question reads the primary and any displaced first answer to settle the question
 * shown, the key terms, the answer path and the repair and confidence flags. The searches run one
 * after another through the SearchContext callbacks, which program_search_context binds to the
 * app.
 */
#include "live/live_answer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "retrieval/live_evidence.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/keyterm/keyterm.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/policy/turn/live_pipeline.hpp"
#include "velmorrith/core-algo/repair/gate.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
using retrieval::LocalHit;
using retrieval::SearchAnswer;

namespace {

constexpr std::size_t kMaxKeyTerms = 20;
constexpr double kRepairScore = 0.0125;
constexpr double kMarginalConfidence = 0.66;
constexpr double kMarginalScore = 2.0 / 61.0;

// An absent (or not-a-number) confidence counts as minus infinity.
double confidence_of(const SearchAnswer& a) {
  if (!a.confidence || std::isnan(*a.confidence)) return -std::numeric_limits<double>::infinity();
  return *a.confidence;
}

// `b` beats `a` on a strictly greater confidence; under the weak rule a weak result never beats
// one that is not.
bool beats(const SearchAnswer& b, const SearchAnswer& a, bool weak_rule) {
  // When neither answer has a confidence both count as minus infinity, so the earlier one stays; a
  // tie keeps it too.
  if (!(confidence_of(b) > confidence_of(a))) return false;
  return !(weak_rule && b.weak && !a.weak);
}

// Makes `b` the primary when it beats it; the first primary displaced is kept as the alternative.
bool offer(AssembledAnswer& out, SearchAnswer b, bool weak_rule) {
  if (!beats(b, out.primary, weak_rule)) return false;
  // With confidences 0.4, 0.5 and 0.7 offered in turn, the 0.7 answer ends as primary, the 0.4 one
  // stays as alternative and the 0.5 one is dropped. The alternative is therefore the first
  // search's own answer whenever there is one.
  if (!out.alternative) out.alternative = std::move(out.primary);
  out.primary = std::move(b);
  return true;
}

// Clamped to the hits present, so callers can index up to this count.
std::size_t first_search_count(const SearchAnswer& a) { return std::min(a.first_search_hits, a.hits.size()); }

bool allowed(const LocalHit& h) { return is_allowed_hit(h); }

// The texts of the first-search hits (only the allowed ones when asked), in order.
std::vector<std::string_view> first_search_texts(const SearchAnswer& a, bool allowed_only) {
  std::vector<std::string_view> out;
  const std::size_t n = first_search_count(a);
  for (std::size_t i = 0; i < n; ++i) {
    if (!allowed_only || allowed(a.hits[i])) out.push_back(a.hits[i].hit.text);
  }
  return out;
}

// Only A to Z are folded; other bytes, including those of multi-byte characters, must match
// exactly. An empty `end` matches.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view end) {
  if (end.size() > text.size()) return false;
  const std::string_view tail = text.substr(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
    if (lower(static_cast<unsigned char>(tail[i])) != lower(static_cast<unsigned char>(end[i]))) return false;
  }
  return true;
}

}  // namespace

std::expected<SearchAnswer, std::string> search_with_rewrite(const SearchContext& ctx, std::string_view asked,
                                                            std::string_view normalized, std::string_view rewritten,
                                                            std::optional<std::string_view> hint) {
  std::string query = live_pipeline::build_search_query(asked, normalized, rewritten);
  if (!hint) return ctx.search(query, rewritten);
  std::string text;
  // If the built query ends in the rewritten clause, the hint takes that clause's place: "so tell
  // me what it costs" with clause "what it costs" and hint "what plan B costs" gives "so tell me
  // what plan B costs". Otherwise the hint is appended after a space. The boundary check keeps the
  // cut from splitting a UTF-8 character.
  if (ends_with_ignoring_ascii_case(query, rewritten) &&
      unicode::is_char_boundary(query, query.size() - rewritten.size())) {
    text = query.substr(0, query.size() - rewritten.size());
    text += *hint;
  } else {
    text = std::string(unicode::trim_end(query));
    text += ' ';
    text += *hint;
  }
  // The hint also goes in as the question itself, so the search does not see the unresolved clause
  // there.
  return ctx.search(text, *hint);
}

// Runs from one to five searches, each able to replace the primary through offer(). An error in a
// later search fails the whole call, even though an earlier answer is in hand.
std::expected<AssembledAnswer, std::string> assemble_answer(std::string_view asked, std::string_view normalized,
                                                            const heard_match::KnownWords* vocabulary,
                                                            const SearchContext& ctx) {
  auto first = ctx.search(asked, normalized);
  VEL_TRY(first);
  AssembledAnswer out{std::move(*first), std::nullopt, {}, false};

  // Misheard words: the first search's passages name what the recognizer may have got wrong.
  if (vocabulary != nullptr && !language_gate::non_english_script(normalized)) {
    // Private passages may suggest corrections here too; answer_live_question repeats the match
    // with the allowed ones alone.
    const auto texts = first_search_texts(out.primary, false);
    out.heard_corrections = heard_match::match_heard(normalized, texts, *vocabulary);
    if (!out.heard_corrections.empty()) {
      const std::string asked_fixed = heard_match::apply_heard_matches(asked, out.heard_corrections);
      const std::string normalized_fixed = heard_match::apply_heard_matches(normalized, out.heard_corrections);
      auto fixed = ctx.search(asked_fixed, normalized_fixed);
      VEL_TRY(fixed);
      // The corrections stay in the result even when the corrected search does not win.
      offer(out, std::move(*fixed), false);
    }
  }

  // The previous sentence's names carried into the question's pronouns, or the question after
  // a topic-shift opener searched for its topic.
  if (auto carried = live_pipeline::carry_topic(normalized)) {
    const auto& [clause, rewrite] = *carried;
    std::vector<std::string_view> hints;
    if (out.primary.instant_card) hints.push_back(out.primary.instant_card->text);
    // A question that already stands on its own gets no extra search; the instant card's text, if
    // there is one, helps to decide that.
    if (!live_pipeline::is_self_contained(normalized, clause, hints)) {
      auto r = search_with_rewrite(ctx, asked, normalized, clause, std::string_view(rewrite));
      VEL_TRY(r);
      offer(out, std::move(*r), false);
    }
  } else if (auto shifted = live_pipeline::detect_topic_shift(normalized)) {
    const auto& [clause, topic] = *shifted;
    auto r = search_with_rewrite(ctx, asked, normalized, clause, std::string_view(topic));
    VEL_TRY(r);
    offer(out, std::move(*r), false);
  }

  // The announced topic joined to the question, and named in place of "this plan".
  auto shift = live_pipeline::detect_topic_shift(normalized);
  // Reached after either branch above, so a question whose pronouns were resolved can still be
  // searched with its announced topic.
  if (!shift) return out;
  const auto& [clause, topic] = *shift;
  // Clause "what does it cover " and topic "plan B" give "what does it cover (plan B)".
  const std::string hint = std::string(unicode::trim_end(clause)) + " (" + topic + ")";
  auto with_topic = search_with_rewrite(ctx, asked, normalized, clause, std::string_view(hint));
  VEL_TRY(with_topic);
  // The weak rule holds from here on: a weak answer at 0.8 does not displace a primary at 0.6 that
  // is not weak.
  if (offer(out, std::move(*with_topic), true)) out.from_topic_shift = true;
  auto composed = live_pipeline::compose_context_query(clause, topic);
  if (!composed) return out;
  auto named = search_with_rewrite(ctx, asked, normalized, clause, std::string_view(*composed));
  VEL_TRY(named);
  if (offer(out, std::move(*named), true)) out.from_topic_shift = true;
  return out;
}

std::vector<std::string> collect_key_terms(std::span<const LocalHit* const> hits) {
  std::vector<keyterm::KeyTerm> all;
  for (const LocalHit* h : hits) {
    auto terms = keyterm::key_terms_from_notes(h->hit.text);
    std::move(terms.begin(), terms.end(), std::back_inserter(all));
  }
  // Arguments are swapped for highest score first. A total order keeps the sort valid even with a
  // NaN score, and stability leaves equal scores in hit order.
  std::stable_sort(all.begin(), all.end(), [](const keyterm::KeyTerm& a, const keyterm::KeyTerm& b) {
    return text::ieee_total_order_less(b.score, a.score);
  });
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& t : all) {
    if (out.size() >= kMaxKeyTerms) break;
    // Spellings that differ only in case count once, and the best-scored one is kept: "Deductible"
    // at 0.9 shuts out "deductible" at 0.4.
    if (seen.insert(unicode::to_lower(t.term)).second) out.push_back(std::move(t.term));
  }
  return out;
}

std::expected<wire::LiveAnswerContextPayload, std::string> answer_live_question(const SearchContext& ctx,
                                                                                const TriggeredQuestion& q,
                                                                                support::Clock::MonoTime base,
                                                                                const support::Clock& clock) {
  // Taken before the vocabulary lookup, so the span up to t5 covers that as well as the searches.
  const std::int64_t t4 = session_clock_us(base, clock.monotonic_now());
  const heard_match::KnownWords* vocabulary = ctx.vocabulary ? ctx.vocabulary() : nullptr;
  auto assembled = assemble_answer(q.asked, q.normalized, vocabulary, ctx);
  VEL_TRY(assembled);
  AssembledAnswer& a = *assembled;
  const SearchAnswer& primary = a.primary;

  // What the front end shows as asked and searched: a correction that the displaced result's own
  // passages do not reproduce marks that result's question as the one asked.
  std::optional<std::string> candidate;
  if (a.alternative && vocabulary != nullptr) {
    // Only allowed passages are matched this time, so a correction that rested on a private
    // passage alone counts as lost.
    const auto texts = first_search_texts(*a.alternative, true);
    const auto again = heard_match::match_heard(q.normalized, texts, *vocabulary);
    const bool lost = std::any_of(a.heard_corrections.begin(), a.heard_corrections.end(), [&](const auto& c) {
      return std::find(again.begin(), again.end(), c) == again.end();
    });
    if (lost) candidate = a.alternative->normalized_question;
  }
  // Overrides the choice above. The shown question then equals q.normalized, so neither asked_as
  // nor searched_as is set for an answer won by a topic shift.
  if (a.from_topic_shift) candidate = q.normalized;

  wire::LiveAnswerContextPayload p;
  p.source = q.source;
  p.normalized_text = q.normalized;
  if (a.alternative && !a.from_topic_shift) p.searched_as = primary.normalized_question;
  std::string asked_as = candidate ? std::move(*candidate) : primary.normalized_question;
  if (asked_as != q.normalized) p.asked_as = std::move(asked_as);
  p.correlation_id = q.correlation_id;
  const std::int64_t t5 = session_clock_us(base, clock.monotonic_now());

  const std::size_t first = first_search_count(primary);
  // These pointers borrow from primary.hits, so the assembled answer must stay in place until the
  // terms are collected.
  std::vector<const LocalHit*> synced, searched;
  for (std::size_t i = 0; i < first; ++i) {
    const LocalHit& h = primary.hits[i];
    searched.push_back(&h);
    // Titles and candidate key terms come from the synced bundle only, while the repair terms
    // below draw on every first-search hit.
    if (h.hit.origin == "synced_bundle") {
      synced.push_back(&h);
      p.retrieved_titles.push_back(h.hit.relative_path);
    }
  }
  p.candidate_keyterms = collect_key_terms(synced);
  const std::vector<std::string> repair_terms = collect_key_terms(searched);

  // A card drawn only from private local passages stays on this computer.
  p.answer_path = primary.answer_path;
  const bool card = primary.instant_card.has_value();
  // Only the top three first-search hits are looked at, so an allowed hit in fourth place does not
  // change the path. With no hits at all the result is false.
  const bool any_allowed = std::any_of(primary.hits.begin(), primary.hits.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first, 3)),
                                       [](const LocalHit& h) { return allowed(h); });
  if (!any_allowed && card && !primary.closest_only && !primary.closest_only_private) {
    p.answer_path = wire::AnswerPath::kept_local_only;
  }

  // No first-search hit gives 0, which is below both score limits used below.
  const double top_score = first > 0 ? primary.hits[0].hit.score : 0.0;
  // For an answer kept local the repair check is not run and the flag keeps its initial value.
  if (p.answer_path != wire::AnswerPath::kept_local_only) {
    const repair::RepairHint hint = repair::repair_hint(primary.normalized_question, repair_terms, top_score);
    p.needs_repair = hint.misheard_term || top_score < kRepairScore;
  }
  if (primary.confidence) {
    // The negated comparison makes a NaN confidence marginal too. 0.65 is marginal, while 0.66 is
    // so only when the search itself said so.
    p.retrieval_confidence_marginal = primary.marginal || !(*primary.confidence >= kMarginalConfidence);
  } else {
    p.retrieval_confidence_marginal = top_score < kMarginalScore;
  }

  p.evidence = retrieval::filter_evidence(primary.hits, primary.first_search_hits, primary, primary.normalized_question);
  p.match_bands = primary.match_bands;
  p.instant_card = primary.instant_card;
  // Both closest-only flags describe the card, so without one they are false.
  p.closest_only = card && primary.closest_only;
  p.closest_only_in_private = card && primary.closest_only_private;
  p.reasoning_heavy = question_class::is_reasoning_heavy(primary.normalized_question);
  p.retrieval_confidence = primary.confidence;
  p.latency_marks = wire::LatencyMarks{q.marks[0], q.marks[1], q.marks[2], t4, t5};
  return p;
}

SearchContext program_search_context(const std::shared_ptr<shell::App>& app) {
  SearchContext ctx;
  auto scorer = std::make_shared<retrieval::ScorerContext>(retrieval::ScorerContext::through_app(app));
  // The closure holds the app and the scorer by shared pointer, so both live as long as the
  // context and the scorer is reused from one search to the next.
  ctx.search = [app, scorer, provider = retrieval::multilingual_model_provider(app)](std::string_view text,
                                                                                      std::string_view question) {
    return retrieval::search_and_answer(*app, provider, *scorer, text, question);
  };
  ctx.vocabulary = [app] { return retrieval::embedder_vocabulary(*app); };
  return ctx;
}

std::optional<double> repeat_check_scorer(shell::App& app, std::string_view a, std::string_view b) {
  return app.state<retrieval::RetrievalState>()->repeat_check_score(a, b);
}

}  // namespace velmorrith::desktop::live
