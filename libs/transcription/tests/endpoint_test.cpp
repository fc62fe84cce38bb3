/*
 * Drives the repeat filter and the end-of-turn logic with hand-written times in microseconds, so
 * deadlines can be met exactly without waiting. Text events mark their source as pending and
 * restart its quiet time; a provider's turn event ends the turn at once, and otherwise a tick ends
 * it when the quiet has lasted long enough for the latest text. An end clears the pending state,
 * so later ticks stay silent until new text arrives. The voice mark is separate and expires by its
 * own hold time.
 */
#include <gtest/gtest.h>

#include "velmorrith/support/turn_end.hpp"
#include "velmorrith/transcription/endpoint.hpp"

namespace velmorrith::transcription::endpoint {
namespace {

constexpr auto Mic = AudioSource::Mic;
constexpr auto Loopback = AudioSource::Loopback;

// The live session's settings.
Endpointer live_endpointer() { return Endpointer(400'000, 700'000, 45'000'000); }

// An event passes only if its time is strictly above the last accepted one of the same kind and
// source, so equal times count as repeats.
TEST(StaleEventFilter, DropsRepeatsAndOlderPerKindAndSource) {
  StaleEventFilter f;
  EXPECT_TRUE(f.accept(event::Interim{Mic, 1000, "a"}));
  EXPECT_FALSE(f.accept(event::Interim{Mic, 1000, "a again"}));
  EXPECT_FALSE(f.accept(event::Interim{Mic, 999, "older"}));
  EXPECT_TRUE(f.accept(event::Interim{Mic, 1001, "b"}));
  // The dropped events did not move the mark: 1001 is still the last.
  EXPECT_FALSE(f.accept(event::Interim{Mic, 1001, "b"}));

  // Interim and Final never suppress each other.
  EXPECT_TRUE(f.accept(event::Interim{Mic, 5000, "c"}));
  EXPECT_TRUE(f.accept(event::Final{Mic, 5000, "c."}));
  EXPECT_FALSE(f.accept(event::Final{Mic, 5000, "c."}));

  // Mic never suppresses Loopback.
  EXPECT_TRUE(f.accept(event::Interim{Loopback, 10, "x"}));
  EXPECT_TRUE(f.accept(event::Final{Loopback, 10, "x."}));

  // The other kinds always pass and change nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(f.accept(event::Turn{Mic}));
    EXPECT_TRUE(f.accept(event::Error{"e"}));
    EXPECT_TRUE(f.accept(event::Tier{TierKind::Local, "r"}));
  }
  // Loopback's interim mark is still 10 after the turn, error and tier events, so the same event
  // is refused again.
  EXPECT_FALSE(f.accept(event::Interim{Loopback, 10, "x"}));
}

TEST(Endpointer, TurnWithoutTextEndsAtOnce) {
  auto e = live_endpointer();
  // With no text before it there is nothing to measure from, so the latency is 0.
  EXPECT_EQ(e.on_event(event::Turn{Loopback}, 123), (EndpointEvent{Loopback, 0, EndpointReason::ProviderSignal}));
  EXPECT_EQ(e.on_event(event::Error{"x"}, 200), std::nullopt);
  EXPECT_EQ(e.on_event(event::Tier{TierKind::Cloud, "y"}, 200), std::nullopt);
}

TEST(Endpointer, TurnAfterTextCarriesLatency) {
  auto e = live_endpointer();
  EXPECT_EQ(e.on_event(event::Interim{Mic, 0, "so what"}, 1000), std::nullopt);
  EXPECT_EQ(e.on_event(event::Interim{Mic, 0, "so what about"}, 1500), std::nullopt);
  // The latency runs from the latest text: 2000 less 1500 is 500, not 1000 from the first.
  EXPECT_EQ(e.on_event(event::Turn{Mic}, 2000), (EndpointEvent{Mic, 500, EndpointReason::ProviderSignal}));
  EXPECT_TRUE(e.tick(10'000'000).empty());  // nothing pending any more
}

TEST(Endpointer, TimersByTextCompleteness) {
  ASSERT_TRUE(turn_text::is_complete_turn("Can you hear me?"));
  ASSERT_FALSE(turn_text::is_complete_turn("I was looking at the"));
  {
    auto e = live_endpointer();
    (void)e.on_event(event::Interim{Mic, 99, "Can you hear me?"}, 0);
    EXPECT_TRUE(e.tick(350'000).empty());
    EXPECT_TRUE(e.tick(399'999).empty());
    // Quiet is counted from the arrival time 0 passed beside the event, not from its own stamp of
    // 99, which would give 399'901 and no end yet.
    EXPECT_EQ(e.tick(400'000), (std::vector<EndpointEvent>{{Mic, 400'000, EndpointReason::Semantic}}));
    EXPECT_TRUE(e.tick(450'000).empty());  // one endpoint per turn
    EXPECT_TRUE(e.tick(800'000).empty());
  }
  {
    auto e = live_endpointer();
    (void)e.on_event(event::Final{Loopback, 99, "I was looking at the"}, 0);
    EXPECT_TRUE(e.tick(400'000).empty());
    EXPECT_TRUE(e.tick(650'000).empty());
    EXPECT_TRUE(e.tick(699'999).empty());
    EXPECT_EQ(e.tick(700'000), (std::vector<EndpointEvent>{{Loopback, 700'000, EndpointReason::FixedTimer}}));
    EXPECT_TRUE(e.tick(1'500'000).empty());
  }
}

// The second text arrives at 300'000 and is incomplete, so the longer timer applies from there and
// ends at 1'000'000. Had the first text still counted, the tick at 600'000 would already have
// ended the turn.
TEST(Endpointer, LatestTextDecidesAndRefreshesTheQuiet) {
  auto e = live_endpointer();
  (void)e.on_event(event::Interim{Mic, 0, "Is it done?"}, 0);
  (void)e.on_event(event::Interim{Mic, 0, "Is it done? And then"}, 300'000);
  EXPECT_TRUE(e.tick(600'000).empty());  // incomplete text, 300 ms quiet
  EXPECT_EQ(e.tick(1'000'000), (std::vector<EndpointEvent>{{Mic, 700'000, EndpointReason::FixedTimer}}));
}

TEST(Endpointer, FinalAfterTurnIsPendingAgain) {
  auto e = live_endpointer();
  (void)e.on_event(event::Final{Mic, 0, "Hello there."}, 0);
  ASSERT_TRUE(e.on_event(event::Turn{Mic}, 100));
  (void)e.on_event(event::Final{Mic, 0, "And one more."}, 200);
  // source_state returns a pointer, so it is checked for null before the next line reads through
  // it.
  ASSERT_NE(e.source_state(Mic), nullptr);
  EXPECT_TRUE(e.source_state(Mic)->pending);
  // The latency is the quiet measured at the tick, 600'000 less 200, not the 400'000 limit it has
  // passed.
  EXPECT_EQ(e.tick(600'000), (std::vector<EndpointEvent>{{Mic, 599'800, EndpointReason::Semantic}}));
}

TEST(Endpointer, SourcesEndIndependently) {
  auto e = live_endpointer();
  (void)e.on_event(event::Final{Mic, 0, "Done."}, 0);
  (void)e.on_event(event::Final{Loopback, 0, "not done yet and"}, 100'000);
  auto first = e.tick(400'000);
  EXPECT_EQ(first, (std::vector<EndpointEvent>{{Mic, 400'000, EndpointReason::Semantic}}));
  // Loopback's text came at 100'000, so at the first tick it had been quiet for only 300'000 and
  // Mic ended alone.
  EXPECT_EQ(e.tick(800'000), (std::vector<EndpointEvent>{{Loopback, 700'000, EndpointReason::FixedTimer}}));
  EXPECT_EQ(e.source_state(Loopback)->text, "");
}

// The mark lasts 45 seconds from the latest voice and clears exactly at the limit: 10'000'000 plus
// 45'000'000 is 55'000'000.
TEST(Endpointer, VoiceHoldClearsTheMark) {
  auto e = live_endpointer();
  EXPECT_TRUE(e.tick(1'000'000).empty());
  EXPECT_FALSE(e.speech_in_progress());  // a tick before any voice leaves it cleared
  e.note_voice(10'000'000);
  EXPECT_TRUE(e.speech_in_progress());
  (void)e.tick(54'999'999);
  EXPECT_TRUE(e.speech_in_progress());
  EXPECT_EQ(e.voice_at_us(), 10'000'000);
  EXPECT_TRUE(e.tick(55'000'000).empty());
  EXPECT_FALSE(e.speech_in_progress());
  EXPECT_EQ(e.voice_at_us(), std::nullopt);
  e.note_voice(60'000'000);
  EXPECT_TRUE(e.speech_in_progress());
  e.note_voice(70'000'000);  // the latest voice counts
  (void)e.tick(105'000'000);
  // Counted from 60'000'000 the hold would end at this tick; the voice at 70'000'000 moves the end
  // to 115'000'000.
  EXPECT_TRUE(e.speech_in_progress());
}

TEST(EndpointReason, WireValues) {
  EXPECT_EQ(wire_value(EndpointReason::ProviderSignal), "provider_signal");
  EXPECT_EQ(wire_value(EndpointReason::Semantic), "semantic");
  EXPECT_EQ(wire_value(EndpointReason::FixedTimer), "fixed_timer");
}

}  // namespace
}  // namespace velmorrith::transcription::endpoint
