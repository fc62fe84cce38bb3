/*
 * Decides when a speaker's turn is over, separately for each audio source. Interim and final
 * results passed to on_event mark a turn as pending and restart its quiet time; a provider's turn
 * event ends it at once, while tick ends it once the quiet has lasted long enough. Both paths
 * clear the same pending state. StaleEventFilter stands apart and refuses results whose timestamps
 * do not advance.
 */
#include "velmorrith/transcription/endpoint.hpp"

#include <type_traits>

#include "velmorrith/support/turn_end.hpp"

namespace velmorrith::transcription::endpoint {

namespace {

std::size_t index_of(AudioSource source) { return source == AudioSource::Mic ? 0 : 1; }

// Times must strictly increase: after 500, another 500 is refused and 501 passes. A refusal leaves
// the stored time as it was.
bool accept_newer(std::optional<std::int64_t>& last, std::int64_t t_us) {
  if (last && t_us <= *last) return false;
  last = t_us;
  return true;
}

}  // namespace

bool StaleEventFilter::accept(const TranscriptionEvent& event) {
  // Interims and finals keep separate times, so a final stamped the same as the last interim still
  // passes.
  if (const auto* e = std::get_if<event::Interim>(&event)) return accept_newer(last_interim_us_[index_of(e->source)], e->t_us);
  if (const auto* e = std::get_if<event::Final>(&event)) return accept_newer(last_final_us_[index_of(e->source)], e->t_us);
  return true;
}

std::string_view wire_value(EndpointReason reason) {
  switch (reason) {
    case EndpointReason::ProviderSignal: return "provider_signal";
    case EndpointReason::Semantic: return "semantic";
    case EndpointReason::FixedTimer: return "fixed_timer";
  }
  return "fixed_timer";
}

Endpointer::Endpointer(std::int64_t semantic_after_us, std::int64_t fixed_after_us, std::int64_t voice_hold_us)
    : semantic_after_us_(semantic_after_us), fixed_after_us_(fixed_after_us), voice_hold_us_(voice_hold_us) {}

void Endpointer::note_voice(std::int64_t t_us) {
  voice_at_us_ = t_us;
  speech_in_progress_ = true;
}

SourceEndpointState& Endpointer::state_of(AudioSource source) {
  auto& slot = per_source_[index_of(source)];
  // The thresholds are copied into the slot on first use, and tick reads those copies.
  if (!slot) slot = SourceEndpointState{false, 0, {}, semantic_after_us_, fixed_after_us_};
  return *slot;
}

const SourceEndpointState* Endpointer::source_state(AudioSource source) const {
  const auto& slot = per_source_[index_of(source)];
  return slot ? &*slot : nullptr;
}

std::optional<EndpointEvent> Endpointer::on_event(const TranscriptionEvent& event, std::int64_t now_us) {
  return std::visit(
      [&](const auto& e) -> std::optional<EndpointEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Interim> || std::is_same_v<E, event::Final>) {
          auto& state = state_of(e.source);
          state.pending = true;
          // Quiet is measured from the caller's now_us, not from the event's own t_us.
          state.last_event_us = now_us;
          state.text = e.text;
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::Turn>) {
          auto& state = state_of(e.source);
          // A turn with nothing pending, such as one tick has already ended, is still reported,
          // with latency 0.
          const std::int64_t latency = state.pending ? now_us - state.last_event_us : 0;
          state.pending = false;
          state.text.clear();
          return EndpointEvent{e.source, latency, EndpointReason::ProviderSignal};
        } else {
          return std::nullopt;
        }
      },
      event);
}

std::vector<EndpointEvent> Endpointer::tick(std::int64_t now_us) {
  if (speech_in_progress_ && voice_at_us_ && now_us - *voice_at_us_ >= voice_hold_us_) {
    speech_in_progress_ = false;
    voice_at_us_.reset();
  }
  std::vector<EndpointEvent> out;
  for (std::size_t i = 0; i < per_source_.size(); ++i) {
    auto& slot = per_source_[i];
    if (!slot || !slot->pending) continue;
    const std::int64_t quiet = now_us - slot->last_event_us;
    std::optional<EndpointReason> reason;
    // Tested first, so the fixed limit wins even when the text is complete. With limits of 600 and
    // 1500, a quiet of 700 ends only a complete turn, and 1500 ends any.
    if (quiet >= slot->fixed_after_us) {
      reason = EndpointReason::FixedTimer;
    } else if (quiet >= slot->semantic_after_us && turn_text::is_complete_turn(slot->text)) {
      reason = EndpointReason::Semantic;
    }
    if (!reason) continue;
    out.push_back(EndpointEvent{i == 0 ? AudioSource::Mic : AudioSource::Loopback, quiet, *reason});
    // Without this, every later tick would report the same turn again.
    slot->pending = false;
    slot->text.clear();
  }
  return out;
}

}  // namespace velmorrith::transcription::endpoint
