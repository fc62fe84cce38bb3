// A system at its limit of threads while a session starts: each start that needs a thread the
// system refuses fails with the system's reason in plain words, and what it had already started
// (workers of other sources, the tier under the failover, the routes) is closed and joined
// before it returns. The process goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"
#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription/routed.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace velmorrith::transcription {
namespace {

using namespace std::chrono_literals;
using cloud_stream::CloudStreamSession;
using cloud_stream::WorkerInputs;
using refused_threads::RefusedThreads;
using testing::FakeTier;

constexpr auto Mic = AudioSource::Mic;
constexpr auto Loopback = AudioSource::Loopback;

// What spawn_named says of a thread the system refuses for want of room.
std::string refused(const std::string& thread) {
  return "could not start thread '" + thread + "': Resource temporarily unavailable" +
         std::string(support::kThreadRefusedRemedy);
}

// The cloud workers of a case: each serves until its session's stop, as a worker waiting for
// its service does.
struct Workers {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  cloud_stream::WorkerBody body() {
    return [this](WorkerInputs in) {
      started.fetch_add(1);
      while (!in.stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ended.fetch_add(1);
    };
  }
};

// A cloud tier whose sessions run those workers.
class CloudTier final : public TranscriptionProvider {
 public:
  explicit CloudTier(Workers& workers) : workers_(workers) {}
  Result<SessionPtr> start(SessionSettings settings) override {
    auto session = CloudStreamSession::start(settings.sources, workers_.body());
    if (!session) return std::unexpected(session.error());
    return std::move(*session);
  }
  [[nodiscard]] TierKind tier() const override { return TierKind::Cloud; }

 private:
  Workers& workers_;
};

struct Case {
  const char* name;
  int allowed;  // threads the start may still have
  std::function<Result<SessionPtr>(Workers&, FakeTier&)> start;
  std::string error;
  int workers_started;  // every one of them ended before the start returned
  int fake_closes;      // the scripted route's session closed by the failed start
};

TEST(RefusedThreads, AStartTheSystemRefusesAThreadFailsWithItsReasonAndLeavesNothingRunning) {
  const std::vector<Case> cases{
      {"the first worker of a cloud session", 0,
       [](Workers& w, FakeTier&) -> Result<SessionPtr> {
         auto s = CloudStreamSession::start({Mic, Loopback}, w.body());
         if (!s) return std::unexpected(s.error());
         return std::move(*s);
       },
       "could not start the cloud speech worker for Mic: " + refused("cloud-mic"), 0, 0},
      {"the second source's worker, once the first runs", 1,
       [](Workers& w, FakeTier&) -> Result<SessionPtr> {
         auto s = CloudStreamSession::start({Mic, Loopback}, w.body());
         if (!s) return std::unexpected(s.error());
         return std::move(*s);
       },
       "could not start the cloud speech worker for Loopback: " + refused("cloud-loopback"), 1, 0},
      {"the failover worker over a cloud tier that started", 1,
       [](Workers& w, FakeTier&) -> Result<SessionPtr> {
         auto provider = failover::FailoverTranscriptionProvider::create({std::make_shared<CloudTier>(w)});
         return provider->start(SessionSettings{{Mic}, {}, {}});
       },
       "could not start the transcription failover worker: " + refused("tr-failover"), 1, 0},
      {"the routed forwarder over a cloud route and a device route", 1,
       [](Workers& w, FakeTier& fake) -> Result<SessionPtr> {
         std::vector<routed::Route> routes;
         auto cloud = CloudTier(w).start(SessionSettings{{Mic}, {}, {}});
         if (!cloud) return std::unexpected(cloud.error());
         routes.push_back(routed::Route{{Mic}, std::move(*cloud)});
         routes.push_back(routed::Route{{Loopback}, std::move(*fake.start({}))});
         auto s = routed::RoutedSession::start(std::move(routes));
         if (!s) return std::unexpected(s.error());
         return std::move(*s);
       },
       "could not start the transcription event forwarder: " + refused("tr-routed"), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workers workers;
    auto fake = FakeTier::make(TierKind::Local);
    Result<SessionPtr> started = std::unexpected(TranscriptionError::closed());
    {
      RefusedThreads limit(c.allowed);
      started = c.start(workers, *fake);
    }
    ASSERT_FALSE(started) << "the start succeeded";
    EXPECT_EQ(started.error().kind(), TranscriptionError::Kind::Refused);
    EXPECT_EQ(started.error().display(), c.error);
    EXPECT_EQ(workers.started.load(), c.workers_started);
    EXPECT_EQ(workers.ended.load(), c.workers_started) << "a worker still runs after the failed start";
    EXPECT_EQ(fake->closes(), c.fake_closes);
  }
  // With room again the same starts succeed.
  Workers workers;
  auto again = CloudStreamSession::start({Mic, Loopback}, workers.body());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->close());
  EXPECT_EQ(workers.ended.load(), 2);
}

}  // namespace
}  // namespace velmorrith::transcription
