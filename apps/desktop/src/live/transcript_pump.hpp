#pragma once
// The transcript event pump of a live session: every 50 ms it lets the endpointer decide the
// timer-driven ends of turns, releases question fragments whose wait ran out, and drains the
// session's event channel, telling the front end ("transcript-event", "asr-endpoint-event",
// "speculative-retrieval-event") and feeding every final utterance to the turn policy and the
// live answer, after the final's own "transcript-event". All live-transcript events leave the
// program from this thread, which never waits for a model download.
//
// Thread safety: a TranscriptPump belongs to its thread. It holds the endpointer's lock while it
// ticks or informs it and while it emits the resulting endpoint events; it holds the session's
// lock only to take one event.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "live/speech_spans.hpp"
#include "live/transcript_bridge.hpp"
#include "velmorrith/core-algo/policy/turn/records.hpp"
#include "velmorrith/transcription/endpoint.hpp"

namespace velmorrith::desktop::live {

// What the start hands the pump; every shared value by reference.
struct PumpInputs {
  std::shared_ptr<platform::shell::App> app;
  std::shared_ptr<support::Clock> clock;
  MonoTime session_start;
  std::shared_ptr<turn_policy::QuestionHistory> history;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedEndpointer> endpointer;
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<SpeechSpans> spans;
  EmbedderPtr embedder;  // null: questions judged by their words alone (until it is found)
  bool live_shape = false;
  turn_policy::MicQuestions mic_questions = turn_policy::MicQuestions::Off;
  LiveAnswerHooks answer;
  // Called once, from the pump's thread, when the session ends by itself: its tiers sent their
  // last word (an Error: no tier is left) or its channel closed. The pump cannot join itself,
  // so whoever is told ends the session on another thread. May be empty.
  std::function<void()> session_ended;
  // While `embedder` is null, asked at most once a second for the embedder, which a session may
  // gain once its download has ended; null while it is not on this computer. Never waits for a
  // download. May be empty.
  std::function<EmbedderPtr()> embedder_when_present;
};

// The pump's own state, per source indexed by the AudioSource value.
struct PumpState {
  struct Mark {
    bool set = false;
    std::int64_t t_us = 0;
  };
  transcription::endpoint::StaleEventFilter stale;
  std::array<std::optional<std::string>, 2> last_interim;
  std::array<bool, 2> speculative_done{};
  std::array<Mark, 2> endpoint_mark;  // `set` is "armed"
  std::array<Mark, 2> question_mark;  // used only while tracing
  turn_policy::FragmentJoiner fragments;
  bool trace = false;
};

class TranscriptPump {
 public:
  // Reads VELMORRITH_TRACE_SPANS once.
  explicit TranscriptPump(PumpInputs inputs);
  // One pass after its sleep: timer endpoints, due fragments, the drain. False when the
  // session's channel is closed (the pump ends).
  bool pass();
  // Handles one event as the drain does.
  void handle(transcription::TranscriptionEvent event);

  [[nodiscard]] const PumpState& state() const { return state_; }

 private:
  [[nodiscard]] std::int64_t now_us() const;
  void announce(const transcription::endpoint::EndpointEvent& decision, std::int64_t now);
  void look_for_embedder();
  void speculate(AudioSource source, const std::string& text);
  void dispatch(AudioSource source, const std::string& text);
  void report_ended();

  static constexpr std::chrono::seconds kEmbedderLookEvery{1};

  PumpInputs in_;
  bool ended_reported_ = false;
  std::optional<MonoTime> next_embedder_look_;
  LiveAnswerContext context_;
  PumpState state_;
};

// The thread body: passes every 50 ms until the stop flag is set or the channel is closed.
// A session that ends by itself is reported through `session_ended`; the pump then goes on
// draining until it is stopped or the channel closes.
void transcript_event_pump(PumpInputs inputs);

// Emits every Final still queued in `events` as "transcript-event" (with its source's span when
// `spans` is given); other events are dropped. Used once a stopped session is closed.
void emit_closing_finals(platform::shell::App& app, transcription::EventReceiver& events, SpeechSpans* spans);

}  // namespace velmorrith::desktop::live
