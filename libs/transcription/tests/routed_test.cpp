/*
 * Exercises a session that spreads work over several inner sessions and merges their events into
 * one channel, with fake tiers as the inner ends. The tests keep the tiers they open, so they can
 * inject events, errors and totals on one side and read back recorded calls on the other. The
 * first group drives the whole session through push, configure and close. The later group runs the
 * forwarding loop on a thread of its own against hand-built slots, where stop, poisoning and a
 * vanished receiver can be staged one at a time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/routed.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace velmorrith::transcription::routed {
namespace {

using namespace std::chrono_literals;
using testing::FakeTier;
using testing::next_event;
using testing::read_until_disconnected;
using testing::samples;

constexpr auto Mic = AudioSource::Mic;
constexpr auto Loopback = AudioSource::Loopback;

// Unwraps the start result without checking it, so the tier must be one whose start succeeds. The
// caller keeps its own pointer to the tier and through it watches the session handed over here.
SessionPtr open(const std::shared_ptr<FakeTier>& tier) { return std::move(*tier->start({})); }

// A routed session the test goes on with: its start is expected to succeed.
std::unique_ptr<RoutedSession> started(std::vector<Route> routes) {
  auto session = RoutedSession::start(std::move(routes));
  // The streamed error text is evaluated on failure alone, so error() is not touched when the
  // start succeeded.
  EXPECT_TRUE(session) << session.error().display();
  return session ? std::move(*session) : nullptr;
}

// Passing Mic as the second source makes both routes claim the same source, which is how the
// first-route-wins case is set up.
std::vector<Route> two_routes(const std::shared_ptr<FakeTier>& a, const std::shared_ptr<FakeTier>& b,
                              AudioSource second = Loopback) {
  std::vector<Route> routes;
  routes.push_back(Route{{Mic}, open(a)});
  routes.push_back(Route{{second}, open(b)});
  return routes;
}

TEST(Routed, EachSourceToItsRouteAndEventsMerged) {
  auto a = FakeTier::make(TierKind::Cloud);
  auto b = FakeTier::make(TierKind::Local);
  auto owned = started(two_routes(a, b));
  RoutedSession& s = *owned;
  auto v = samples(320);
  ASSERT_TRUE(s.push_audio(Mic, v, 100));
  ASSERT_TRUE(s.push_audio(Loopback, v, 200));
  ASSERT_TRUE(s.push_audio(Mic, v, 300));
  EXPECT_EQ(a->pushes(), (std::vector<testing::PushRecord>{{Mic, 100, 320}, {Mic, 300, 320}}));
  EXPECT_EQ(b->pushes(), (std::vector<testing::PushRecord>{{Loopback, 200, 320}}));

  // The loop index is used as each event's time, so order can be checked later from t_us alone.
  for (int i = 0; i < 3; ++i) {
    a->emit(event::Interim{Mic, i, "a"});
    b->emit(event::Interim{Loopback, i, "b"});
  }
  std::vector<std::int64_t> mic, loopback;
  // Three events from each of two tiers make six. How the two sources interleave is left open, so
  // they are sorted into separate lists before comparing.
  for (int i = 0; i < 6; ++i) {
    auto ev = next_event(*s.events());
    ASSERT_TRUE(ev);
    const auto& interim = std::get<event::Interim>(*ev);
    (interim.source == Mic ? mic : loopback).push_back(interim.t_us);
  }
  // Within one source the order must survive the merge: 0, 1, 2.
  EXPECT_EQ(mic, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(loopback, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(s.close());
}

TEST(Routed, SourceWithoutRouteAndFirstRouteWins) {
  auto a = FakeTier::make(TierKind::Cloud);
  auto b = FakeTier::make(TierKind::Cloud);
  {
    std::vector<Route> routes;
    routes.push_back(Route{{Mic}, open(a)});
    auto owned = started(std::move(routes));
    RoutedSession& s = *owned;
    auto v = samples(10);
    auto pushed = s.push_audio(Loopback, v, 0);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().display(), "transcription protocol error: no session carries Loopback");
    // The refused push must not have leaked into the one route that exists.
    EXPECT_TRUE(a->pushes().empty());
    EXPECT_TRUE(s.close());
  }
  {
    auto owned = started(two_routes(a, b, Mic));
    RoutedSession& s = *owned;
    auto v = samples(10);
    ASSERT_TRUE(s.push_audio(Mic, v, 7));
    // Tier a is shared with the block above, but its one push there was refused, so the single
    // record is this push.
    EXPECT_EQ(a->pushes().size(), 1u);
    EXPECT_TRUE(b->pushes().empty());
    // The second route still gets everything but audio.
    ASSERT_TRUE(s.configure({KeyTerm{"k", 1.0f}}));
    s.set_cloud_allowed(false);
    EXPECT_EQ(b->configures().size(), 1u);
    EXPECT_EQ(b->cloud_switches(), (std::vector<bool>{false}));
    EXPECT_TRUE(s.close());
    EXPECT_EQ(b->closes(), 1);
  }
}

// The two calls report differently when both routes fail: configure overwrites an earlier error
// with a later one and gives Y, while close keeps the first and gives X. In both cases a failing
// route must not keep the other from being called.
TEST(Routed, ConfigureGivesTheLastErrorCloseTheFirst) {
  auto a = FakeTier::make(TierKind::Cloud);
  auto b = FakeTier::make(TierKind::Cloud);
  a->configure_error = TranscriptionError::protocol("X");
  b->configure_error = TranscriptionError::protocol("Y");
  a->close_error = TranscriptionError::connection("X");
  b->close_error = TranscriptionError::connection("Y");
  auto owned = started(two_routes(a, b));
  RoutedSession& s = *owned;
  auto configured = s.configure({KeyTerm{"k", 1.0f}});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), TranscriptionError::protocol("Y"));
  EXPECT_EQ(a->configures().size(), 1u);  // every route is tried
  auto closed = s.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TranscriptionError::connection("X"));
  // Route a failed to close first, yet b was still closed, and exactly once.
  EXPECT_EQ(b->closes(), 1);
  // Closed routes take nothing more.
  auto v = samples(1);
  EXPECT_EQ(s.push_audio(Mic, v, 0).error(), TranscriptionError::closed());
  EXPECT_EQ(s.audio_seconds(), 0.0);
}

TEST(Routed, TotalsAndSecondsAddUp) {
  auto a = FakeTier::make(TierKind::Cloud);
  auto b = FakeTier::make(TierKind::Local);
  a->totals = {1.5, 0};
  b->totals = {2.0, 3};
  a->billed_seconds = 4.0;
  b->billed_seconds = 0.0;
  auto owned = started(two_routes(a, b));
  RoutedSession& s = *owned;
  // Billed seconds are summed over the routes while they are open: 4.0 + 0.0.
  EXPECT_EQ(s.audio_seconds(), 4.0);
  auto closed = s.close();
  ASSERT_TRUE(closed);
  // Totals are added field by field: 1.5 + 2.0 = 3.5 and 0 + 3 = 3.
  EXPECT_EQ(*closed, (SessionTotals{3.5, 3}));
  bool disconnected = false;
  // No events were emitted, so after close the merged channel must report its end without handing
  // anything out.
  EXPECT_TRUE(read_until_disconnected(*s.events(), &disconnected).empty());
  EXPECT_TRUE(disconnected);
}

// The child process makes configure throw while the route is locked, catches the exception, then
// calls audio_seconds. Swallowing the exception does not clear the poison, so that later call must
// end the process with the expected message.
TEST(RoutedDeathTest, PoisonedRouteLockStopsTheProgram) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // An inner session that throws under the route lock poisons it.
        class Throwing final : public TranscriptionSession {
         public:
          Status push_audio(AudioSource, std::span<const float>, std::int64_t) override { return {}; }
          Status configure(std::vector<KeyTerm>) override { throw std::runtime_error("bug"); }
          SharedEvents events() override { return events_; }
          Result<SessionTotals> close() override { return SessionTotals{}; }
          double audio_seconds() override { return 0.0; }

         private:
          // Only the receiving half of the pair is kept. The sender dies with the temporary, so
          // this channel is disconnected from the start.
          SharedEvents events_ =
              std::make_shared<EventReceiver>(support::make_channel<TranscriptionEvent>().second);
        };
        std::vector<Route> routes;
        routes.push_back(Route{{Loopback}, std::make_unique<Throwing>()});
        auto owned = started(std::move(routes));
        RoutedSession& s = *owned;
        try {
          (void)s.configure({});
        } catch (const std::runtime_error&) {
        }
        (void)s.audio_seconds();
      },
      "transcription route lock poisoned");
}

// ---- the forwarder on its own

RouteSlots slots_of(std::vector<SessionPtr> sessions) {
  RouteSlots slots;
  // A null session still gets a slot, so positions match the input and a test can build an empty
  // slot.
  for (auto& s : sessions) slots.push_back(std::make_shared<RouteSlot>("route", std::move(s)));
  return slots;
}

TEST(RoutedForwarder, DrainsEachSlotBeforeTheNext) {
  auto a = FakeTier::make(TierKind::Cloud);
  auto b = FakeTier::make(TierKind::Cloud);
  std::vector<SessionPtr> sessions;
  sessions.push_back(open(a));
  sessions.push_back(open(b));
  auto slots = slots_of(std::move(sessions));
  // All events are queued before the forwarder starts. If it took one event per slot in turn, "l"
  // would arrive second instead of after the hundred from the first slot.
  for (int i = 0; i < 100; ++i) a->emit(event::Interim{Mic, i, "m"});
  b->emit(event::Interim{Loopback, 0, "l"});
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  // The thread is declared after slots and the channel, so it is stopped and joined before what it
  // refers to is destroyed. It owns the sole sender, so its end also disconnects rx.
  std::jthread forwarder([&, tx = std::move(tx)](std::stop_token st) {
    routed_event_forwarder(tx, slots, st, *support::system_clock());
  });
  for (int i = 0; i < 100; ++i) {
    auto ev = next_event(rx);
    ASSERT_EQ(ev, TranscriptionEvent(event::Interim{Mic, i, "m"}));
  }
  EXPECT_EQ(next_event(rx), TranscriptionEvent(event::Interim{Loopback, 0, "l"}));
}

TEST(RoutedForwarder, EmptySlotOrClosedChannelDoesNotStopTheOther) {
  for (bool empty_slot : {true, false}) {
    auto a = FakeTier::make(TierKind::Cloud);
    auto b = FakeTier::make(TierKind::Cloud);
    std::vector<SessionPtr> sessions;
    // The unusable slot comes first, so the forwarder has to get past it to reach b.
    sessions.push_back(empty_slot ? nullptr : open(a));
    sessions.push_back(open(b));
    auto slots = slots_of(std::move(sessions));
    if (!empty_slot) a->drop_channel();
    auto [tx, rx] = support::make_channel<TranscriptionEvent>();
    std::jthread forwarder([&, tx = std::move(tx)](std::stop_token st) {
      routed_event_forwarder(tx, slots, st, *support::system_clock());
    });
    b->emit(event::Turn{Loopback});
    EXPECT_EQ(next_event(rx), TranscriptionEvent(event::Turn{Loopback}));
    // With a 10 ms idle sleep this lets the forwarder meet the dead slot a few more times before b
    // speaks again.
    std::this_thread::sleep_for(30ms);  // idle passes
    b->emit(event::Final{Loopback, 5, "still here"});
    EXPECT_EQ(next_event(rx), TranscriptionEvent(event::Final{Loopback, 5, "still here"}));
  }
}

TEST(RoutedForwarder, StopEndsItWithoutPassingWaitingEvents) {
  auto clock = std::make_shared<support::ManualClock>();
  auto a = FakeTier::make(TierKind::Cloud);
  std::vector<SessionPtr> sessions;
  sessions.push_back(open(a));
  auto slots = slots_of(std::move(sessions));
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  std::jthread forwarder([&, tx = std::move(tx)](std::stop_token st) { routed_event_forwarder(tx, slots, st, *clock); });
  // Waiting until the forwarder is blocked puts the emit below inside its sleep. The manual clock
  // is not advanced, so the stop request is what wakes it.
  ASSERT_TRUE(clock->wait_for_blocked(1));  // idle, in its 10 ms sleep
  a->emit(event::Interim{Mic, 1, "left waiting"});
  forwarder.request_stop();
  forwarder.join();
  // Disconnected, not Empty, shows both that nothing was passed on and that the sender went away
  // with the thread.
  EXPECT_EQ(rx.try_recv().error(), support::TryRecvError::Disconnected);
  // The event is still in the route's own channel for its owner to move.
  auto guard = slots[0]->lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((**guard)->events()->try_recv());
}

TEST(RoutedForwarder, EndsAtItsNextEventOnceTheReceiverIsGone) {
  auto a = FakeTier::make(TierKind::Cloud);
  std::vector<SessionPtr> sessions;
  sessions.push_back(open(a));
  auto slots = slots_of(std::move(sessions));
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  std::atomic<bool> ended = false;
  std::jthread forwarder([&, tx = std::move(tx)](std::stop_token st) {
    routed_event_forwarder(tx, slots, st, *support::system_clock());
    ended = true;
  });
  { auto gone = std::move(rx); }
  std::this_thread::sleep_for(30ms);
  // Losing the receiver is noticed on a send, so an idle forwarder keeps running until an event
  // arrives.
  EXPECT_FALSE(ended);  // nothing to pass on yet
  a->emit(event::Turn{Mic});
  // Polls for up to about one second (500 × 2 ms) and leaves as soon as the flag is set.
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ended);
}

TEST(RoutedForwarder, PoisonedSlotEndsIt) {
  auto a = FakeTier::make(TierKind::Cloud);
  std::vector<SessionPtr> sessions;
  sessions.push_back(open(a));
  auto slots = slots_of(std::move(sessions));
  try {
    // The guard is destroyed while the exception unwinds, and that marks the slot poisoned.
    auto guard = slots[0]->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slots[0]->is_poisoned());
  a->emit(event::Turn{Mic});
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  // Runs on the test's own thread. A default stop token can never be triggered, so the poisoned
  // slot is the reason it returns.
  routed_event_forwarder(tx, slots, std::stop_token{}, *support::system_clock());  // returns at once
  // Empty, not Disconnected, because tx is still alive here; the waiting event was not forwarded.
  EXPECT_EQ(rx.try_recv().error(), support::TryRecvError::Empty);
}

}  // namespace
}  // namespace velmorrith::transcription::routed
