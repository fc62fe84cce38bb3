// Cloud transcription of a live session: the credential hand-over on a driven clock, the vendor
// lines with their metering, the opening of a routed session over fake tiers, and the whole
// road with real slots, the Gemini provider and a loopback peer on an in-process shell.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include "live/cloud_transcription.hpp"
#include "support/eventually.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support_testing/refused_threads.hpp"
#include "velmorrith/transcription/failover.hpp"
#include "velmorrith/transcription_testing/cloud_peer.hpp"
#include "velmorrith/transcription_testing/fake_tier.hpp"

namespace velmorrith::desktop::live {
namespace {

namespace tr = transcription;
namespace cs = transcription::cloud_stream;
using namespace std::chrono_literals;
using tr::testing::FakeTier;

// ---------------------------------------------------------------------------------------------
// Hand-over

struct CountingSlot {
  // The clock stands still until a test advances it, so a wait of ten seconds costs no real time
  // and cannot run out by accident on a slow machine.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // Atomic and shared, because several waiters may ask at the same moment from their own threads
  // and the callback keeps its own reference to the counter.
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);
  // Must stay the last member: its initializer copies both the counter and the clock, and members
  // are initialized in the order they are declared.
  std::shared_ptr<CloudCredentialSlot> slot =
      std::make_shared<CloudCredentialSlot>([r = requests] { ++*r; }, clock);
};

// Leaves the authorization empty, which is the form the Gemini view accepts. The OpenAI view
// refuses the same value because it carries no secret.
CloudCredential gemini_credential(std::string url = "wss://g/1") { return {std::move(url), std::nullopt}; }

using velmorrith::desktop::testing_wait::eventually;

TEST(CredentialSlot, ADepositBeforeTheRequestIsTakenAtOnceAndOnlyTheLatestCounts) {
  CountingSlot s;
  live::provide_credential(*s.slot, gemini_credential("wss://g/first"));
  live::provide_credential(*s.slot, gemini_credential("wss://g/second"));
  auto taken = live::wait_for_credential(*s.slot);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->socket_url, "wss://g/second");
  EXPECT_EQ(*s.requests, 0);  // no event for a credential already there
}

TEST(CredentialSlot, AnAnswerWithoutCredentialFailsOnlyAWaitInProgress) {
  CountingSlot s;
  // Nobody waits: the answer is kept, but a new request clears it before asking.
  live::provide_credential(*s.slot, std::nullopt);
  // The empty answer deposited above must not fail this wait. If it were not cleared, the waiter
  // would return the error at once and never block on the clock.
  auto waiter = std::async(std::launch::async, [&] { return live::wait_for_credential(*s.slot); });
  // Holding the deposit back until the waiter blocks forces the request to happen. A credential
  // deposited earlier would be taken at once and the count below would be 0.
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  EXPECT_EQ(*s.requests, 1);
  live::provide_credential(*s.slot, gemini_credential());
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->socket_url, "wss://g/1");

  // During a wait it fails that wait at once, with no time passing.
  auto second = std::async(std::launch::async, [&] { return live::wait_for_credential(*s.slot); });
  // Here the order decides the outcome: an empty answer given before the wait begins would be
  // cleared by the request, and the waiter would then sleep on a clock that nobody moves.
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  live::provide_credential(*s.slot, std::nullopt);
  // The five seconds are real time and only bound a hang. The slot's clock has not moved, so a
  // timeout cannot be what ended the wait.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), std::unexpected(std::string("no speech-to-text credential is available")));
  // One request for each of the two waits that found no credential. The answers themselves, with
  // or without a credential, add none.
  EXPECT_EQ(*s.requests, 2);
}

TEST(CredentialSlot, ClosingTheSlotEndsAWaitAtOnceAndEveryLaterOne) {
  CountingSlot s;
  auto waiter = std::async(std::launch::async, [&] { return live::wait_for_credential(*s.slot); });
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  // No time passes on the slot's clock: only the close can end the wait.
  live::close_slot(*s.slot);
  ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
  const auto stopped = std::unexpected(std::string("the live session stopped before a speech-to-text credential arrived"));
  EXPECT_EQ(waiter.get(), stopped);
  // A credential that arrives late is not handed to anyone.
  live::provide_credential(*s.slot, gemini_credential());
  // Runs on the test's own thread with the clock standing still, so it must return without
  // blocking. Being closed wins over the credential deposited just above.
  EXPECT_EQ(live::wait_for_credential(*s.slot), stopped);
  // Still the one request of the first wait: a wait on a closed slot fails before it asks for
  // anything.
  EXPECT_EQ(*s.requests, 1);
}

TEST(CredentialSlot, NoDepositFailsTenSecondsAfterTheRequest) {
  CountingSlot s;
  auto waiter = std::async(std::launch::async, [&] { return live::wait_for_credential(*s.slot); });
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  // Stops at 9.999 s, one millisecond short of the limit, to pin the lower side of the boundary.
  s.clock->advance(10s - 1ms);
  // Makes sure the waiter is blocked on the clock after the first advance, so the check below sees
  // a wait that goes on and not a thread that has yet to react.
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Brings the total to exactly 10 s. The deadline itself already counts as expired, so no further
  // tick is needed.
  s.clock->advance(1ms);
  // The verdict is stored before the clock is moved any further, so the extra hour below cannot
  // turn a wait that is too long into a pass.
  const bool ended = waiter.wait_for(5s) == std::future_status::ready;
  if (!ended) s.clock->advance(1h);  // so a wait that runs longer still ends and the test reports
  ASSERT_TRUE(ended);
  EXPECT_EQ(waiter.get(), std::unexpected(std::string("no speech-to-text credential arrived in time")));
}

TEST(CredentialSlot, OneDepositAmongSeveralWaitersIsTakenOnce) {
  CountingSlot s;
  std::vector<std::future<std::expected<CloudCredential, std::string>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return live::wait_for_credential(*s.slot); }));
  }
  // All three must be blocked before the deposit. A waiter that came later could find the
  // credential in place and take it without asking, and the count below would be 2.
  ASSERT_TRUE(s.clock->wait_for_blocked(3));
  EXPECT_EQ(*s.requests, 3);  // each asks for its own
  live::provide_credential(*s.slot, gemini_credential());
  // The blocked count falls from 3 to 2 when the one taker has left. Advancing only then means the
  // ten seconds can expire for the two that got nothing, and not for the taker.
  ASSERT_TRUE(eventually([&] { return s.clock->blocked() == 2; }));
  s.clock->advance(10s);
  int taken = 0;
  int late = 0;
  for (auto& w : waiters) {
    if (w.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "a waiter outlived the ten seconds";
      // Without this the get() below would block for good on a waiter that is still asleep.
      s.clock->advance(1h);
    }
    auto r = w.get();
    if (r) ++taken;
    // Compares the text, so a waiter that failed for some other reason counts in neither sum and
    // the totals of 1 and 2 no longer add up.
    if (!r && r.error() == "no speech-to-text credential arrived in time") ++late;
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(late, 2);
}

// Both views read the same slot, and each judges the form of what it takes: Gemini wants an
// address alone, OpenAI an address with an authorization. Each deposit comes before its fetch, so
// these fetches return without waiting, except for the last one.
TEST(CredentialSlot, VendorViewsCheckTheCredentialsForm) {
  CountingSlot s;
  SlotGeminiCredentials gemini(s.slot);
  SlotOpenAiCredentials openai(s.slot);
  live::provide_credential(*s.slot, CloudCredential{"wss://g/x", "Bearer k"});
  EXPECT_EQ(gemini.fetch(), std::unexpected(std::string("refused a speech-to-text credential meant for another vendor")));
  live::provide_credential(*s.slot, gemini_credential("wss://g/y"));
  EXPECT_EQ(gemini.fetch(), std::string("wss://g/y"));
  live::provide_credential(*s.slot, gemini_credential("wss://o/x"));
  EXPECT_EQ(openai.fetch(), std::unexpected(std::string("the speech-to-text credential carries no secret")));
  live::provide_credential(*s.slot, CloudCredential{"wss://o/y", "Bearer k"});
  auto both = openai.fetch();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->socket_url, "wss://o/y");
  EXPECT_EQ(both->authorization, "Bearer k");
  // The slot's own errors pass unchanged.
  auto waiting = std::async(std::launch::async, [&] { return gemini.fetch(); });
  // The last fetch finds an empty slot and has to wait. The empty answer may be given only once it
  // does, since an earlier one would be cleared by the request.
  ASSERT_TRUE(s.clock->wait_for_blocked(1));
  live::provide_credential(*s.slot, std::nullopt);
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("no speech-to-text credential is available")));
}

TEST(CredentialSlot, TheRequestEventCarriesOnlyTheVendorName) {
  EXPECT_EQ(cloud_token_request_payload("gemini"), R"({"provider":"gemini"})");
  EXPECT_EQ(cloud_token_request_payload("openai"), R"({"provider":"openai"})");
  platform::shell::TestShell shell(platform::shell::Builder{}, platform::shell::Context{});
  auto clock = std::make_shared<support::ManualClock>();
  auto slot = CloudCredentialSlot::create(shell.handle(), "openai", clock);
  auto waiter = std::async(std::launch::async, [&] { return live::wait_for_credential(*slot); });
  // Depositing after the event proves that the waiter had to ask. A credential already in the slot
  // would be taken silently, and no event would be recorded.
  ASSERT_TRUE(shell.wait_event(std::string(kCloudTokenRequestEvent)));
  live::provide_credential(*slot, CloudCredential{"wss://o", "Bearer z"});
  EXPECT_TRUE(waiter.get().has_value());
  const auto events = shell.events();
  // Exactly one event: neither the deposit nor the taking of the credential emits another.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "transcript-cloud-token-request-event");
  EXPECT_EQ(events[0].payload, R"({"provider":"openai"})");
}

TEST(CloudVendorLine, OnlyTheExactVendorNamesMakeALine) {
  CountingSlot s;
  for (const char* name : {"gemini", "openai"}) {
    auto line = CloudVendor::parse(name, s.slot);
    ASSERT_TRUE(line.has_value()) << name;
    EXPECT_EQ(line->name, name);
    EXPECT_EQ(line->slot, s.slot);
    auto usage = line->usage->lock();
    ASSERT_TRUE(usage.has_value());
    // The first star opens the result of lock(), the second reaches the number behind the guard. A
    // new line starts with nothing booked.
    EXPECT_EQ(**usage, 0.0);
  }
  // Read after the accepted lines have gone out of scope, so their references are not part of the
  // baseline.
  const long before = s.slot.use_count();
  // Near misses in case, surrounding spaces, a trailing newline and the empty string: the match
  // neither trims nor folds case.
  for (const char* name : {"Gemini", "OPENAI", " gemini", "openai ", "", "gemini\n", "azure"}) {
    EXPECT_FALSE(CloudVendor::parse(name, s.slot).has_value()) << name;
  }
  EXPECT_EQ(s.slot.use_count(), before);  // the refused lines released their reference
}

// ---------------------------------------------------------------------------------------------
// Metering

// A session whose billed seconds the test sets; close() notes the usage total it saw.
class ScriptedSeconds final : public tr::TranscriptionSession {
 public:
  // The values are shared because the session itself is moved into its wrapper. The test keeps its
  // own handles to change the seconds and to read what close() saw.
  ScriptedSeconds(std::shared_ptr<double> seconds, std::shared_ptr<CloudUsageTotal> usage,
                  std::shared_ptr<double> usage_at_close)
      : seconds_(std::move(seconds)), usage_(std::move(usage)), usage_at_close_(std::move(usage_at_close)) {}
  tr::Status push_audio(AudioSource, std::span<const float>, std::int64_t) override { return {}; }
  tr::Status configure(std::vector<tr::KeyTerm>) override { return {}; }
  // Null is enough here, because the metering tests never read events from this session.
  tr::SharedEvents events() override { return nullptr; }
  tr::Result<tr::SessionTotals> close() override {
    *usage_at_close_ = **usage_->lock();
    return tr::SessionTotals{*seconds_, 0};
  }
  double audio_seconds() override { return *seconds_; }

 private:
  std::shared_ptr<double> seconds_;
  std::shared_ptr<CloudUsageTotal> usage_;
  std::shared_ptr<double> usage_at_close_;
};

// The guard is a temporary that lives to the end of the return expression, so the number is copied
// out while it is still held.
double total(CloudUsageTotal& usage) { return **usage.lock(); }

TEST(Metering, OnlyGrowthIsBookedAndCloseMetersFirst) {
  auto usage = std::make_shared<CloudUsageTotal>("usage", 0.0);
  auto seconds = std::make_shared<double>(0.0);
  // Starts at a value that metering cannot produce, so an inner close that never ran would show up
  // in the check below.
  auto at_close = std::make_shared<double>(-1.0);
  // The same total goes in twice: the wrapper books into it, and the inner session reads it when
  // it is closed. That is how the order of the two becomes visible.
  live::MeteredCloudSession session(std::make_unique<ScriptedSeconds>(seconds, usage, at_close), usage);
  // Growth is measured against the highest value seen. 2.0 books 2.0, the drop to 1.5 books
  // nothing, and 3.0 books 1.0, giving 3.0. Measuring from the previous value would book 1.5 at
  // the last step and end at 3.5.
  for (double v : {2.0, 1.5, 3.0}) {
    *seconds = v;
    EXPECT_EQ(session.audio_seconds(), v);  // the inner value, not the total
  }
  EXPECT_DOUBLE_EQ(total(*usage), 3.0);
  *seconds = 4.25;
  // Nobody has asked for audio_seconds() since the value rose to 4.25, so close() has to book the
  // missing 1.25 itself. Otherwise the last stretch of a session would go uncounted.
  ASSERT_TRUE(session.close().has_value());
  EXPECT_DOUBLE_EQ(*at_close, 4.25);  // metered before the inner close
  EXPECT_DOUBLE_EQ(total(*usage), 4.25);
}

TEST(Metering, TheProviderWrapsEverySessionAndPassesErrors) {
  auto usage = std::make_shared<CloudUsageTotal>("usage", 1.0);
  auto fake = FakeTier::make(tr::TierKind::Cloud);
  live::MeteredCloudProvider provider(fake, usage);
  EXPECT_EQ(provider.tier(), tr::TierKind::Cloud);
  auto session = provider.start(tr::SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_TRUE(session.has_value());
  // The cast shows that the caller holds the wrapper and not the bare session of the fake, which
  // would run without being metered.
  EXPECT_NE(dynamic_cast<live::MeteredCloudSession*>(session->get()), nullptr);
  ASSERT_TRUE((*session)->close().has_value());
  fake->script([](FakeTier& t) { t.start_error = tr::TranscriptionError::connection("down"); });
  auto failed = provider.start(tr::SessionSettings{{AudioSource::Mic}, {}, {}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), tr::TranscriptionError::connection("down"));
}

// The suffix DeathTest makes GoogleTest run this suite ahead of the others, before their threads
// exist, since a death test has to start a child process.
TEST(CloudVendorLineDeathTest, AnUnknownLineStopsTheProgram) {
  CountingSlot s;
  // Filled in field by field to get round parse(), which would refuse the name and so never let
  // provider() meet it.
  CloudVendor line{"azure", s.slot, std::make_shared<CloudUsageTotal>("usage", 0.0), nullptr};
  EXPECT_DEATH((void)line.provider(), "checked when the line was made");
}

TEST(CloudVendorLine, EachKnownLineGivesAMeteredCloudTier) {
  CountingSlot s;
  for (const char* name : {"gemini", "openai"}) {
    // Only builds the provider. No session is started, so the line needs no network options and
    // the slot is never asked.
    auto provider = CloudVendor::parse(name, s.slot)->provider();
    EXPECT_EQ(provider->tier(), tr::TierKind::Cloud);
    EXPECT_NE(dynamic_cast<live::MeteredCloudProvider*>(provider.get()), nullptr);
  }
  const auto table = live::cloud_vendor_table();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, "gemini");
  EXPECT_EQ(table[1].name, "openai");
}

// ---------------------------------------------------------------------------------------------
// Opening over fake tiers

TEST(OpenTranscription, SplitsTheCapturedSourcesBetweenCloudAndDevice) {
  using S = std::vector<AudioSource>;
  const auto M = AudioSource::Mic;
  const auto L = AudioSource::Loopback;
  // The first half of the pair is for the cloud and the second for the device, whatever order the
  // sources were captured in.
  EXPECT_EQ(live::partition_chars(S{M, L}, S{L}), (std::pair<S, S>{{L}, {M}}));
  // Order and duplicates survive the split: both microphone entries stay in the cloud half.
  EXPECT_EQ(live::partition_chars(S{M, L, M}, S{M}), (std::pair<S, S>{{M, M}, {L}}));
  // A source that the plan sends to the cloud but nobody captures is not made up.
  EXPECT_EQ(live::partition_chars(S{}, S{M}), (std::pair<S, S>{}));

  struct Case {
    S sources, cloud;
    S cloud_started;  // the sources the failover's first tier was started with (empty: not built)
    S local_started;  // the sources the device was started with directly
  };
  // In turn: both routes in use, everything in the cloud so the device is never started, and a
  // cloud source that is not captured so the cloud tier is never started.
  for (const auto& c : std::vector<Case>{{{M, L}, {L}, {L}, {M}}, {{M}, {M}, {M}, {}}, {{M}, {L}, {}, {M}}}) {
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    auto local = FakeTier::make(tr::TierKind::Local);
    // The vendor lines stay empty because open_with_tiers is handed its tiers directly. The
    // language keeps the device from standing behind the cloud, so each device start counted below
    // belongs to a directly routed source.
    CloudPlan plan{c.cloud, {"k1", "k2"}, {}, {"en"}, {}};
    auto session = live::open_with_tiers(plan, {cloud}, local, c.sources);
    ASSERT_TRUE(session.has_value()) << session.error();
    const auto cloud_starts = cloud->starts();
    const auto local_starts = local->starts();
    ASSERT_EQ(cloud_starts.size(), c.cloud_started.empty() ? 0u : 1u);
    if (!c.cloud_started.empty()) {
      // The plan holds bare terms, and each reaches the tier with a weight of 1.0. The languages
      // are passed on as they are.
      EXPECT_EQ(cloud_starts[0], (tr::SessionSettings{c.cloud_started, {{"k1", 1.0f}, {"k2", 1.0f}}, {"en"}}));
    }
    ASSERT_EQ(local_starts.size(), c.local_started.empty() ? 0u : 1u);
    if (!c.local_started.empty()) {
      EXPECT_EQ(local_starts[0].sources, c.local_started);
    }
    // Audio reaches the route of its source.
    for (AudioSource src : c.sources) ASSERT_TRUE((*session)->push_audio(src, std::vector<float>(160, 0.0f), 1).has_value());
    ASSERT_TRUE((*session)->close().has_value());
    std::size_t to_local = local->pushes().size();
    // Each source was pushed once, so the device must have received one push for each of its own
    // sources: 1, 0 and 1 in the three cases.
    EXPECT_EQ(to_local, c.local_started.size());
  }
}

TEST(OpenTranscription, TheDeviceStandsBehindTheCloudOnlyWithoutLanguages) {
  const auto M = AudioSource::Mic;
  const auto down = tr::TranscriptionError::connection("vendor down");
  {  // languages asked for: no device fallback at start
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    cloud->script([&](FakeTier& t) { t.start_error = down; });
    auto local = FakeTier::make(tr::TierKind::Local);
    CloudPlan plan{{M}, {}, {}, {"de"}, {}};
    auto session = live::open_with_tiers(plan, {cloud}, local, std::vector{M});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "failed to open cloud transcription: transcription connection error: vendor down");
    EXPECT_TRUE(local->starts().empty());
  }
  {  // ... nor while running: the failover's error ends it
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    auto local = FakeTier::make(tr::TierKind::Local);
    CloudPlan plan{{M}, {}, {}, {"de"}, {}};
    auto session = live::open_with_tiers(plan, {cloud}, local, std::vector{M});
    ASSERT_TRUE(session.has_value());
    // The error emitted next needs a running session to receive it, so the start is awaited first.
    ASSERT_TRUE(eventually([&] { return !cloud->starts().empty(); }));
    cloud->emit(tr::event::Error{"Mic read failed: gone"});
    // Collecting stops at the first event that matches, so the last one collected is the error,
    // unless ten seconds passed without one.
    const auto seen = tr::testing::collect_until(*(*session)->events(), tr::testing::is_error, 10s);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::get<tr::event::Error>(seen.back()).message, tr::failover::kTiersExhausted);
    EXPECT_TRUE(local->starts().empty());
    (void)(*session)->close();
  }
  {  // no languages: a vendor that cannot start hands over to the device at once
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    cloud->script([&](FakeTier& t) { t.start_error = down; });
    auto local = FakeTier::make(tr::TierKind::Local);
    CloudPlan plan{{M}, {}, {}, {}, {}};
    auto session = live::open_with_tiers(plan, {cloud}, local, std::vector{M});
    ASSERT_TRUE(session.has_value());
    // This predicate accepts whatever comes first. The test thereby shows that the change of tier
    // is announced before any other event.
    const auto first = tr::testing::collect_until(*(*session)->events(), [](const auto&) { return true; }, 10s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], tr::TranscriptionEvent(
                            tr::event::Tier{tr::TierKind::Local, "the first transcription tier could not start"}));
    (void)(*session)->close();
  }
  {  // ... and a vendor that fails while running hands over with the provider's error
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    auto local = FakeTier::make(tr::TierKind::Local);
    CloudPlan plan{{M}, {}, {}, {}, {}};
    auto session = live::open_with_tiers(plan, {cloud}, local, std::vector{M});
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(eventually([&] { return !cloud->starts().empty(); }));
    cloud->emit(tr::event::Error{"Mic connect failed: nope"});
    const auto seen = tr::testing::collect_until(
        *(*session)->events(), [](const auto& e) { return std::holds_alternative<tr::event::Tier>(e); }, 10s);
    ASSERT_FALSE(seen.empty());
    const auto& tier = std::get<tr::event::Tier>(seen.back());
    EXPECT_EQ(tier.tier, tr::TierKind::Local);
    EXPECT_TRUE(tier.reason.starts_with("provider error: ")) << tier.reason;
    (void)(*session)->close();
  }
}

TEST(OpenTranscription, FailuresOfTheDeviceAndMissingSources) {
  const auto M = AudioSource::Mic;
  const auto L = AudioSource::Loopback;
  auto cloud = FakeTier::make(tr::TierKind::Cloud);
  auto local = FakeTier::make(tr::TierKind::Local);
  // The device fails only at its own start, when the cloud route for the loopback source is
  // already open. That is the case in which something has to be undone.
  local->script([](FakeTier& t) { t.start_error = tr::TranscriptionError::model_load("no model"); });
  CloudPlan plan{{L}, {}, {}, {"en"}, {}};
  auto session = live::open_with_tiers(plan, {cloud}, local, std::vector{M, L});
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().starts_with("failed to open local transcription session: ")) << session.error();
  // The caller receives an error and no session, so nobody else could close the cloud tier.
  // Leaving it open would leak a running session.
  EXPECT_TRUE(eventually([&] { return cloud->closes() == 1; }));  // the cloud route was dropped
  // The device's scripted failure is still set. Getting this message instead shows that the device
  // is not started when there is nothing to transcribe.
  auto none = live::open_with_tiers(plan, {cloud}, local, std::vector<AudioSource>{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no transcription source");
}

// A system at its limit of threads while the session opens: the failover's worker, or the routed
// session's forwarder once the failover runs. The start says which could not start and the
// system's reason, and every tier it had started is closed before it returns.
TEST(OpenTranscription, AThreadTheSystemRefusesFailsTheOpeningAndClosesWhatItStarted) {
  const auto M = AudioSource::Mic;
  const auto L = AudioSource::Loopback;
  const std::string refused = "': Resource temporarily unavailable" + std::string(support::kThreadRefusedRemedy);
  const struct {
    // How many threads may start before the system refuses. With 0 the first one fails, the
    // failover worker; with 1 the worker runs and the forwarder is refused.
    int allowed;
    std::string error;
  } cases[] = {
      {0, "failed to open cloud transcription: could not start the transcription failover worker: could not start "
          "thread 'tr-failover" + refused},
      {1, "failed to open transcription: could not start the transcription event forwarder: could not start thread "
          "'tr-routed" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto cloud = FakeTier::make(tr::TierKind::Cloud);
    auto local = FakeTier::make(tr::TierKind::Local);
    CloudPlan plan{{L}, {}, {}, {"en"}, {}};
    // Declared outside the block below so the result outlives the thread limit. The empty error is
    // only a placeholder until the opening assigns the real outcome.
    std::expected<tr::SessionPtr, std::string> session = std::unexpected(std::string());
    {
      // The limit covers the opening alone and ends with this block, so the checks that follow run
      // without it.
      refused_threads::RefusedThreads limit(c.allowed);
      session = live::open_with_tiers(plan, {cloud}, local, std::vector{M, L});
    }
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.error);
    // Holds in both cases, even when no thread at all may start: the cloud tier is started before
    // the worker that would serve it.
    EXPECT_EQ(cloud->starts().size(), 1u);
    // Checked without polling, because the close must have happened by the time the opening
    // returns.
    EXPECT_EQ(cloud->closes(), 1) << "the cloud tier that started was left open";
    // Compared with the starts and not with a fixed number, so it holds whether or not the opening
    // had reached the device before it failed.
    EXPECT_EQ(local->closes(), static_cast<int>(local->starts().size())) << "the device's route was left open";
  }
}

// ---------------------------------------------------------------------------------------------
// The whole road

int thread_count() {
  // Linux lists one directory entry for each thread of the process here. Names beginning with a
  // dot are the directory's own entries and are skipped. The result is 0 if the directory cannot
  // be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

const std::string kMarker = "MARKER-e2e-7d41";
// The marker sits in the query of the address, where the real token travels, so finding it in any
// output would mean that the address leaked.
const std::string kUrl = "wss://" + std::string(cs::kGeminiHost) + "/ws/live?access_token=" + kMarker;

// Call start_peer() before gemini_plan(): the plan copies network_, which is null until the peer
// is listening and its port is known.
class CloudRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORRITH_DIAGNOSTICS", "1", 1);
    // Taken before the peer exists but after the shell was built as a member, so the shell's
    // threads belong to the baseline and the peer's do not.
    threads_before_ = thread_count();
  }
  void TearDown() override { ::unsetenv("VELMORRITH_DIAGNOSTICS"); }
  void start_peer(egress_testing::WsScript script) {
    // The peer presents a valid certificate for the vendor's host name, so the provider can use
    // its ordinary address while the connection ends on the loopback.
    peer_ = tr::testing::start_peer(std::move(script), tr::testing::PeerCert::valid, std::string(cs::kGeminiHost));
    live::CloudNetworkOptions options;
    options.network = tr::testing::network_to(peer_->port());
    network_ = std::make_shared<const live::CloudNetworkOptions>(std::move(options));
  }
  CloudPlan gemini_plan(std::shared_ptr<CloudCredentialSlot> slot) {
    // parse() accepts this exact name, so the dereference has a value. The languages stay empty,
    // which puts the device behind the cloud; a test that wants none sets them afterwards.
    return CloudPlan{{AudioSource::Mic}, {"alpha"}, {*CloudVendor::parse("gemini", std::move(slot), network_)}, {}, {}};
  }

  platform::shell::TestShell shell_{platform::shell::Builder{}, platform::shell::Context{}};
  std::unique_ptr<tr::testing::WsPeer> peer_;
  // The vendor lines reach the peer through these (start_peer makes them).
  std::shared_ptr<const live::CloudNetworkOptions> network_;
  int threads_before_ = 0;
};

TEST_F(CloudRoad, TheRequestIsAnsweredAndTranscriptsComeBackThroughFailoverAndRouting) {
  tr::testing::EgressRecorder egress;
  ::testing::internal::CaptureStderr();
  // Waits for one message from the client before it answers, then sends an interim text, the final
  // text and the end of the turn. Closing with 1011, the WebSocket code for an internal server
  // error, makes the cloud tier fail while it is running.
  start_peer([](tr::testing::WsPeerConnection& c) {
    if (!c.open()) return;
    c.read();
    c.send_text(R"({"serverContent":{"interimInputTranscription":{"text":"hel"}}})");
    c.send_text(R"({"serverContent":{"inputTranscription":{"text":"hello"}}})");
    c.send_text(R"({"serverContent":{"turnComplete":true}})");
    c.send_close(1011, "internal");
    c.drain();
  });
  auto slot = CloudCredentialSlot::create(shell_.handle(), "gemini");
  auto local = FakeTier::make(tr::TierKind::Local);
  const auto plan = gemini_plan(slot);
  // Returns although no credential has been deposited yet. The request goes out and is answered
  // only afterwards, so opening must not wait for the answer.
  auto session = live::open_transcription(plan, local, std::vector{AudioSource::Mic, AudioSource::Loopback});
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(shell_.wait_event(std::string(kCloudTokenRequestEvent)));
  live::provide_credential(*slot, CloudCredential{kUrl, std::nullopt});
  const auto seen = tr::testing::collect_until(
      *(*session)->events(), [](const auto& e) { return std::holds_alternative<tr::event::Tier>(e); }, 20s);
  // Interim, final, turn and the change of tier make four. The check also protects the indexing
  // below.
  ASSERT_GE(seen.size(), 4u) << tr::testing::error_text(seen);
  EXPECT_EQ(std::get<tr::event::Interim>(seen[0]).text, "hel");
  EXPECT_EQ(std::get<tr::event::Final>(seen[1]).text, "hello");
  EXPECT_EQ(seen[2], tr::TranscriptionEvent(tr::event::Turn{AudioSource::Mic}));
  const auto& tier = std::get<tr::event::Tier>(seen.back());
  EXPECT_EQ(tier.tier, tr::TierKind::Local);
  EXPECT_TRUE(tier.reason.starts_with("provider error: Mic read failed: ")) << tier.reason;
  // The loopback source went to the device directly; the device took the microphone over.
  EXPECT_TRUE(eventually([&] { return local->starts().size() == 2; }));
  EXPECT_EQ(local->starts()[0].sources, std::vector{AudioSource::Loopback});
  EXPECT_EQ(local->starts()[1].sources, std::vector{AudioSource::Mic});
  ASSERT_TRUE((*session)->close().has_value());
  // Read after close(), so that whatever the shutdown writes is searched for the marker too.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();

  // The address's secret appears nowhere: events, emitted payloads, egress rows, diagnostics.
  for (const auto& e : seen) {
    std::visit([&](const auto& v) {
      // The branch is compiled only for event types that have the member, so one visitor covers
      // them all and a new type with such a field is checked without a change here.
      if constexpr (requires { v.text; }) {
        EXPECT_EQ(v.text.find(kMarker), std::string::npos);
      }
      if constexpr (requires { v.message; }) {
        EXPECT_EQ(v.message.find(kMarker), std::string::npos);
      }
      if constexpr (requires { v.reason; }) {
        EXPECT_EQ(v.reason.find(kMarker), std::string::npos);
      }
    }, e);
  }
  for (const auto& e : shell_.events()) EXPECT_EQ(e.payload.find(kMarker), std::string::npos);
  for (const auto& row : egress.events()) {
    EXPECT_EQ(row.purpose.find(kMarker), std::string::npos);
    EXPECT_EQ(row.destination.find(kMarker), std::string::npos);
  }
  EXPECT_EQ(diagnostics.find(kMarker), std::string::npos);
  // The counter-check for all the searches above: they would also pass if the address had never
  // been used.
  EXPECT_TRUE(peer_->records().at(0).request.target.find(kMarker) != std::string::npos);  // it did travel
}

TEST_F(CloudRoad, AnAnswerWithoutCredentialMovesTheSessionToTheDevice) {
  start_peer([](tr::testing::WsPeerConnection& c) { c.drain(); });
  auto slot = CloudCredentialSlot::create(shell_.handle(), "gemini");
  auto local = FakeTier::make(tr::TierKind::Local);
  const auto plan = gemini_plan(slot);
  auto session = live::open_transcription(plan, local, std::vector{AudioSource::Mic});
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(shell_.wait_event(std::string(kCloudTokenRequestEvent)));
  live::provide_credential(*slot, std::nullopt);
  const auto seen = tr::testing::collect_until(
      *(*session)->events(), [](const auto& e) { return std::holds_alternative<tr::event::Tier>(e); }, 20s);
  ASSERT_FALSE(seen.empty());
  // Each layer adds its own prefix to the slot's message: the connection error, then the failed
  // connect of the microphone, then the failover's provider error. The whole text is compared, so
  // a change in any layer shows here.
  EXPECT_EQ(seen.back(), tr::TranscriptionEvent(tr::event::Tier{
                             tr::TierKind::Local,
                             "provider error: Mic connect failed: transcription connection error: no speech-to-text "
                             "credential is available"}));
  // The credential is fetched before the connection is made, so without one the peer is never
  // contacted.
  EXPECT_EQ(peer_->connection_count(), 0u);
  ASSERT_TRUE((*session)->close().has_value());
}

TEST_F(CloudRoad, CloseJoinsAWorkerStillWaitingOnItsSlot) {
  start_peer([](tr::testing::WsPeerConnection& c) { c.drain(); });
  auto clock = std::make_shared<support::ManualClock>();
  auto slot = CloudCredentialSlot::create(shell_.handle(), "gemini", clock);
  auto local = FakeTier::make(tr::TierKind::Local);
  CloudPlan plan = gemini_plan(slot);
  plan.languages = {"de"};  // no device behind it: the cloud worker is the only one
  {
    auto session = live::open_transcription(plan, local, std::vector{AudioSource::Mic});
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(clock->wait_for_blocked(1));  // the worker waits for its credential
    auto closing = std::async(std::launch::async, [&] { return (*session)->close(); });
    // The 200 ms are real time, while the slot's clock stands still. Nothing here closes the slot,
    // so close() has to wait for the worker to leave its wait.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);  // the connect attempt is still running
    // Lets the credential wait expire, which ends the connect attempt and allows the worker to be
    // joined.
    clock->advance(10s);
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closing.get().has_value());
  }
  // The peer was started after the baseline was taken, so its threads must be gone before the
  // count is compared.
  peer_.reset();
  // Polled, because a thread that has just ended may stay listed for a moment. Fewer threads than
  // before is fine; only extra ones mean that a worker was left behind.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before_; }, 5s))
      << thread_count() << " threads, " << threads_before_ << " before";
}

}  // namespace
}  // namespace velmorrith::desktop::live
