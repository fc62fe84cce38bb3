#pragma once
// SpeechSpans: when each source last spoke. The conditioning threads note every speech frame;
// the transcript pump takes a source's span (first and latest speech frame of the current stretch
// of speech) with every final transcript, which clears it. A gap of more than 1.5 s between
// speech frames starts a new span.
//
// Thread safety: every member may be called from any thread; one lock is held for a few
// assignments only. A poisoned lock or an unknown source is a broken invariant: the call throws,
// which ends the calling worker thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "live/transcript_bridge.hpp"
#include "wire/wire.hpp"

namespace velmorrith::desktop::live {

struct SpanTracker {
  std::optional<std::int64_t> span_start;   // session clock, us
  std::optional<std::int64_t> last_speech;  // session clock, us
};

class SpeechSpans {
 public:
  // A gap of exactly this much still continues the span.
  static constexpr std::int64_t kMaxGapUs = 1'500'000;

  void note_speech(AudioSource source, std::int64_t t_us);
  // (start, end) of the source's span, or nothing; the span is cleared in every case.
  [[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> take(AudioSource source);

 private:
  support::PoisonableMutex<std::array<SpanTracker, 2>> trackers_{"speech spans lock"};
};

// The trace line of a final transcript that carries a span, e.g. "transcript span: source=Mic
// start_ms=1234 end_ms=2500 words=4 final_ms=3000 question_ms=-"; nothing for any other payload.
// `now_us` is the session clock when the pump handled the final, `question_us` the time of the
// source's question mark when one is set.
[[nodiscard]] std::optional<std::string> format_trace_span(const wire::TranscriptEventPayload& payload,
                                                           std::int64_t now_us,
                                                           std::optional<std::int64_t> question_us);

}  // namespace velmorrith::desktop::live
