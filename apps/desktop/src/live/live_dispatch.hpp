#pragma once
// The live answer's dispatch of one question that the transcript pump cut out of a finished
// utterance: the question cascade (lexical detector, then the embedding classifier for uncertain
// cases), the clarification check, the question history's trigger decision, the turn log, and
// the three events "question-cascade-event", "live-answer-context-event" (a triggered question
// whose answer could be assembled) and "question-trigger-event" (every question that got a
// decision, after its context event). Also the program's dispatch (the pump's hook), which
// answers over live_answer: the road runs dispatch, then answer.
//
// Thread safety: runs on the pump's thread and keeps no state between calls; each history
// operation takes the history's own lock, retrieval takes the retrieval state's.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_answer.hpp"
#include "live/transcript_bridge.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "wire/wire.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::live {

// What the pump builds once and hands to every dispatch: the bridge's base instant and clock, the
// shared history, the two session modes and the application.
using DispatchContext = LiveAnswerContext;

// A fresh random UUID of version 4: 36 characters, lowercase hexadecimal, 8-4-4-4-12.
[[nodiscard]] std::string new_correlation_id();

// The cascade's verdict: the lexical detector's when it is sure; uncertain for Japanese text
// (kana) without consulting the model; otherwise the embedding classifier's, where an accepted
// question stays uncertain when its words read as a statement. An embedding error, or no
// embedder (null: its download has not ended), gives uncertain ("[TB-01]" for the error).
[[nodiscard]] turn_policy::QuestionTier question_cascade(std::string_view text, const embedding::Embedder* embedder);

// The wire record of a trigger decision, with `unsure` as given.
[[nodiscard]] wire::QuestionTriggerPayload trigger_payload(const turn_policy::TriggerDecision& decision, bool unsure);

// The history's clarification check of `text` against the same source's previous question, as
// the trigger record ("unsure" false); none when the text is no clarification or repeat.
[[nodiscard]] std::optional<wire::QuestionTriggerPayload> check_clarification(
    turn_policy::QuestionHistory& history, AudioSource source, bool live_shape, turn_policy::MicQuestions mic_questions,
    std::string_view text, turn_policy::Instant now);

// The embedding of the earlier item that `text` refers back to ("as I asked before, ..."); none
// without such a cue or when it cannot be embedded.
[[nodiscard]] std::optional<std::vector<float>> embed_repeat_cue(std::string_view text,
                                                                 const embedding::Embedder& embedder);

// Assembles the context payload of a triggered question, or the error that kept it from being
// assembled.
using AnswerStep = std::function<std::expected<wire::LiveAnswerContextPayload, std::string>(const TriggeredQuestion&)>;

// One dispatch with the answer step and the repeat-check scorer given (the program passes
// answer_live_question and the retrieval state's repeat check). Without an embedder (null) the
// question is judged by its words alone: the lexical verdict decides, and the history's
// decision goes without the question's embedding (no repeat is found by meaning, only by the
// pair scorer, and the embedding classifiers abstain).
void dispatch(const DispatchContext& context, AudioSource source, const std::string& question,
              const embedding::Embedder* embedder, const AnswerStep& answer, const turn_policy::PairScore& repeat_score);

// The program's dispatch of one question: cascade, decision, answer and events above,
// with the retrieval state of `context.app`.
void live_answer_dispatch(const DispatchContext& context, AudioSource source, const std::string& question,
                          const EmbedderPtr& embedder);

// The transcript pump's live-answer hooks in the program: the speculative local search (5 hits,
// fused order) and live_answer_dispatch.
[[nodiscard]] LiveAnswerHooks live_answer_hooks();

}  // namespace velmorrith::desktop::live
