#pragma once
// Records shared by the conversation turn policy: the verdicts and reasons that travel to the
// front end, the trigger decision, the session modes, the entries a question history keeps, and
// the per-source slots of fragment joining.
//
// All texts are UTF-8 and owned by the record that holds them. Instants are monotonic-clock
// values passed in by the caller; nothing in the turn policy reads a clock. Durations between
// instants are taken saturating (a later "then" gives zero) and compared as seconds in 64-bit
// floating point.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorrith/support/audio_source.hpp"

namespace velmorrith::turn_policy {

// A monotonic instant (the same type as support::Clock::MonoTime).
using Instant = std::chrono::steady_clock::time_point;

// Seconds from `then` to `now`, zero when `then` is later.
double saturating_age_secs(Instant then, Instant now);

// The captured audio source of an utterance; wire_value() gives "mic" / "loopback",
// debug_name() "Mic" / "Loopback".
using AudioSource = support::AudioSource;
using support::debug_name;
using support::wire_value;

// The question detector's verdict.
enum class QuestionTier : std::uint8_t {
  LikelyQuestion = 0,
  LikelyNotQuestion = 1,
  Uncertain = 2,
};
std::string_view wire_value(QuestionTier tier);  // "likely_question", ...

// Why a question was not triggered. BudgetExhausted and LowConfidence complete the wire set;
// the turn policy never produces them.
enum class SuppressReason : std::uint8_t {
  SourceNotEligible = 0,
  Duplicate = 1,
  Cooldown = 2,
  Incomplete = 3,
  Rhetorical = 4,
  DirectedAtUser = 5,
  BudgetExhausted = 6,
  LowConfidence = 7,
};
std::string_view wire_value(SuppressReason reason);  // "source_not_eligible", ...

// How a triggered question relates to earlier ones.
enum class QuestionRelation : std::uint8_t {
  New = 0,
  Repeat = 1,
  Clarifies = 2,
  FollowsUp = 3,
};
std::string_view wire_value(QuestionRelation relation);  // "new", "repeat", "clarifies", "follows_up"

// Which microphone questions a session admits.
enum class MicQuestions : std::uint8_t {
  All = 0,
  ClarifyOnly = 1,
  Off = 2,
};

// The two modes the live session fixes when its transcript bridge starts.
struct SessionModes {
  bool live_shape = false;                  // the session shape is 'live'
  MicQuestions mic_questions = MicQuestions::Off;
};

// A question that was not triggered. `duplicate_of` is present only with reason Duplicate.
struct Suppressed {
  std::string text;
  std::optional<std::string> duplicate_of;
  AudioSource source = AudioSource::Loopback;
  SuppressReason reason = SuppressReason::SourceNotEligible;
};

// A question to answer now.
struct Triggered {
  std::string text;             // the question as shown (question mark repaired)
  std::string normalized_text;  // the normalised question
  std::string search_text;      // the question set in the context of the previous one, if any
  std::string correlation_id;   // fresh version-4 UUID; also the id of its AskedQuestion
  std::vector<std::string> related_ids;  // empty for a new question
  std::optional<std::string> repeat_of;  // present only with relation Repeat
  AudioSource source = AudioSource::Loopback;
  QuestionRelation relation = QuestionRelation::New;
};

// The verdict for one question. "No verdict" is an absent std::optional<TriggerDecision>.
using TriggerDecision = std::variant<Suppressed, Triggered>;

// One question a history has taken in.
struct AskedQuestion {
  std::optional<std::uint64_t> split_group;  // group of the multi-question utterance, if any
  std::vector<float> embedding;              // the question's sentence embedding, unchanged
  std::string text;
  std::string id;                            // correlation id
  std::optional<std::string> thread_id;      // the thread key of the question it restates
  Instant asked_at{};
  AudioSource source = AudioSource::Loopback;
  // Made by the clarification check out of an earlier question and what followed it (a merged
  // clarification or a completed question). Never the base of another merge: otherwise each
  // reply after it would be glued on in turn, the merge recorded as the newest question again.
  bool merged = false;

  // The thread key: thread_id when present, else id.
  const std::string& thread_key() const { return thread_id ? *thread_id : id; }
};

// One utterance the live-answer dispatch handled, question or not.
struct TurnRecord {
  std::string text;
  std::string turn_id;
  std::optional<std::string> question_key;  // thread key of the newest asked question then
  std::optional<std::string> question_id;   // id of that question
  AudioSource source = AudioSource::Loopback;
};

// The questions of the latest utterance that held several. `group` is meaningless while
// `parts` is absent.
struct SplitGroup {
  std::optional<std::vector<std::string>> parts;
  std::uint64_t group = 0;
};

// A text with the instant it was stored.
struct TimedText {
  std::string text;
  Instant stored_at{};
};

// Per-source slots of fragment joining, indexed by the AudioSource value (mic, then loopback).
// Owned and touched only by the transcript pump thread.
struct FragmentJoiner {
  // The latest unfinished utterance of each source, kept for its continuation.
  std::array<std::optional<TimedText>, 2> recent;
  // A finished comparison question of each source that awaits its options.
  std::array<std::optional<TimedText>, 2> pending;
};

inline constexpr std::size_t slot_of(AudioSource source) { return static_cast<std::size_t>(source); }

}  // namespace velmorrith::turn_policy
