/*
 * Runs the event loop of a live session on one thread. A pass ticks the endpointer, releases
 * fragments that are due, then drains the session's events through handle(), which filters out
 * stale ones, informs the endpointer, builds the wire payload and emits it. Finals also go on to
 * the question splitter and the live answer. The endpointer and the session are shared with other
 * threads and read under their locks, while the marks and interims in the pump state belong to
 * this thread alone. Finals given by a closing session take a shorter path of their own,
 * emit_closing_finals.
 */
#include "live/transcript_pump.hpp"

#include <cstdio>
#include <cstdlib>

#include "live/capture_session.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/fragment_join.hpp"
#include "velmorrith/core-algo/policy/turn/history.hpp"
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/support/uuid.hpp"
#include "wire/wire.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
namespace ev = transcription::event;
using transcription::endpoint::EndpointEvent;
using transcription::endpoint::EndpointReason;
using namespace std::chrono_literals;

namespace {

// Indexes the two-element arrays of the pump state unchecked, so the enum's values must stay 0 and
// 1.
std::size_t slot(AudioSource s) { return static_cast<std::size_t>(s); }

wire::EndpointReason wire_reason(EndpointReason r) {
  switch (r) {
    case EndpointReason::ProviderSignal: return wire::EndpointReason::provider_signal;
    case EndpointReason::Semantic: return wire::EndpointReason::semantic;
    case EndpointReason::FixedTimer: return wire::EndpointReason::fixed_timer;
  }
  return wire::EndpointReason::fixed_timer;
}

// Copies the event, which handle() still reads afterwards. A final's span and an error's capture
// flag are not known here; handle() fills them in.
wire::TranscriptEventPayload payload_of(const transcription::TranscriptionEvent& event) {
  return std::visit(
      [](const auto& e) -> wire::TranscriptEventPayload {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Interim>) {
          return wire::TranscriptInterim{e.source, e.text, e.t_us};
        } else if constexpr (std::is_same_v<T, ev::Final>) {
          return wire::TranscriptFinal{e.source, e.text, e.t_us, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<T, ev::Turn>) {
          return wire::TranscriptTurn{e.source};
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          return wire::TranscriptError{e.message};
        } else {
          // Takes the one alternative left, a tier change; a new alternative without `tier` and
          // `reason` would fail to compile here.
          return wire::TranscriptTierChange{
              e.tier == transcription::TierKind::Cloud ? wire::TranscriptionTier::cloud : wire::TranscriptionTier::local,
              e.reason};
        }
      },
      event);
}

}  // namespace

TranscriptPump::TranscriptPump(PumpInputs inputs) : in_(std::move(inputs)) {
  // Built once for the whole session. The embedder is left out because it may turn up later, so
  // dispatch() passes the current one with each question.
  context_ = LiveAnswerContext{in_.session_start, in_.clock, in_.history, in_.live_shape, in_.mic_questions, in_.app};
  // Only the variable's presence counts: an empty value turns tracing on too.
  state_.trace = std::getenv("VELMORRITH_TRACE_SPANS") != nullptr;
}

std::int64_t TranscriptPump::now_us() const { return session_clock_us(in_.session_start, in_.clock->monotonic_now()); }

// Called with the endpointer's lock held. A decision other than a provider signal arms the
// source's mark, from which the next final's delay is measured; a provider signal disarms it.
void TranscriptPump::announce(const EndpointEvent& d, std::int64_t now) {
  state_.endpoint_mark[slot(d.source)] = {d.reason != EndpointReason::ProviderSignal, now};
  emit_or_note(*in_.app, "TB-17", wire::kAsrEndpointEvent,
               wire::write(wire::AsrEndpointPayload(wire::EndOfTurn{d.source, wire_reason(d.reason), d.latency_us})));
}

bool TranscriptPump::pass() {
  {
    const std::int64_t now = now_us();
    // This lock must be released before the drain below, since handle() takes it again for each
    // event it accepts.
    auto endpointer = lock_or_stop(*in_.endpointer);
    for (const EndpointEvent& d : endpointer->tick(now)) announce(d, now);
  }
  look_for_embedder();
  // A fragment that waited in vain for its continuation is asked as it stands, without being
  // split. Its final was already shown when it arrived.
  for (auto& [source, text] : fragment_join::flush_due(state_.fragments, in_.clock->monotonic_now())) {
    std::array<std::string, 1> one{text};
    in_.history->note_utterance(one);
    dispatch(source, text);
  }
  for (;;) {
    std::expected<transcription::TranscriptionEvent, support::TryRecvError> next;
    {
      // The conditioning threads use the same session, so the lock is dropped before handle(),
      // whose searches and answers may take long.
      auto session = lock_or_stop(*in_.session);
      next = (*session)->events()->try_recv();
    }
    if (!next) {
      // An empty channel ends the pass normally; the other error means that no event can come any
      // more.
      if (next.error() == support::TryRecvError::Empty) return true;
      report_ended();
      return false;
    }
    handle(std::move(*next));
  }
}

void TranscriptPump::look_for_embedder() {
  if (in_.embedder || !in_.embedder_when_present) return;
  const MonoTime now = in_.clock->monotonic_now();
  if (next_embedder_look_ && now < *next_embedder_look_) return;
  // Set before the look, so one that finds nothing also waits the full second.
  next_embedder_look_ = now + kEmbedderLookEvery;
  in_.embedder = in_.embedder_when_present();
}

// Searches ahead of the final once an interim has settled, meaning the same text came twice
// running. With "What is", "What is RAII?", "What is RAII?", only the third can start a search,
// and further repeats do nothing until a turn or final resets the source.
void TranscriptPump::speculate(AudioSource source, const std::string& text) {
  const std::size_t i = slot(source);
  const bool repeat = state_.last_interim[i] && *state_.last_interim[i] == text;
  if (repeat && !state_.speculative_done[i] && !unicode::trim(text).empty() &&
      detection::classify_question(text) == turn_policy::QuestionTier::LikelyQuestion) {
    auto hits = in_.answer.search_local(*in_.app, text);
    if (!hits) {
      support::diag("TB-09", "{}", hits.error());
    } else {
      emit_or_note(*in_.app, "TB-15", wire::kSpeculativeRetrievalEvent,
                   wire::write(wire::SpeculativeRetrievalPayload{source, text, std::move(*hits)}));
    }
    // Set after a failed search too, so repeats of the same interim do not retry it.
    state_.speculative_done[i] = true;
  }
  state_.last_interim[i] = text;
}

void TranscriptPump::dispatch(AudioSource source, const std::string& text) {
  in_.answer.dispatch(context_, source, text, in_.embedder);
}

void TranscriptPump::handle(transcription::TranscriptionEvent event) {
  if (!state_.stale.accept(event)) return;
  const std::int64_t now = now_us();
  {
    auto endpointer = lock_or_stop(*in_.endpointer);
    // Comes before the event's own emission, so an endpoint it causes reaches the front end first.
    if (auto d = endpointer->on_event(event, now)) announce(*d, now);
  }
  wire::TranscriptEventPayload payload = payload_of(event);
  if (auto* error = std::get_if<wire::TranscriptError>(&payload)) {
    // The transcription ends here, the capture does not: the front end is told it still runs.
    if (auto capture = in_.app->try_state<CaptureSession>()) error->capture_active = capture->is_active();
  }
  if (auto* f = std::get_if<wire::TranscriptFinal>(&payload)) {
    if (auto span = in_.spans->take(f->source)) {
      f->span_start_micros = span->first;
      f->span_end_micros = span->second;
    }
  }
  if (state_.trace) {
    if (const auto* e = std::get_if<ev::Interim>(&event)) {
      // Keeps the time of the first interim ending in a question mark; later ones do not move it,
      // and a turn or final clears it.
      auto& mark = state_.question_mark[slot(e->source)];
      if (!mark.set && unicode::trim_end(e->text).ends_with('?')) mark = {true, now};
    } else if (const auto* e = std::get_if<ev::Turn>(&event)) {
      state_.question_mark[slot(e->source)] = {};
    } else if (const auto* e = std::get_if<ev::Final>(&event)) {
      auto& mark = state_.question_mark[slot(e->source)];
      auto line = format_trace_span(payload, now, mark.set ? std::optional<std::int64_t>(mark.t_us) : std::nullopt);
      mark = {};
      if (line) std::fprintf(stderr, "%s\n", line->c_str());
    }
  }
  if (const auto* e = std::get_if<ev::Interim>(&event)) {
    speculate(e->source, e->text);
  } else if (const auto* e = std::get_if<ev::Turn>(&event)) {
    state_.last_interim[slot(e->source)].reset();
    state_.speculative_done[slot(e->source)] = false;
  } else if (const auto* e = std::get_if<ev::Final>(&event)) {
    const std::size_t i = slot(e->source);
    state_.last_interim[i].reset();
    state_.speculative_done[i] = false;
    if (state_.endpoint_mark[i].set) {
      // Reads the clock afresh. An endpoint marked at 5,000,000 and a final settled at 5,320,000
      // report 320,000 microseconds.
      emit_or_note(*in_.app, "TB-17", wire::kAsrEndpointEvent,
                   wire::write(wire::AsrEndpointPayload(wire::FinalSettled{e->source, now_us() - state_.endpoint_mark[i].t_us})));
    }
    state_.endpoint_mark[i].set = false;
    // The transcript shows the sentence before its questions are judged and answered: an answer
    // takes its search's and scoring's time, and the final never waits for it.
    emit_or_note(*in_.app, "TB-12", wire::kTranscriptEvent, wire::write(payload));
    // Without the embedder yet, questions are judged by their words and searched by keyword.
    for (const std::string& utterance :
         fragment_join::join_fragments(state_.fragments, e->source, e->text, in_.clock->monotonic_now())) {
      const auto questions = split_questions::split_questions(utterance);
      // The utterance's questions enter the history together, before the first of them is
      // dispatched.
      in_.history->note_utterance(questions);
      for (const std::string& q : questions) dispatch(e->source, q);
    }
    // The final was sent above; falling through would send it twice.
    return;
  }
  emit_or_note(*in_.app, "TB-12", wire::kTranscriptEvent, wire::write(payload));
  // The tiers send an Error only once none of them is left to serve: the front end has just been
  // told, and the session ends as a stop ends it.
  if (std::holds_alternative<ev::Error>(event)) report_ended();
}

// An error event and the closing of the channel can both lead here in one session; the flag lets
// only the first through.
void TranscriptPump::report_ended() {
  if (ended_reported_) return;
  ended_reported_ = true;
  if (in_.session_ended) in_.session_ended();
}

void transcript_event_pump(PumpInputs inputs) {
  // Both are copied out first, because `inputs` is moved into the pump.
  auto stop = inputs.stop;
  auto clock = inputs.clock;
  TranscriptPump pump(std::move(inputs));
  while (!stop->load()) {
    clock->sleep_for(50ms);
    // A stop set during the sleep still gets this one pass, which drains what is queued.
    if (!pump.pass()) return;
  }
}

// Bypasses the stale filter, the endpointer and the live answer, so these finals are shown but
// raise no questions. It returns at the first failed receive, hence the session must have queued
// its last finals before the call.
void emit_closing_finals(shell::App& app, transcription::EventReceiver& events, SpeechSpans* spans) {
  for (;;) {
    auto next = events.try_recv();
    if (!next) return;
    const auto* f = std::get_if<ev::Final>(&*next);
    if (f == nullptr) continue;
    wire::TranscriptFinal payload{f->source, f->text, f->t_us, std::nullopt, std::nullopt};
    if (spans != nullptr) {
      if (auto span = spans->take(f->source)) {
        payload.span_start_micros = span->first;
        payload.span_end_micros = span->second;
      }
    }
    emit_or_note(app, "TB-12", wire::kTranscriptEvent, wire::write(wire::TranscriptEventPayload(std::move(payload))));
  }
}

}  // namespace velmorrith::desktop::live
