#pragma once
// Two small state machines between a running session and the front end, both driven by the
// live session's transcript pump, both keeping their state per AudioSource.
//
// StaleEventFilter drops Interim and Final events that arrive out of order or twice, so an older
// Interim never replaces a newer one and the same Final is never shown twice.
//
// Endpointer decides when a speaker's turn has ended: at the provider's own Turn event, after a
// short quiet gap following text that reads as a finished sentence (turn_text::is_complete_turn),
// or after a longer quiet gap following any text. It also holds the live session's
// speech-in-progress mark, which the conditioning threads set on voice and read to choose between
// sending audio and keeping it in their pre-roll; tick() clears it once no voice came for the
// hold time. All Endpointer times are microseconds on the live session's clock; event t_us values
// are not used.
//
// Thread safety: none inside. The filter belongs to the pump thread; the endpointer lives behind
// one lock shared by the pump and both conditioning threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::endpoint {

class StaleEventFilter {
 public:
  StaleEventFilter() = default;
  // Whether the event is to be delivered. Turn, Error and Tier always pass; an Interim (or a
  // Final) passes when its t_us is newer than the last accepted one of its kind and source.
  [[nodiscard]] bool accept(const TranscriptionEvent& event);

 private:
  // Per source (indexed by the AudioSource value): t_us of the last accepted event of the kind.
  std::array<std::optional<std::int64_t>, 2> last_interim_us_{};
  std::array<std::optional<std::int64_t>, 2> last_final_us_{};
};

enum class EndpointReason : std::uint8_t { ProviderSignal = 0, Semantic = 1, FixedTimer = 2 };
std::string_view wire_value(EndpointReason reason);  // "provider_signal", "semantic", "fixed_timer"

struct EndpointEvent {
  AudioSource source;
  std::int64_t latency_us;  // from the source's latest transcript event to the decision; 0 when none pending
  EndpointReason reason;
  friend bool operator==(const EndpointEvent&, const EndpointEvent&) = default;
};

struct SourceEndpointState {
  bool pending = false;          // transcript text arrived since this source's last endpoint
  std::int64_t last_event_us = 0;  // clock time of the latest Interim or Final
  std::string text;              // text of that event
  std::int64_t semantic_after_us = 0;
  std::int64_t fixed_after_us = 0;
};

class Endpointer {
 public:
  // The live session passes 400,000, 700,000 and 45,000,000 microseconds.
  Endpointer(std::int64_t semantic_after_us, std::int64_t fixed_after_us, std::int64_t voice_hold_us);

  // A conditioning thread heard voice at session time t_us: sets the speech-in-progress mark.
  void note_voice(std::int64_t t_us);
  [[nodiscard]] bool speech_in_progress() const { return speech_in_progress_; }
  // Session time of the latest voice frame of either source, if any since the mark was cleared.
  [[nodiscard]] std::optional<std::int64_t> voice_at_us() const { return voice_at_us_; }

  // Called for every accepted event. A Turn always ends the turn (ProviderSignal); Interim and
  // Final make the source pending; Error and Tier do nothing.
  [[nodiscard]] std::optional<EndpointEvent> on_event(const TranscriptionEvent& event, std::int64_t now_us);
  // Called every 50 ms: clears the mark after the voice hold, then ends every pending turn whose
  // quiet time reached fixed_after_us, or semantic_after_us with text that reads as complete.
  [[nodiscard]] std::vector<EndpointEvent> tick(std::int64_t now_us);

  // The state of a source, once an event of it was seen.
  [[nodiscard]] const SourceEndpointState* source_state(AudioSource source) const;

 private:
  SourceEndpointState& state_of(AudioSource source);

  std::int64_t semantic_after_us_;
  std::int64_t fixed_after_us_;
  std::int64_t voice_hold_us_;
  std::array<std::optional<SourceEndpointState>, 2> per_source_{};
  bool speech_in_progress_ = false;
  std::optional<std::int64_t> voice_at_us_;
};

}  // namespace velmorrith::transcription::endpoint
