/*
 * Takes one question from verdict to events: dispatch runs the cascade, then the history's
 * clarification check, and only when that finds nothing lets the history evaluate a likely
 * question. The resulting Decision carries the wire payload together with the search text the
 * answer step needs. Both history checks run before the turn is recorded, and a triggered question
 * is answered before its trigger event is emitted. live_answer_dispatch binds these steps to the
 * application's retrieval, and live_answer_hooks hands it to the pump along with a speculative
 * search.
 */
#include "live/live_dispatch.hpp"

#include "live/live_lists.hpp"
#include "retrieval/local_search.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/uuid.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
using turn_policy::QuestionTier;

namespace {

// Microseconds since session_start. live_answer_dispatch passes the same instant on as the
// answer's base, so the marks taken here and the answer's later ones share one scale.
std::int64_t mark(const DispatchContext& ctx) { return session_clock_us(ctx.session_start, ctx.clock->monotonic_now()); }

}  // namespace

std::string new_correlation_id() { return support::uuid_v4(); }

QuestionTier question_cascade(std::string_view text, const embedding::Embedder* embedder) {
  const QuestionTier lexical = detection::classify_question(text);
  if (lexical != QuestionTier::Uncertain) return lexical;
  // The embedding classifier was trained on English; Japanese text stays with the lexical verdict.
  if (language_gate::text_has_kana(text)) return QuestionTier::Uncertain;
  // Checked after the lexical verdict, so a question the words settle is still found while no
  // model is loaded.
  if (embedder == nullptr) return QuestionTier::Uncertain;
  auto vector = embedder->embed(text);
  if (!vector) {
    support::diag("TB-01", "{}", vector.error().text());
    return QuestionTier::Uncertain;
  }
  const QuestionTier embedded = detection::classify_question_embedding(*vector);
  // Only the model's likely-question verdict needs the second look below; its other verdicts stand
  // as they are.
  if (embedded != QuestionTier::LikelyQuestion) return embedded;
  // A true check demotes the verdict to uncertain, and dispatch does not put an uncertain question
  // to the history's evaluate.
  return detection::lexical_question_check(text) ? QuestionTier::Uncertain : QuestionTier::LikelyQuestion;
}

wire::QuestionTriggerPayload trigger_payload(const turn_policy::TriggerDecision& decision, bool unsure) {
  if (const auto* t = std::get_if<turn_policy::Triggered>(&decision)) {
    wire::QuestionTriggered out;
    out.source = t->source;
    out.text = t->text;
    out.normalized_text = t->normalized_text;
    out.correlation_id = t->correlation_id;
    out.repeat_of = t->repeat_of;
    // The cast goes by number, so the two relation enums must keep equal values for equal
    // meanings; the same holds for the suppress reasons below.
    out.relation = static_cast<wire::QuestionRelation>(t->relation);
    out.related_ids = t->related_ids;
    out.unsure = unsure;
    return out;
  }
  const auto& s = std::get<turn_policy::Suppressed>(decision);
  return wire::QuestionSuppressed{s.source, s.text, static_cast<wire::SuppressReason>(s.reason), s.duplicate_of};
}

namespace {

// The decision as the dispatch keeps it: the wire record, and for a triggered question the text
// the history wants searched.
struct Decision {
  wire::QuestionTriggerPayload payload;
  std::string asked;
};

Decision decision_of(const turn_policy::TriggerDecision& d, bool unsure) {
  Decision out{trigger_payload(d, unsure), {}};
  // For a suppressed decision asked stays empty; dispatch reads it only in its triggered branch.
  if (const auto* t = std::get_if<turn_policy::Triggered>(&d)) out.asked = t->search_text;
  return out;
}

std::optional<Decision> clarification(turn_policy::QuestionHistory& history, AudioSource source, bool live_shape,
                                      turn_policy::MicQuestions mic, std::string_view text, turn_policy::Instant now) {
  // The id is passed as a generator, so one is made only if the history calls for it.
  auto d = history.check_clarification(source, live_shape, mic, text, now, [] { return new_correlation_id(); });
  if (!d) return std::nullopt;
  return decision_of(*d, false);
}

}  // namespace

std::optional<wire::QuestionTriggerPayload> check_clarification(turn_policy::QuestionHistory& history, AudioSource source,
                                                                bool live_shape, turn_policy::MicQuestions mic_questions,
                                                                std::string_view text, turn_policy::Instant now) {
  auto d = clarification(history, source, live_shape, mic_questions, text, now);
  if (!d) return std::nullopt;
  return std::move(d->payload);
}

std::optional<std::vector<float>> embed_repeat_cue(std::string_view text, const embedding::Embedder& embedder) {
  auto cue = repeat_cue::detect_repeat_cue(text);
  if (!cue) return std::nullopt;
  // Embeds the text the cue points at, not the whole utterance. A failure gives none without a
  // diagnostic, and dispatch then evaluates the question without a cue.
  auto vector = embedder.embed(*cue);
  if (!vector) return std::nullopt;
  return std::move(*vector);
}

void dispatch(const DispatchContext& ctx, AudioSource source, const std::string& question,
              const embedding::Embedder* embedder, const AnswerStep& answer, const turn_policy::PairScore& repeat_score) {
  // Taken before the cascade, so that the distance to t3_cascade is the time the verdict took,
  // model run included.
  const std::int64_t t2 = mark(ctx);
  QuestionTier verdict = question_cascade(question, embedder);
  const std::int64_t t3_cascade = mark(ctx);

  // Runs whatever the verdict is, because a short follow-up may not look like a question by
  // itself. A decision found here also skips the evaluation below, so the question gets one
  // decision at most.
  std::optional<Decision> decision =
      clarification(*ctx.history, source, ctx.live_shape, ctx.mic_questions, question, ctx.clock->monotonic_now());
  // A clarification of the previous question is a question whatever the cascade said.
  if (decision) verdict = QuestionTier::LikelyQuestion;
  // Emitted after the clarification check so that the event carries the raised verdict, not the
  // cascade's first one.
  emit_or_note(*ctx.app, "TB-13", wire::kQuestionCascadeEvent,
               wire::write(wire::QuestionCascadePayload{source, question, static_cast<wire::QuestionTier>(verdict)}));

  if (!decision && verdict == QuestionTier::LikelyQuestion) {
    // Without an embedder the decision is made on an empty embedding, which matches nothing.
    std::optional<std::vector<float>> embedding = std::vector<float>();
    std::optional<std::vector<float>> cue;
    if (embedder != nullptr) {
      if (auto e = embedder->embed(question)) {
        embedding = std::move(*e);
        cue = embed_repeat_cue(question, *embedder);
      } else {
        // An embedder that fails is treated differently from a missing one: the question gets no
        // decision at all, where a null embedder still has it evaluated on the empty vector. The
        // turn is recorded in both cases.
        embedding.reset();
      }
    }
    if (embedding) {
      auto d = ctx.history->evaluate(source, ctx.live_shape, ctx.mic_questions, question,
                                     std::move(*embedding), cue,
                                     ctx.clock->monotonic_now(), repeat_score, [] { return new_correlation_id(); });
      // The lexical detector alone would not have let it through: the embedding classifier did.
      const bool unsure = std::holds_alternative<turn_policy::Triggered>(d) &&
                          detection::classify_question(question) == QuestionTier::Uncertain;
      decision = decision_of(d, unsure);
    }
  }

  // Recorded for every question, decided or not, and only after both history checks, so that they
  // judge the question before its own turn is logged. The turn gets a fresh id of its own, not the
  // trigger's correlation id.
  ctx.history->record_turn(question, new_correlation_id(), source);
  if (!decision) return;
  const std::int64_t t3_trigger = mark(ctx);

  // t points into decision->payload, which must stay in place until the trigger event is written.
  // Only asked is moved out; the other strings are copied.
  if (const auto* t = std::get_if<wire::QuestionTriggered>(&decision->payload)) {
    TriggeredQuestion q{source, std::move(decision->asked), t->normalized_text, t->correlation_id,
                        {t2, t3_cascade, t3_trigger}};
    // The answer is assembled on this thread, so the trigger event waits for the searches. An
    // error costs the context event only: it is logged and the trigger event still goes out.
    auto payload = answer(q);
    if (payload) {
      emit_or_note(*ctx.app, "TB-16", wire::kLiveAnswerContextEvent, wire::write(*payload));
    } else {
      support::diag("TB-08", "{}", payload.error());
    }
  }
  // Reached by suppressed questions too, which skip the answer step and go straight to this event.
  emit_or_note(*ctx.app, "TB-14", wire::kQuestionTriggerEvent, wire::write(decision->payload));
}

void live_answer_dispatch(const DispatchContext& context, AudioSource source, const std::string& question,
                          const EmbedderPtr& embedder) {
  const std::shared_ptr<shell::App> app = context.app;
  const SearchContext search = program_search_context(app);
  // The answer lambda borrows search and context by reference, which holds because dispatch calls
  // it before returning and does not keep it. The scorer captures its own share of the
  // application.
  dispatch(
      context, source, question, embedder.get(),
      [&](const TriggeredQuestion& q) {
        return answer_live_question(search, q, context.session_start, *context.clock);
      },
      [app](std::string_view a, std::string_view b) { return repeat_check_scorer(*app, a, b); });
}

LiveAnswerHooks live_answer_hooks() {
  LiveAnswerHooks hooks;
  // A speculative search stays cheap: five hits in fused order.
  hooks.search_local = [](shell::App& app, std::string_view text) -> std::expected<std::vector<std::string>, std::string> {
    auto state = app.state<retrieval::RetrievalState>();
    // A session whose embedder is still being fetched searches on the keyword side rather than
    // wait for the download.
    const auto how = retrieval::question_vector_now(*state, app);
    // The vector mode was chosen just above for the embedder's present state, so each speculative
    // search decides anew whether the vector side takes part.
    auto hits = retrieval::search_local(*state, text, {.limit = 5, .vector = how});
    VEL_TRY(hits);
    return speculative_chunk_ids(std::move(*hits));
  };
  hooks.dispatch = &live_answer_dispatch;
  return hooks;
}

}  // namespace velmorrith::desktop::live
