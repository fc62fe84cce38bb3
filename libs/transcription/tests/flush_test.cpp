// The last utterance of a tier that is being left (by failover or by close) reaches the owner
// exactly once, through every combination of failover and routed sessions; and every thread
// these sessions start is joined by close and by drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription/routed.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace velmorrith::transcription {
namespace {

using testing::FakeTier;
using testing::read_until_disconnected;
using testing::thread_count;
using testing::thread_count_returns_to;

constexpr auto Mic = AudioSource::Mic;
// The tests compare whole events with this one, so a change to its source, time or text on the way
// also fails them.
const TranscriptionEvent kLast = event::Final{Mic, 900, "the last words."};

SessionPtr failover_over(std::vector<ProviderPtr> tiers) {
  auto s = failover::FailoverTranscriptionProvider::create(std::move(tiers))->start({{Mic}, {}, {}});
  EXPECT_TRUE(s);
  return std::move(*s);
}

// One route sends the microphone to `inner`, and the routed session takes over its ownership.
SessionPtr routed_over(SessionPtr inner) {
  std::vector<routed::Route> routes;
  routes.push_back(routed::Route{{Mic}, std::move(inner)});
  auto session = routed::RoutedSession::start(std::move(routes));
  EXPECT_TRUE(session);
  return std::move(*session);
}

std::size_t count_of(const std::vector<TranscriptionEvent>& events, const TranscriptionEvent& ev) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), ev));
}

// A way of building a session from a list of tiers. The tests run over each shape and put `name`
// in the failure trace.
struct Shape {
  const char* name;
  std::function<SessionPtr(std::vector<ProviderPtr>)> make;
};

// The plain routed shape starts the first tier directly and ignores the others, so it cannot fail
// over. The other two pass the whole list to a failover session.
const Shape kShapes[] = {
    {"failover", [](std::vector<ProviderPtr> tiers) { return failover_over(std::move(tiers)); }},
    {"routed", [](std::vector<ProviderPtr> tiers) { return routed_over(std::move(*tiers[0]->start({{Mic}, {}, {}}))); }},
    {"routed over failover", [](std::vector<ProviderPtr> tiers) { return routed_over(failover_over(std::move(tiers))); }},
};

TEST(LastUtterance, FlushedAtCloseReachesTheOwnerOnce) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    auto a = FakeTier::make(TierKind::Cloud);
    // The fake gives this out only when it is closed, so the words appear after the owner has
    // already asked for the end.
    a->flush_on_close = {kLast};
    auto s = shape.make({a});
    auto events = s->events();
    ASSERT_TRUE(s->close());
    bool disconnected = false;
    auto read = read_until_disconnected(*events, &disconnected);
    EXPECT_TRUE(disconnected);
    // Comparing the whole list shows that the words arrive exactly once and that nothing comes
    // with them.
    EXPECT_EQ(read, (std::vector<TranscriptionEvent>{kLast}));
  }
}

TEST(LastUtterance, SentBehindAServerErrorReachesTheOwnerBeforeTheTierChange) {
  for (const auto& shape : kShapes) {
    if (std::string(shape.name) == "routed") continue;  // no failover without a failover session
    SCOPED_TRACE(shape.name);
    auto a = FakeTier::make(TierKind::Cloud);
    auto b = FakeTier::make(TierKind::Local);
    auto s = shape.make({a, b});
    // Both events go in with one call. Sent separately, the session could leave the tier after the
    // error and before the words existed.
    a->emit_all({event::Error{"server went away"}, kLast});
    std::vector<TranscriptionEvent> read;
    while (auto ev = testing::next_event(*s->events())) {
      read.push_back(*ev);
      // Reading stops at the tier change, so anything published after it is left for the count at
      // the end.
      if (std::holds_alternative<event::Tier>(*ev)) break;
    }
    // The error came first but is not forwarded itself. It becomes the reason of the tier event,
    // which must wait until the words behind it have been passed on.
    EXPECT_EQ(read, (std::vector<TranscriptionEvent>{kLast, event::Tier{TierKind::Local, "provider error: server went away"}}));
    ASSERT_TRUE(s->close());
    // Closing the session must not deliver the words of the tier it left a second time.
    EXPECT_EQ(count_of(read_until_disconnected(*s->events()), kLast), 0u);
  }
}

TEST(LastUtterance, AnErrorLeftInAClosedTierIsDropped) {
  auto a = FakeTier::make(TierKind::Cloud);
  // The error stands in front of the words, so the drain at close must step over it and go on
  // reading instead of stopping there.
  a->flush_on_close = {event::Error{"closing"}, kLast};
  auto s = failover_over({a});
  ASSERT_TRUE(s->close());
  EXPECT_EQ(read_until_disconnected(*s->events()), (std::vector<TranscriptionEvent>{kLast}));
}

TEST(SessionThreads, CloseAndDropJoinEveryThread) {
  const int before = thread_count();
  auto v = testing::samples(320);
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    {  // close mid-push
      auto a = FakeTier::make(TierKind::Cloud);
      auto s = shape.make({a});
      // Each push must be accepted even when the worker has fallen behind, so close() meets a
      // queue that may still be full of audio.
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s->push_audio(Mic, v, i));
      ASSERT_TRUE(s->close());
      EXPECT_TRUE(thread_count_returns_to(before));
    }
    {  // dropped mid-push
      auto a = FakeTier::make(TierKind::Cloud);
      auto s = shape.make({a});
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s->push_audio(Mic, v, i));
      // Destroys the session without close(). The destructor has to close the tier, as the count
      // of one below shows, and join the threads.
      s.reset();
      EXPECT_TRUE(thread_count_returns_to(before));
      EXPECT_EQ(a->closes(), 1);
    }
    {  // after exhaustion
      auto a = FakeTier::make(TierKind::Cloud);
      a->push_error = TranscriptionError::connection("gone");
      auto s = shape.make({a});
      (void)s->push_audio(Mic, v, 0);
      // In the shapes with failover, the failed push or this switch leaves no tier, whichever is
      // handled first, so the worker may be gone before close() is called.
      s->set_cloud_allowed(false);
      (void)testing::next_event(*s->events(), std::chrono::milliseconds(200));
      // close() must still succeed when the session has already run out of tiers.
      ASSERT_TRUE(s->close());
      EXPECT_TRUE(thread_count_returns_to(before));
    }
  }
}

}  // namespace
}  // namespace velmorrith::transcription
