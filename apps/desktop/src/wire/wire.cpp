/*
 * Writes the live session's events as compact JSON texts and maps enumerations to their wire
 * names. Each write overload fills one json::Writer from the opening to the closing of a single
 * object and returns the text taken from it; variant payloads go through std::visit, with one
 * lambda per alternative. The write_member and write_answer_path functions instead add to a writer
 * the caller owns. No state is kept between calls.
 */
#include "wire/wire.hpp"

namespace velmorrith::desktop::wire {

std::string_view name(AudioSource v) { return turn_policy::wire_value(v); }
// The enumerator's value is the index into its table, here and in the overloads below, with no
// range check. A new enumerator therefore needs its text at the same position in the table;
// inserting one in the middle without the other would shift every later name.
std::string_view name(TranscriptionTier v) { return kTranscriptionTier[static_cast<std::size_t>(v)]; }
std::string_view name(EndpointReason v) { return kEndpointReason[static_cast<std::size_t>(v)]; }
std::string_view name(QuestionTier v) { return kQuestionTier[static_cast<std::size_t>(v)]; }
// Wire text and enumerator differ in one place: new_question has index 0 and is written as "new".
std::string_view name(QuestionRelation v) { return kQuestionRelation[static_cast<std::size_t>(v)]; }
std::string_view name(SuppressReason v) { return kSuppressReason[static_cast<std::size_t>(v)]; }
std::string_view name(AnswerPath v) { return kAnswerPath[static_cast<std::size_t>(v)]; }
std::string_view name(LoopbackHealth v) { return kLoopbackHealth[static_cast<std::size_t>(v)]; }
std::string_view name(PermissionState v) { return kPermissionState[static_cast<std::size_t>(v)]; }
std::string_view name(AudioDeviceState v) { return kAudioDeviceState[static_cast<std::size_t>(v)]; }

namespace {
// Merges several lambdas into one callable by inheriting each one's call operator. std::visit
// needs a match for every alternative, so a payload type added to a variant without a lambda here
// fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be spelled out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

std::string write(const TranscriptEventPayload& p) {
  json::Writer w;
  w.begin_object();
  std::visit(overloaded{
                 [&](const TranscriptInterim& e) {
                   w.key("kind").value("interim").key("source").value(name(e.source));
                   w.key("text").value(e.text).key("tMicros").value(e.t_micros);
                 },
                 [&](const TranscriptFinal& e) {
                   w.key("kind").value("final").key("source").value(name(e.source));
                   w.key("text").value(e.text).key("tMicros").value(e.t_micros);
                   // Both span keys are written even when the times are unknown, unlike
                   // captureActive below, whose key is left out.
                   w.key("spanStartMicros").value(e.span_start_micros).key("spanEndMicros").value(e.span_end_micros);
                 },
                 [&](const TranscriptTurn& e) { w.key("kind").value("turn").key("source").value(name(e.source)); },
                 [&](const TranscriptError& e) {
                   w.key("kind").value("error").key("message").value(e.message);
                   // Tests whether the value is known, not whether it is true: a known false is
                   // still written as "captureActive":false.
                   if (e.capture_active) w.key("captureActive").value(*e.capture_active);
                 },
                 [&](const TranscriptTierChange& e) {
                   w.key("kind").value("tier").key("tier").value(name(e.tier)).key("reason").value(e.reason);
                 },
             },
             p);
  w.end_object();
  return w.take();
}

std::string write(const AsrEndpointPayload& p) {
  json::Writer w;
  w.begin_object();
  std::visit(overloaded{
                 [&](const EndOfTurn& e) {
                   w.key("kind").value("end_of_turn").key("source").value(name(e.source));
                   w.key("reason").value(name(e.reason)).key("eotLatencyMicros").value(e.eot_latency_micros);
                 },
                 [&](const FinalSettled& e) {
                   w.key("kind").value("final_settled").key("source").value(name(e.source));
                   w.key("finalLatencyMicros").value(e.final_latency_micros);
                 },
             },
             p);
  w.end_object();
  return w.take();
}

std::string write(const SpeculativeRetrievalPayload& p) {
  json::Writer w;
  w.begin_object().key("source").value(name(p.source)).key("text").value(p.text).key("chunkIds").begin_array();
  // With no chunks the key stays and holds an empty array, whereas relatedIds of a triggered
  // question disappears when empty.
  for (const auto& id : p.chunk_ids) w.value(id);
  w.end_array().end_object();
  return w.take();
}

std::string write(const QuestionCascadePayload& p) {
  json::Writer w;
  w.begin_object().key("source").value(name(p.source)).key("text").value(p.text);
  w.key("verdict").value(name(p.verdict)).end_object();
  return w.take();
}

std::string write(const QuestionTriggerPayload& p) {
  json::Writer w;
  w.begin_object();
  std::visit(overloaded{
                 [&](const QuestionTriggered& e) {
                   w.key("kind").value("triggered").key("source").value(name(e.source)).key("text").value(e.text);
                   w.key("normalizedText").value(e.normalized_text).key("correlationId").value(e.correlation_id);
                   // Optional members are dropped rather than written as null, so a reader must
                   // treat a missing key as "none". The relation is written every time, also for a
                   // new question.
                   if (e.repeat_of) w.key("repeatOf").value(*e.repeat_of);
                   w.key("relation").value(name(e.relation));
                   if (!e.related_ids.empty()) {
                     w.key("relatedIds").begin_array();
                     for (const auto& id : e.related_ids) w.value(id);
                     w.end_array();
                   }
                   // Written only when true; a missing "unsure" means false.
                   if (e.unsure) w.key("unsure").value(true);
                 },
                 [&](const QuestionSuppressed& e) {
                   w.key("kind").value("suppressed").key("source").value(name(e.source)).key("text").value(e.text);
                   w.key("reason").value(name(e.reason));
                   if (e.duplicate_of) w.key("duplicateOf").value(*e.duplicate_of);
                 },
             },
             p);
  w.end_object();
  return w.take();
}

std::string write(const LiveInactivityPayload& p) {
  // Indexed by InactivityKind, so the texts must keep that enumeration's order: warning 0, active
  // 1, end 2.
  static constexpr std::array<std::string_view, 3> kKinds{"warning", "active", "end"};
  json::Writer w;
  w.begin_object().key("kind").value(kKinds[static_cast<std::size_t>(p.kind)]);
  // The seconds count only for a warning. A payload of kind end with seconds_left 5 is written as
  // {"kind":"end"}.
  if (p.kind == InactivityKind::warning) w.key("secondsLeft").value(p.seconds_left);
  w.end_object();
  return w.take();
}

// Needs a writer positioned inside an open object, and leaves that object open so the caller can
// add further members and close it.
void write_member(json::Writer& w, const ModelsResident& v) {
  w.key("modelsResident").begin_object();
  w.key("embedder").value(v.embedder).key("reranker").value(v.reranker).key("answerCheck").value(v.answer_check);
  w.key("vad").value(v.vad).key("asr").value(v.asr);
  w.end_object();
}

void write_member(json::Writer& w, const ModelLoads& v) {
  // Gives each model the same two members, so the three entries cannot drift apart in shape.
  auto one = [&](std::string_view key, const ModelLoad& l) {
    w.key(key).begin_object().key("longestLoadMs").value(l.longest_load_ms).key("quickReloads").value(l.quick_reloads).end_object();
  };
  w.key("modelLoads").begin_object();
  one("embedder", v.embedder);
  one("reranker", v.reranker);
  one("answerCheck", v.answer_check);
  w.end_object();
}

void write_answer_path(json::Writer& w, AnswerPath v) { w.key("answerPath").value(name(v)); }

}  // namespace velmorrith::desktop::wire
