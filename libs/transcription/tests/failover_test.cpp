/*
 * Runs a failover session over scripted fake tiers and checks what its owner sees: events,
 * accepted or refused calls, totals at close and the number of threads. Faults are set on a fake
 * before the session starts, or through script() and emit() while it runs. The worker acts on its
 * own thread, so a test first waits for an event or a polled condition and then looks at the
 * fakes. Tests about waiting time swap in a manual clock, which they must keep moving even during
 * close, because the worker's waits end only when that clock advances.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace velmorrith::transcription::failover {
namespace {

using namespace std::chrono_literals;
using testing::FakeTier;
using testing::next_event;
using testing::read_until_disconnected;
using testing::samples;
using testing::thread_count;

constexpr auto Mic = AudioSource::Mic;
constexpr auto Cloud = TierKind::Cloud;
constexpr auto Local = TierKind::Local;

SessionSettings mic_settings() { return SessionSettings{{Mic}, {KeyTerm{"Velmorrith", 1.0f}}, {"en"}}; }

// The order of `tiers` is the order of preference. A failed start is recorded as a test failure
// and gives null; EXPECT is used because gtest's ASSERT macros need a function that returns void.
SessionPtr start(std::vector<ProviderPtr> tiers, std::shared_ptr<support::Clock> clock = support::system_clock()) {
  auto session = FailoverTranscriptionProvider::create(std::move(tiers), std::move(clock))->start(mic_settings());
  EXPECT_TRUE(session) << (session ? "" : session.error().display());
  return session ? std::move(*session) : nullptr;
}

// The default of 320 samples is 0.02 s at the 16000 samples per second used by the expected
// totals. A failed ASSERT leaves this helper but not the test that called it.
void push(TranscriptionSession& s, std::int64_t t_us, std::size_t n = 320) {
  auto v = samples(n);
  ASSERT_TRUE(s.push_audio(Mic, v, t_us));
}

// Waits until `pred` holds (real time), for state the worker changes.
template <class Pred>
bool eventually(Pred pred) {
  // Up to 1000 tries with 2 ms between them, so a condition gets at least two seconds. The check
  // after the loop catches a change made during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(Failover, LaterFirstTierIsTheFirstEvent) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  a->start_error = TranscriptionError::connection("refused");
  auto s = start({a, b});
  auto ev = next_event(*s->events());
  // The move to b happened inside start(), before the owner could read anything, so the owner
  // learns of it from the event stream.
  EXPECT_EQ(ev, TranscriptionEvent(event::Tier{Local, "the first transcription tier could not start"}));
  ASSERT_EQ(b->starts().size(), 1u);
  EXPECT_EQ(b->starts()[0], mic_settings());
  EXPECT_TRUE(s->close());
  EXPECT_EQ(b->closes(), 1);
}

TEST(Failover, StartFailsWithTheLastErrorAndNoThread) {
  auto a = FakeTier::make(Cloud);
  a->start_error = TranscriptionError::connection("refused");
  // Counted before the attempt, so equality right afterwards shows that a session which could not
  // start leaves no worker behind.
  const int before = thread_count();
  auto s = FailoverTranscriptionProvider::create({a})->start(mic_settings());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "transcription connection error: refused");
  EXPECT_EQ(thread_count(), before);

  auto b = FakeTier::make(Local);
  b->start_error = TranscriptionError::model_load("missing encoder");
  auto both = FailoverTranscriptionProvider::create({a, b})->start(mic_settings());
  ASSERT_FALSE(both);
  // With both tiers failing, the owner gets b's model error and not a's connection error: the last
  // attempt decides.
  EXPECT_EQ(both.error(), TranscriptionError::model_load("missing encoder"));
}

TEST(Failover, StartFirstAvailableRange) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  // The range is half open: from 1 up to but not including 1 is empty, so b is not tried although
  // it could start.
  auto none = start_first_available({a, b}, 1, 1, true, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TranscriptionError::connection("no transcription providers configured"));
  // The range holds a alone, and a is a cloud tier with cloud off. It is passed over without an
  // attempt and ends in the same error as an empty range.
  auto skipped = start_first_available({a}, 0, 1, false, {});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), TranscriptionError::connection("no transcription providers configured"));
  EXPECT_EQ(a->attempts(), 0);
  auto local = start_first_available({a, b}, 0, 2, false, {});
  ASSERT_TRUE(local);
  // The index is the tier's place in the whole list: b is at 1, although it was the first tier
  // actually tried.
  EXPECT_EQ(local->second, 1u);
}

TEST(Failover, PushErrorMovesOnWithoutReplay) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  a->push_error = TranscriptionError::connection("reset by peer");
  auto s = start({a, b});
  push(*s, 1000);
  EXPECT_EQ(next_event(*s->events()),
            TranscriptionEvent(event::Tier{Local, "push failed: transcription connection error: reset by peer"}));
  EXPECT_TRUE(b->pushes().empty());  // the failed chunk is not replayed
  push(*s, 2000);
  ASSERT_TRUE(eventually([&] { return !b->pushes().empty(); }));
  EXPECT_EQ(b->pushes(), (std::vector<testing::PushRecord>{{Mic, 2000, 320}}));
  // A marker sent through the current tier: when it is the next event read, nothing else was
  // published between the tier change and this point.
  b->emit(event::Interim{Mic, 2000, "marker"});
  EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Interim{Mic, 2000, "marker"}));
  EXPECT_EQ(a->closes(), 1);
  auto totals = s->close();
  ASSERT_TRUE(totals);
  // Two chunks of 320 samples make 640 / 16000 = 0.04 s. The chunk that a refused counts too,
  // because the session had accepted it from the owner.
  EXPECT_EQ(*totals, (SessionTotals{640.0 / 16000.0, 0}));
}

TEST(Failover, ProviderErrorAndDroppedChannelAreFailovers) {
  // A tier can be lost by reporting an error or by its channel ending without one. Both lead to
  // the next tier and differ only in the reason given.
  const struct {
    bool drop;
    const char* reason;
  } cases[] = {{false, "provider error: quota"}, {true, "session's own event channel closed unexpectedly"}};
  for (const auto& c : cases) {
    auto a = FakeTier::make(Cloud);
    auto b = FakeTier::make(Local);
    auto s = start({a, b});
    if (c.drop) {
      a->drop_channel();
    } else {
      a->emit(event::Error{"quota"});
    }
    // The Error itself is not forwarded; the Tier event is the first thing read.
    EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Tier{Local, c.reason}));
    EXPECT_TRUE(s->close());
  }
}

TEST(Failover, CloudSwitchWithoutEffectSendsNothing) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  {
    // Only a local tier is in use, so turning cloud off must neither close it nor publish an
    // event.
    auto s = start({b});
    s->set_cloud_allowed(false);
    push(*s, 10);  // queued behind the switch: handled after it
    ASSERT_TRUE(eventually([&] { return b->pushes().size() == 1; }));
    b->emit(event::Final{Mic, 1, "marker"});
    EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Final{Mic, 1, "marker"}));
    EXPECT_EQ(b->closes(), 0);
    EXPECT_TRUE(s->close());
  }
  {
    // A new fake, so that its attempt count starts at zero for the check below.
    b = FakeTier::make(Local);
    auto s = start({a, b});
    s->set_cloud_allowed(true);
    push(*s, 10);
    ASSERT_TRUE(eventually([&] { return a->pushes().size() == 1; }));
    a->emit(event::Final{Mic, 2, "marker"});
    EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Final{Mic, 2, "marker"}));
    // Allowing cloud while already on the first cloud tier must not touch the tiers after it.
    EXPECT_EQ(b->attempts(), 0);
    EXPECT_TRUE(s->close());
  }
}

TEST(Failover, CloudOffWithOnlyCloudTiersExhausts) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Cloud);
  auto s = start({a, b});
  s->set_cloud_allowed(false);
  bool disconnected = false;
  auto events = read_until_disconnected(*s->events(), &disconnected);
  EXPECT_TRUE(disconnected);
  // b is a cloud tier as well, so it is skipped without an attempt. The owner reads one final
  // error and then the end of the stream, with no tier event before it.
  EXPECT_EQ(events, (std::vector<TranscriptionEvent>{event::Error{std::string(kTiersExhaustedCloudOff)}}));
  EXPECT_EQ(b->attempts(), 0);
  EXPECT_EQ(a->closes(), 1);
  // The worker has ended: pushes are refused, close still answers the pushed seconds.
  auto v = samples(160);
  EXPECT_EQ(s->push_audio(Mic, v, 0).error(), TranscriptionError::closed());
  EXPECT_EQ(s->configure({}).error(), TranscriptionError::closed());
  auto totals = s->close();
  ASSERT_TRUE(totals);
  // The 160 samples above were refused, so they add nothing to the total.
  EXPECT_EQ(*totals, (SessionTotals{0.0, 0}));
}

TEST(Failover, CloseAfterExhaustionAnswersPushedSeconds) {
  auto a = FakeTier::make(Cloud);
  a->push_error = TranscriptionError::connection("gone");
  auto s = start({a});
  // The first push can exhaust the only tier before the second is queued; the second is then
  // refused and counts for nothing. Whatever was accepted must be answered at close.
  auto v = samples(8000);
  ASSERT_TRUE(s->push_audio(Mic, v, 0));
  const bool second = s->push_audio(Mic, v, 500'000).has_value();
  bool disconnected = false;
  auto events = read_until_disconnected(*s->events(), &disconnected);
  EXPECT_TRUE(disconnected);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Error>(events[0]).message, kTiersExhausted);
  auto totals = s->close();
  ASSERT_TRUE(totals);
  // Each accepted push of 8000 samples is 0.5 s, so the total is 1.0 when both were accepted and
  // 0.5 when only the first was.
  EXPECT_EQ(*totals, (SessionTotals{second ? 1.0 : 0.5, 0}));
}

TEST(Failover, ConfigureReachesALaterTier) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  a->configure_error = TranscriptionError::protocol("ignored");  // no failover for this
  auto s = start({a, b});
  ASSERT_TRUE(s->configure({KeyTerm{"term", 1.0f}}));
  // The new terms must have reached a before it is made to fail; otherwise this would not show
  // that a refused configure leaves the session on its tier.
  ASSERT_TRUE(eventually([&] { return a->configures().size() == 1; }));
  a->script([](FakeTier& t) { t.push_error = TranscriptionError::connection("x"); });
  push(*s, 0);
  ASSERT_TRUE(next_event(*s->events()));
  ASSERT_EQ(b->starts().size(), 1u);
  // configure() replaces the key terms in the settings kept for later tiers, while the languages
  // given at start stay as they were.
  EXPECT_EQ(b->starts()[0].key_terms, (std::vector<KeyTerm>{{"term", 1.0f}}));
  EXPECT_EQ(b->starts()[0].languages, (std::vector<std::string>{"en"}));
  EXPECT_TRUE(s->close());
}

TEST(Failover, CloudBackOnMovesUpFromLocal) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  auto s = start({a, b});
  a->emit(event::Error{"down"});
  ASSERT_EQ(next_event(*s->events()), TranscriptionEvent(event::Tier{Local, "provider error: down"}));
  // Cloud was never turned off here. Allowing it again acts as a request to retry the cloud tier
  // ranked above the current one.
  s->set_cloud_allowed(true);
  EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Tier{Cloud, "cloud transcription is available again"}));
  // One attempt at the first start and one for the return.
  EXPECT_EQ(a->attempts(), 2);
  EXPECT_EQ(b->closes(), 1);
  // Moving up fails quietly when the cloud tier does not start.
  a->emit(event::Error{"down again"});
  ASSERT_EQ(next_event(*s->events()), TranscriptionEvent(event::Tier{Local, "provider error: down again"}));
  a->script([](FakeTier& t) { t.start_error = TranscriptionError::connection("still down"); });
  s->set_cloud_allowed(true);
  // Queued behind the switch, so its arrival at b shows that the attempt to move up is over and
  // that b is still the current tier.
  push(*s, 5);
  ASSERT_TRUE(eventually([&] { return b->pushes().size() == 1; }));
  b->emit(event::Turn{Mic});
  // The turn is the next event, so the failed attempt published no tier change.
  EXPECT_EQ(next_event(*s->events()), TranscriptionEvent(event::Turn{Mic}));
  EXPECT_TRUE(s->close());
}

TEST(Failover, CommandsPerTurnThenOneEventWait) {
  auto clock = std::make_shared<support::ManualClock>();
  auto a = FakeTier::make(Local);
  auto s = start({a}, clock);
  // The worker's first turn found no command and waits for an event.
  ASSERT_TRUE(clock->wait_for_blocked(1));
  for (int i = 0; i < 600; ++i) push(*s, i);
  // Each wait ends only when the clock moves; the fake notes the pushes seen at every poll.
  for (std::size_t polls : {2u, 3u}) {
    clock->advance(50ms);
    ASSERT_TRUE(eventually([&] { return a->pushes_at_poll().size() == polls; }));
    // Waits until the worker is blocked again, so that the next advance ends a wait already under
    // way instead of passing before it begins.
    ASSERT_TRUE(clock->wait_for_blocked(1));
  }
  // A turn takes at most 512 commands before it polls for events. Of the 600 pushes, none had
  // arrived at the first poll, 512 at the second, and the remaining 88 bring the third to 600.
  EXPECT_EQ(a->pushes_at_poll(), (std::vector<std::size_t>{0, 512, 600}));
  // close() waits for the worker, whose wait ends only when the clock moves, so it runs on another
  // thread while this one keeps advancing the time.
  auto closing = std::async(std::launch::async, [&] { return s->close(); });
  while (closing.wait_for(1ms) != std::future_status::ready) clock->advance(50ms);
  auto totals = closing.get();
  ASSERT_TRUE(totals);
  // 600 * 320 / 16000 is 12 seconds; the tolerance allows for floating-point rounding.
  EXPECT_NEAR(totals->audio_seconds, 600 * 320 / 16000.0, 1e-9);
}

TEST(Failover, BankedSecondsSurviveAFailoverToLocal) {
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  a->billed_seconds = 2.5;
  auto s = start({a, b});
  // The session's count follows what the cloud tier reports as billed, and the worker updates it,
  // so it has to be polled.
  ASSERT_TRUE(eventually([&] { return s->audio_seconds() == 2.5; }));
  a->emit(event::Error{"boom"});
  ASSERT_TRUE(next_event(*s->events()));
  a->script([](FakeTier& t) { t.billed_seconds = 9.0; });  // a closed tier's count no longer matters
  b->script([](FakeTier& t) { t.billed_seconds = 4.0; });  // nor a local tier's
  push(*s, 0);
  ASSERT_TRUE(eventually([&] { return b->pushes().size() == 1; }));
  std::this_thread::sleep_for(120ms);  // two more accounting turns
  // Taking a's later count would give 9.0, and adding b's would give 6.5. The 2.5 seconds banked
  // when a was left must stand alone.
  EXPECT_EQ(s->audio_seconds(), 2.5);
  EXPECT_TRUE(s->close());
}

// A cloud tier whose service stays silent is told once its silence has lasted the notice's
// delay, the session staying on it; its answer is told after; a tier that fails over is left
// with nothing more said of it, and the device tier, which waits for no service, says nothing.
TEST(Failover, ASilentServiceIsToldAfterSecondsAndItsAnswerAfterThat) {
  auto clock = std::make_shared<support::ManualClock>();
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  a->awaiting_service = true;
  b->awaiting_service = true;
  auto s = start({a, b}, clock);
  auto events = s->events();
  // Runs the worker's turns (each ends when the clock moves 50 ms) for `span`, one at a time.
  auto run_for = [&](std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 50ms) {
      // Each advance waits for the worker to settle, so one step of 50 ms drives one turn and no
      // time passes unnoticed.
      ASSERT_TRUE(clock->wait_for_settled(1));
      clock->advance(50ms);
    }
    ASSERT_TRUE(clock->wait_for_settled(1));
  };
  // Stops 200 ms short of the delay. The next 400 ms go 200 ms past it, which leaves four turns of
  // margin on either side.
  run_for(kServiceSilentNoticeAfter - 200ms);
  EXPECT_FALSE(events->try_recv().has_value());  // not yet
  run_for(400ms);
  EXPECT_EQ(next_event(*events), TranscriptionEvent(event::Tier{Cloud, std::string(kServiceNotAnswering)}));
  run_for(5s);
  EXPECT_FALSE(events->try_recv().has_value());  // said once

  a->script([](FakeTier& t) { t.awaiting_service = false; });
  run_for(100ms);
  EXPECT_EQ(next_event(*events), TranscriptionEvent(event::Tier{Cloud, std::string(kServiceAnswered)}));

  // An answer arms the notice again, so a second silence is measured from its own beginning and
  // told a second time.
  a->script([](FakeTier& t) { t.awaiting_service = true; });
  run_for(kServiceSilentNoticeAfter + 200ms);
  EXPECT_EQ(next_event(*events), TranscriptionEvent(event::Tier{Cloud, std::string(kServiceNotAnswering)}));
  a->emit(event::Error{"connect failed"});
  run_for(100ms);
  auto moved = next_event(*events);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::get<event::Tier>(*moved).tier, Local);
  // Both fakes still claim to await a service here, so the silence covers the tier that was left
  // as well as the local one in use.
  run_for(kServiceSilentNoticeAfter + 1s);
  EXPECT_FALSE(events->try_recv().has_value());

  auto closing = std::async(std::launch::async, [&] { return s->close(); });
  while (closing.wait_for(1ms) != std::future_status::ready) clock->advance(50ms);
  EXPECT_TRUE(closing.get());
}

TEST(Failover, DiagnosticsLineOnlyWhenOn) {
  for (bool on : {true, false}) {
    support::set_diagnostics_override(on);
    ::testing::internal::CaptureStderr();
    auto a = FakeTier::make(Cloud);
    auto b = FakeTier::make(Local);
    auto s = start({a, b});
    a->emit(event::Error{"boom"});
    ASSERT_TRUE(next_event(*s->events()));
    EXPECT_TRUE(s->close());
    // Read after close, when the worker has ended and can write no more lines.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (on) {
      EXPECT_NE(err.find("[TR-01] provider error: boom\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[TR-01]"), std::string::npos) << err;
    }
  }
  // The override outlasts a test, so it is removed here to keep it from reaching later ones.
  support::set_diagnostics_override(std::nullopt);
}

// A refused vendor's error names the audio source ("Loopback connect failed: ..."), which a user
// would take for the network: the last error says what happened in plain words and the detail
// goes to the diagnostics line.
TEST(Failover, WhenNoTierIsLeftTheUserReadsPlainWordsAndDiagnosticsTheDetail) {
  support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto a = FakeTier::make(Cloud);
  auto s = start({a});
  a->emit(event::Error{"Loopback connect failed: transcription connection error: WS handshake: refused"});
  bool disconnected = false;
  auto events = read_until_disconnected(*s->events(), &disconnected);
  EXPECT_TRUE(s->close());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Cleared before the ASSERT below, which could otherwise return early and leave diagnostics on
  // for later tests.
  support::set_diagnostics_override(std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Error>(events[0]).message, kTiersExhausted);
  // The last error is the one that start_first_available gives for an empty range, since no tier
  // stands after a.
  EXPECT_NE(err.find("[TR-02] all transcription tiers exhausted (provider error: Loopback connect failed: "
                     "transcription connection error: WS handshake: refused); last error: transcription connection "
                     "error: no transcription providers configured\n"),
            std::string::npos)
      << err;
}

TEST(Failover, CloseAndDropJoinTheWorker) {
  const int before = thread_count();
  auto a = FakeTier::make(Cloud);
  auto b = FakeTier::make(Local);
  {
    auto s = start({a, b});
    // One worker thread serves the session however many tiers it has.
    EXPECT_EQ(thread_count(), before + 1);
    // Many of the 2000 pushes may still be queued when the scope ends, and the drop must finish
    // all the same.
    for (int i = 0; i < 2000; ++i) push(*s, i);  // dropped mid-push
  }
  EXPECT_TRUE(testing::thread_count_returns_to(before));
  EXPECT_EQ(a->closes(), 1);
  {
    auto s = start({b});
    push(*s, 0);
    EXPECT_TRUE(s->close());
    // Checked while the session object still exists, so close() itself must have joined the thread
    // and not the destructor.
    EXPECT_TRUE(testing::thread_count_returns_to(before));
  }
  {
    auto s = start({a});
    // A worker that has ended by itself still has to be joined when the session is dropped.
    s->set_cloud_allowed(false);  // exhausted: the worker ends by itself
    bool disconnected = false;
    (void)read_until_disconnected(*s->events(), &disconnected);
    EXPECT_TRUE(disconnected);
  }
  EXPECT_TRUE(testing::thread_count_returns_to(before));
}

TEST(FailoverDeathTest, NoTiersStopTheProgram) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing
  // from a bare fork, which suits a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)FailoverTranscriptionProvider::create({}), "FailoverTranscriptionProvider needs at least one provider");
}

}  // namespace
}  // namespace velmorrith::transcription::failover
