/*
 * Checks how noted speech frames become one span per audio source, and how a final transcript with
 * such a span is written as a trace line. Frames go in through note_speech, and take hands out the
 * source's span and clears it. The formatter is tested on its own, with hand-made transcripts.
 */
#include "live/speech_spans.hpp"

#include <gtest/gtest.h>

namespace velmorrith::desktop::live {
namespace {

using Span = std::optional<std::pair<std::int64_t, std::int64_t>>;

TEST(SpeechSpans, GrowsAcrossShortGapsAndRestartsAfterLongOnes) {
  struct Case {
    std::vector<std::int64_t> frames;
    Span taken;
  };
  // The gap is measured from the latest frame, not from the span's start, so the first case may
  // reach 2.4 s. A gap of exactly 1,500,000 µs still joins; one microsecond more drops the old
  // span and starts anew.
  const std::vector<Case> cases = {
      {{1'000'000, 2'000'000, 3'400'000}, std::pair<std::int64_t, std::int64_t>(1'000'000, 3'400'000)},
      {{1'000'000, 2'500'001}, std::pair<std::int64_t, std::int64_t>(2'500'001, 2'500'001)},
      {{1'000'000, 2'500'000}, std::pair<std::int64_t, std::int64_t>(1'000'000, 2'500'000)},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SpeechSpans spans;
    for (auto t : c.frames) spans.note_speech(AudioSource::Mic, t);
    EXPECT_EQ(spans.take(AudioSource::Mic), c.taken);
    EXPECT_EQ(spans.take(AudioSource::Mic), std::nullopt) << "a second take finds nothing";
  }
}

TEST(SpeechSpans, KeepsEachSourceApart) {
  SpeechSpans spans;
  spans.note_speech(AudioSource::Mic, 1'000'000);
  spans.note_speech(AudioSource::Loopback, 9'000'000);
  spans.note_speech(AudioSource::Mic, 1'200'000);
  // The loopback frame at 9 s, noted in between, neither stretches nor restarts the microphone's
  // span.
  EXPECT_EQ(spans.take(AudioSource::Mic), (std::pair<std::int64_t, std::int64_t>(1'000'000, 1'200'000)));
  EXPECT_EQ(spans.take(AudioSource::Loopback), (std::pair<std::int64_t, std::int64_t>(9'000'000, 9'000'000)));
}

TEST(TraceSpan, FormatsFinalsThatCarryASpan) {
  wire::TranscriptFinal final{AudioSource::Mic, "  one   two\tthree \u3000four  ", 2'000'000, 1'234'567, 2'500'000};
  EXPECT_EQ(format_trace_span(final, 3'000'999, std::nullopt),
            "transcript span: source=Mic start_ms=1234 end_ms=2500 words=4 final_ms=3000 question_ms=-");
  EXPECT_EQ(format_trace_span(final, 3'000'999, 2'999'999),
            "transcript span: source=Mic start_ms=1234 end_ms=2500 words=4 final_ms=3000 question_ms=2999");
  final.source = AudioSource::Loopback;
  final.span_start_micros = -1'999;  // truncates toward zero
  // Rounding down would give -2 for both negative times.
  EXPECT_EQ(format_trace_span(final, 0, -1'500),
            "transcript span: source=Loopback start_ms=-1 end_ms=2500 words=4 final_ms=0 question_ms=-1");

  final.span_end_micros.reset();
  // A start without an end is not a span, so no line is made.
  EXPECT_EQ(format_trace_span(final, 0, std::nullopt), std::nullopt);
  EXPECT_EQ(format_trace_span(wire::TranscriptInterim{AudioSource::Mic, "a b", 5}, 0, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmorrith::desktop::live
