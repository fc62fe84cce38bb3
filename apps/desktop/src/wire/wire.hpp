#pragma once
// The wire form of the live session's events and of the enumerations that cross the boundary
// between the native side and the front end. Payloads are compact JSON objects, members in the
// order written here; variants begin with "kind".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorrith/core-algo/policy/turn/records.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// ---- enumerations, values in their order
// The audio source is the turn policy's own; its wire texts are "mic" and "loopback".
using AudioSource = turn_policy::AudioSource;
enum class TranscriptionTier { cloud, local };
enum class EndpointReason { provider_signal, semantic, fixed_timer };
enum class QuestionTier { likely_question, likely_not_question, uncertain };
enum class QuestionRelation { new_question, repeat, clarifies, follows_up };
enum class SuppressReason {
  source_not_eligible, duplicate, cooldown, incomplete, rhetorical, directed_at_user, budget_exhausted, low_confidence
};
enum class AnswerPath { instant_only, instant_then_refine, kept_local_only };
enum class LoopbackHealth { ok, listening, suspect_silent };
enum class PermissionState { granted, denied, not_determined, unknown, not_required };
enum class AudioDeviceState { none, no_device, busy, open_failed, disconnected, stream_error };

inline constexpr std::array<std::string_view, 2> kTranscriptionTier{"cloud", "local"};
inline constexpr std::array<std::string_view, 3> kEndpointReason{"provider_signal", "semantic", "fixed_timer"};
inline constexpr std::array<std::string_view, 3> kQuestionTier{"likely_question", "likely_not_question", "uncertain"};
inline constexpr std::array<std::string_view, 4> kQuestionRelation{"new", "repeat", "clarifies", "follows_up"};
inline constexpr std::array<std::string_view, 8> kSuppressReason{
    "source_not_eligible", "duplicate", "cooldown", "incomplete", "rhetorical", "directed_at_user", "budget_exhausted",
    "low_confidence"};
inline constexpr std::array<std::string_view, 3> kAnswerPath{"instant_only", "instant_then_refine", "kept_local_only"};
inline constexpr std::array<std::string_view, 3> kLoopbackHealth{"ok", "listening", "suspect_silent"};
inline constexpr std::array<std::string_view, 5> kPermissionState{"granted", "denied", "not_determined", "unknown",
                                                                  "not_required"};
inline constexpr std::array<std::string_view, 6> kAudioDeviceState{"none", "no_device", "busy", "open_failed",
                                                                   "disconnected", "stream_error"};

// Enumerations read from command arguments.
enum class MicQuestionsArg { all, clarify_only, off };
enum class SessionShapeArg { interview, live };
enum class PrivacySettingsTarget { microphone, system_audio, sound_input };
inline constexpr std::array<std::string_view, 3> kMicQuestionsArg{"all", "clarify_only", "off"};
inline constexpr std::array<std::string_view, 2> kSessionShapeArg{"interview", "live"};
inline constexpr std::array<std::string_view, 3> kPrivacySettingsTarget{"microphone", "system_audio", "sound_input"};

std::string_view name(AudioSource v);
std::string_view name(TranscriptionTier v);
std::string_view name(EndpointReason v);
std::string_view name(QuestionTier v);
std::string_view name(QuestionRelation v);
std::string_view name(SuppressReason v);
std::string_view name(AnswerPath v);
std::string_view name(LoopbackHealth v);
std::string_view name(PermissionState v);
std::string_view name(AudioDeviceState v);

// ---- event names
inline constexpr std::string_view kTranscriptEvent = "transcript-event";
inline constexpr std::string_view kAsrEndpointEvent = "asr-endpoint-event";
inline constexpr std::string_view kSpeculativeRetrievalEvent = "speculative-retrieval-event";
inline constexpr std::string_view kQuestionCascadeEvent = "question-cascade-event";
inline constexpr std::string_view kQuestionTriggerEvent = "question-trigger-event";
inline constexpr std::string_view kLiveInactivityEvent = "live-inactivity";

// ---- payloads
struct TranscriptInterim {
  AudioSource source;
  std::string text;
  std::int64_t t_micros;
};
struct TranscriptFinal {
  AudioSource source;
  std::string text;
  std::int64_t t_micros;
  std::optional<std::int64_t> span_start_micros;
  std::optional<std::int64_t> span_end_micros;
};
struct TranscriptTurn {
  AudioSource source;
};
struct TranscriptError {
  std::string message;
  // Whether the capture session still runs once the transcription has ended (the front end's
  // to stop); written only when known.
  std::optional<bool> capture_active = std::nullopt;
};
struct TranscriptTierChange {
  TranscriptionTier tier;
  std::string reason;
};
using TranscriptEventPayload =
    std::variant<TranscriptInterim, TranscriptFinal, TranscriptTurn, TranscriptError, TranscriptTierChange>;

struct EndOfTurn {
  AudioSource source;
  EndpointReason reason;
  std::int64_t eot_latency_micros;
};
struct FinalSettled {
  AudioSource source;
  std::int64_t final_latency_micros;
};
using AsrEndpointPayload = std::variant<EndOfTurn, FinalSettled>;

struct SpeculativeRetrievalPayload {
  AudioSource source;
  std::string text;
  std::vector<std::string> chunk_ids;
};

struct QuestionCascadePayload {
  AudioSource source;
  std::string text;
  QuestionTier verdict;
};

struct QuestionTriggered {
  AudioSource source;
  std::string text;
  std::string normalized_text;
  std::string correlation_id;
  std::optional<std::string> repeat_of;  // left out when absent
  QuestionRelation relation;
  std::vector<std::string> related_ids;  // left out when empty
  bool unsure = false;                   // left out when false
};
struct QuestionSuppressed {
  AudioSource source;
  std::string text;
  SuppressReason reason;
  std::optional<std::string> duplicate_of;  // left out when absent
};
using QuestionTriggerPayload = std::variant<QuestionTriggered, QuestionSuppressed>;

enum class InactivityKind { warning, active, end };
struct LiveInactivityPayload {
  InactivityKind kind;
  std::uint64_t seconds_left = 0;  // written only with "warning"
};

std::string write(const TranscriptEventPayload& p);
std::string write(const AsrEndpointPayload& p);
std::string write(const SpeculativeRetrievalPayload& p);
std::string write(const QuestionCascadePayload& p);
std::string write(const QuestionTriggerPayload& p);
std::string write(const LiveInactivityPayload& p);

// ---- member writers for payloads of other areas
struct ModelsResident {
  bool embedder = false, reranker = false, answer_check = false, vad = false, asr = false;
};
struct ModelLoad {
  std::optional<std::uint32_t> longest_load_ms;
  std::uint32_t quick_reloads = 0;
};
struct ModelLoads {
  ModelLoad embedder, reranker, answer_check;
};
// Writes the key and the object: "modelsResident": {...} / "modelLoads": {...}.
void write_member(json::Writer& w, const ModelsResident& v);
void write_member(json::Writer& w, const ModelLoads& v);
// "answerPath": "<wire name>"
void write_answer_path(json::Writer& w, AnswerPath v);

}  // namespace velmorrith::desktop::wire
