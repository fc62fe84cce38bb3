// The live session's event payloads byte for byte (members, their order, left-out members and
// nulls), and the wire names of the enumerations in their order.
#include <gtest/gtest.h>

#include <limits>

#include "wire/wire.hpp"

using namespace velmorrith::desktop::wire;

namespace {

TEST(Wire, TranscriptEventVariants) {
  // The payload is the variant type itself, so each row goes through the same write call and the
  // alternative it holds must choose the kind. The expected texts are views of string literals,
  // which live as long as the program.
  struct Case {
    TranscriptEventPayload payload;
    std::string_view json;
  };
  // The extreme rows guard the numbers: a time may be negative, a span start of 0 is a value and
  // not null, and the largest 64-bit integer keeps all its digits, which it would lose on the way
  // through a double. In the error row the expected \n is two characters, the JSON escape, because
  // the literal is raw.
  const Case cases[] = {
      {TranscriptInterim{AudioSource::Mic, "hello", 1500}, R"({"kind":"interim","source":"mic","text":"hello","tMicros":1500})"},
      // A final without a known span writes both span members as null.
      {TranscriptFinal{AudioSource::Loopback, "done.", 42, std::nullopt, std::nullopt},
       R"({"kind":"final","source":"loopback","text":"done.","tMicros":42,"spanStartMicros":null,"spanEndMicros":null})"},
      {TranscriptFinal{AudioSource::Mic, "x", -7, 0, std::numeric_limits<std::int64_t>::max()},
       R"({"kind":"final","source":"mic","text":"x","tMicros":-7,"spanStartMicros":0,"spanEndMicros":9223372036854775807})"},
      {TranscriptTurn{AudioSource::Loopback}, R"({"kind":"turn","source":"loopback"})"},
      {TranscriptError{"socket \"closed\"\n"}, R"({"kind":"error","message":"socket \"closed\"\n"})"},
      // The tier change carries no source.
      {TranscriptTierChange{TranscriptionTier::local, "cloud transcription is switched off"},
       R"({"kind":"tier","tier":"local","reason":"cloud transcription is switched off"})"},
      {TranscriptTierChange{TranscriptionTier::cloud, ""}, R"({"kind":"tier","tier":"cloud","reason":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.payload), c.json);
}

TEST(Wire, AsrEndpointVariants) {
  // Both alternatives are wrapped in the payload type to test the choice of kind. Their latencies
  // have different member names, eotLatencyMicros and finalLatencyMicros, so a reader has to look
  // at the kind first.
  EXPECT_EQ(write(AsrEndpointPayload{EndOfTurn{AudioSource::Mic, EndpointReason::provider_signal, 120000}}),
            R"({"kind":"end_of_turn","source":"mic","reason":"provider_signal","eotLatencyMicros":120000})");
  // A negative latency is written as it is, neither cut to 0 nor turned into null.
  EXPECT_EQ(write(AsrEndpointPayload{EndOfTurn{AudioSource::Loopback, EndpointReason::fixed_timer, -1}}),
            R"({"kind":"end_of_turn","source":"loopback","reason":"fixed_timer","eotLatencyMicros":-1})");
  EXPECT_EQ(write(AsrEndpointPayload{FinalSettled{AudioSource::Loopback, 0}}),
            R"({"kind":"final_settled","source":"loopback","finalLatencyMicros":0})");
}

TEST(Wire, RetrievalAndCascadePayloads) {
  EXPECT_EQ(write(SpeculativeRetrievalPayload{AudioSource::Loopback, "what is", {"c1", "c-2"}}),
            R"({"source":"loopback","text":"what is","chunkIds":["c1","c-2"]})");
  // An empty result is still written.
  EXPECT_EQ(write(SpeculativeRetrievalPayload{AudioSource::Mic, "", {}}), R"({"source":"mic","text":"","chunkIds":[]})");
  // The tier is sent under the member name verdict, and the payload has no kind because it has
  // only one shape.
  EXPECT_EQ(write(QuestionCascadePayload{AudioSource::Mic, "really?", QuestionTier::likely_not_question}),
            R"({"source":"mic","text":"really?","verdict":"likely_not_question"})");
  EXPECT_EQ(write(QuestionCascadePayload{AudioSource::Loopback, "ü – 日本", QuestionTier::uncertain}),
            R"({"source":"loopback","text":"ü – 日本","verdict":"uncertain"})");
}

TEST(Wire, QuestionTriggerLeavesOutWhatIsAbsent) {
  // No repeat, no related ids, no doubt: exactly these six members.
  EXPECT_EQ(write(QuestionTriggerPayload{QuestionTriggered{AudioSource::Loopback, "Why Rust?", "why rust", "q-1",
                                                           std::nullopt, QuestionRelation::new_question, {}, false}}),
            R"({"kind":"triggered","source":"loopback","text":"Why Rust?","normalizedText":"why rust","correlationId":"q-1","relation":"new"})");
  // Everything optional is present here, which fixes the places: repeatOf stands before relation,
  // relatedIds and unsure after it.
  EXPECT_EQ(write(QuestionTriggerPayload{QuestionTriggered{AudioSource::Mic, "And Go?", "and go", "q-3", "q-1",
                                                           QuestionRelation::follows_up, {"q-1", "q-2"}, true}}),
            R"({"kind":"triggered","source":"mic","text":"And Go?","normalizedText":"and go","correlationId":"q-3","repeatOf":"q-1","relation":"follows_up","relatedIds":["q-1","q-2"],"unsure":true})");
  // The relation alone does not bring in repeatOf. With the relation repeat and no id of the
  // repeated question the member is still left out, while the one related id is written as a list.
  EXPECT_EQ(write(QuestionTriggerPayload{QuestionTriggered{AudioSource::Mic, "a", "a", "q-4", std::nullopt,
                                                           QuestionRelation::repeat, {"q-2"}, false}}),
            R"({"kind":"triggered","source":"mic","text":"a","normalizedText":"a","correlationId":"q-4","relation":"repeat","relatedIds":["q-2"]})");
  EXPECT_EQ(write(QuestionTriggerPayload{QuestionSuppressed{AudioSource::Loopback, "hm", SuppressReason::rhetorical, std::nullopt}}),
            R"({"kind":"suppressed","source":"loopback","text":"hm","reason":"rhetorical"})");
  // duplicateOf depends on the optional id and comes last; the rhetorical case above has none and
  // ends with its reason.
  EXPECT_EQ(write(QuestionTriggerPayload{QuestionSuppressed{AudioSource::Mic, "again", SuppressReason::duplicate, "q-9"}}),
            R"({"kind":"suppressed","source":"mic","text":"again","reason":"duplicate","duplicateOf":"q-9"})");
}

TEST(Wire, LiveInactivityWritesSecondsOnlyWithAWarning) {
  EXPECT_EQ(write(LiveInactivityPayload{InactivityKind::warning, 120}), R"({"kind":"warning","secondsLeft":120})");
  // Zero seconds left is still a figure to show, so the member depends on the kind and not on the
  // number being non-zero.
  EXPECT_EQ(write(LiveInactivityPayload{InactivityKind::warning, 0}), R"({"kind":"warning","secondsLeft":0})");
  EXPECT_EQ(write(LiveInactivityPayload{InactivityKind::warning, std::numeric_limits<std::uint64_t>::max()}),
            R"({"kind":"warning","secondsLeft":18446744073709551615})");
  // The payload carries 30 here and in the next case, and the writer must drop it: outside a
  // warning the figure has no meaning to the receiver.
  EXPECT_EQ(write(LiveInactivityPayload{InactivityKind::active, 30}), R"({"kind":"active"})");
  EXPECT_EQ(write(LiveInactivityPayload{InactivityKind::end, 30}), R"({"kind":"end"})");
}

TEST(Wire, EnumerationNamesInOrder) {
  // Collects the names of the values 0 to count - 1. The first argument only supplies the type,
  // and the cast relies on the enumerators being numbered from zero without gaps. The count is
  // given by hand, so whoever adds an enumerator raises it and extends the list below.
  auto names = [](auto first, std::size_t count) {
    std::vector<std::string_view> out;
    using E = decltype(first);
    for (std::size_t i = 0; i < count; ++i) out.push_back(name(static_cast<E>(i)));
    return out;
  };
  using V = std::vector<std::string_view>;
  // The parentheses around each expected list are needed: the preprocessor does not treat braces
  // as grouping and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(names(AudioSource{}, 2), (V{"mic", "loopback"}));
  EXPECT_EQ(names(TranscriptionTier{}, 2), (V{"cloud", "local"}));
  EXPECT_EQ(names(EndpointReason{}, 3), (V{"provider_signal", "semantic", "fixed_timer"}));
  EXPECT_EQ(names(QuestionTier{}, 3), (V{"likely_question", "likely_not_question", "uncertain"}));
  EXPECT_EQ(names(QuestionRelation{}, 4), (V{"new", "repeat", "clarifies", "follows_up"}));
  EXPECT_EQ(names(SuppressReason{}, 8), (V{"source_not_eligible", "duplicate", "cooldown", "incomplete", "rhetorical",
                                           "directed_at_user", "budget_exhausted", "low_confidence"}));
  EXPECT_EQ(names(AnswerPath{}, 3), (V{"instant_only", "instant_then_refine", "kept_local_only"}));
  EXPECT_EQ(names(LoopbackHealth{}, 3), (V{"ok", "listening", "suspect_silent"}));
  EXPECT_EQ(names(PermissionState{}, 5), (V{"granted", "denied", "not_determined", "unknown", "not_required"}));
  EXPECT_EQ(names(AudioDeviceState{}, 6), (V{"none", "no_device", "busy", "open_failed", "disconnected", "stream_error"}));
  // The named enumerators land on their names (a reordered enumeration would not).
  EXPECT_EQ(name(QuestionRelation::new_question), "new");
  EXPECT_EQ(name(SuppressReason::low_confidence), "low_confidence");
  EXPECT_EQ(name(AudioDeviceState::stream_error), "stream_error");
  EXPECT_EQ(name(PermissionState::not_required), "not_required");
}

TEST(Wire, EventNames) {
  // Listeners subscribe by these exact strings, so a change here breaks them without a compile
  // error. The last one, live-inactivity, has no -event ending like the others.
  EXPECT_EQ(kTranscriptEvent, "transcript-event");
  EXPECT_EQ(kAsrEndpointEvent, "asr-endpoint-event");
  EXPECT_EQ(kSpeculativeRetrievalEvent, "speculative-retrieval-event");
  EXPECT_EQ(kQuestionCascadeEvent, "question-cascade-event");
  EXPECT_EQ(kQuestionTriggerEvent, "question-trigger-event");
  EXPECT_EQ(kLiveInactivityEvent, "live-inactivity");
}

TEST(Wire, MemberWritersOfOtherPayloads) {
  velmorrith::json::Writer w;
  // write_member and write_answer_path add a key with its value to an object that is already open,
  // so the caller has to begin and end it. Calling them one after the other also checks the commas
  // between members.
  w.begin_object();
  write_member(w, ModelsResident{true, false, true, false, true});
  // A model without a measured load has longestLoadMs null beside a count of 0, and the largest
  // 32-bit figure is written in full. Loads cover three models, while the resident flags cover
  // five.
  write_member(w, ModelLoads{{1200, 2}, {std::nullopt, 0}, {std::numeric_limits<std::uint32_t>::max(), 1}});
  write_answer_path(w, AnswerPath::kept_local_only);
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"modelsResident":{"embedder":true,"reranker":false,"answerCheck":true,"vad":false,"asr":true},)"
            R"("modelLoads":{"embedder":{"longestLoadMs":1200,"quickReloads":2},"reranker":{"longestLoadMs":null,"quickReloads":0},)"
            R"("answerCheck":{"longestLoadMs":4294967295,"quickReloads":1}},"answerPath":"kept_local_only"})");
}

}  // namespace
