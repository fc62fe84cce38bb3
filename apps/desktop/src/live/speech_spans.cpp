/*
 * Tracks one stretch of speech per audio source, both behind a single lock. Noting a frame extends
 * or restarts the stretch, and taking it empties the tracker. The trace formatter touches none of
 * that state: it reads the span from the payload itself.
 */
#include "live/speech_spans.hpp"

#include <stdexcept>

#include <fmt/core.h>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::live {

namespace {

// The enum's value is the array index; a negative one would wrap to a huge index and throws too.
SpanTracker& tracker_of(std::array<SpanTracker, 2>& trackers, AudioSource source) {
  const auto index = static_cast<std::size_t>(source);
  if (index >= trackers.size()) throw std::logic_error("speech spans: unknown audio source");
  return trackers[index];
}

}  // namespace

void SpeechSpans::note_speech(AudioSource source, std::int64_t t_us) {
  auto guard = trackers_.lock();
  if (!guard) throw std::runtime_error(guard.error());
  SpanTracker& t = tracker_of(**guard, source);
  // With the last frame at 1,000,000, one at 2,500,000 extends the span and one at 2,500,001
  // restarts it. An earlier time keeps the start but moves the end back.
  if (!t.last_speech || t_us - *t.last_speech > kMaxGapUs) t.span_start = t_us;
  t.last_speech = t_us;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SpeechSpans::take(AudioSource source) {
  auto guard = trackers_.lock();
  if (!guard) throw std::runtime_error(guard.error());
  SpanTracker& t = tracker_of(**guard, source);
  std::optional<std::pair<std::int64_t, std::int64_t>> result;
  if (t.span_start && t.last_speech) result = std::pair(*t.span_start, *t.last_speech);
  // With last_speech empty, the next frame starts a new span even within the allowed gap.
  t = SpanTracker{};
  return result;
}

std::optional<std::string> format_trace_span(const wire::TranscriptEventPayload& payload, std::int64_t now_us,
                                             std::optional<std::int64_t> question_us) {
  const auto* final = std::get_if<wire::TranscriptFinal>(&payload);
  if (final == nullptr || !final->span_start_micros || !final->span_end_micros) return std::nullopt;
  // Integer division truncates toward zero, as the line's readers expect of negative times too.
  const std::string question = question_us ? std::to_string(*question_us / 1000) : std::string("-");
  return fmt::format("transcript span: source={} start_ms={} end_ms={} words={} final_ms={} question_ms={}",
                     transcription::debug_name(final->source), *final->span_start_micros / 1000,
                     *final->span_end_micros / 1000, unicode::count_words(final->text), now_us / 1000, question);
}

}  // namespace velmorrith::desktop::live
