// Memory elasticity and the resource samples: the evaluator's level sequences over scripted
// readings at 2-second passes, the memory classes, the RSS baseline, the three payloads as
// written, real /proc readings, and the sampler threads through the running setup (their
// events on a manual clock, and all three joined when the program ends).
#include <dirent.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/memory_elasticity.hpp"
#include "app/setup.hpp"
#include "base/states.hpp"
#include "retrieval/retrieval.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "wire/wire_device.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::app;
using namespace velmorrith::desktop::app;
using namespace std::chrono_literals;
namespace shell = platform::shell;

constexpr std::uint64_t MiB = kMiB;
constexpr std::uint64_t GiB = kGiB;

// An evaluator over scripted readings, one pass every 2 s, recording what it touches.
struct Script {
  support::ManualClock clock;
  Evaluator evaluator{clock.monotonic_now()};
  std::vector<wire::ElasticityChange> events;
  std::vector<bool> shed_calls;
  int unloads = 0;
  Effects effects{[this](bool s) { shed_calls.push_back(s); }, [this] { ++unloads; },
                  [this](const wire::ElasticityChange& c) { events.push_back(c); }};

  std::uint8_t pass(std::uint64_t available, bool active = true) {
    clock.advance(2s);
    return evaluator.pass(clock.monotonic_now(), active, [&] { return available; }, effects);
  }
  void hold(std::uint64_t available, int passes) {
    for (int i = 0; i < passes; ++i) pass(available);
  }
};

TEST(Evaluator, SteadyPlentyStaysSilentAtZero) {
  Script s;
  s.hold(3 * GiB, 100);
  EXPECT_EQ(s.evaluator.level(), 0);
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(s.shed_calls.empty());
}

TEST(Evaluator, SteadyFallRisesThroughTheBandsAndShedsOnce) {
  Script s;
  s.hold(2 * GiB, 5);
  for (std::uint64_t a = 2 * GiB; a >= 900 * MiB; a -= 20 * MiB) s.pass(a);
  s.hold(900 * MiB, 20);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].level, 1);
  EXPECT_EQ(s.events[0].previous_level, 0);
  EXPECT_FALSE(s.events[0].reranker_shed);
  EXPECT_EQ(s.events[1].level, 2);
  EXPECT_EQ(s.events[1].previous_level, 1);
  EXPECT_TRUE(s.events[1].reranker_shed);
  // Level 1 came while the projection fell below 1.5 GiB with the reading still above it;
  // level 2 once the reading itself was below 1.5 GiB.
  EXPECT_GE(s.events[0].available_bytes, 1536 * MiB);
  EXPECT_LT(s.events[1].available_bytes, 1536 * MiB);
  EXPECT_EQ(s.unloads, 1);
  EXPECT_EQ(s.shed_calls, std::vector<bool>{true});
}

TEST(Evaluator, AFastFallIsCappedOneBandAboveTheCurrentReading) {
  Script s;
  // Falling 300 MiB per pass for ten passes, to 1.2 GiB: the smoothed slope nears -150 MiB/s.
  std::uint64_t a = static_cast<std::uint64_t>(1.2 * GiB) + 10 * 300 * MiB;
  s.hold(a, 3);
  for (int i = 0; i < 10; ++i) {
    a -= 300 * MiB;
    s.pass(a);
  }
  ASSERT_NEAR(static_cast<double>(a), 1.2 * GiB, 1.0 * MiB);
  EXPECT_NEAR(s.evaluator.slope() / MiB, -150.0, 5.0);
  const double projected = static_cast<double>(a) + 6 * s.evaluator.slope();
  EXPECT_NEAR(projected / MiB, 330.0, 30.0);
  EXPECT_EQ(projected_level(static_cast<std::uint64_t>(projected)), 5);
  EXPECT_EQ(s.evaluator.level(), 2);
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().level, 2);
  EXPECT_EQ(s.unloads, 1);
}

TEST(Evaluator, RecoveryStepsDownOneLevelPerMinute) {
  Script s;
  s.hold(3 * GiB, 3);
  s.pass(900 * MiB);  // a sudden drop: the projection is 0, the reading caps it at 3
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0], (wire::ElasticityChange{3, 0, 900 * MiB, true}));
  const auto rose = s.clock.monotonic_now();
  std::vector<std::chrono::seconds> at;
  for (int i = 0; i < 100; ++i) {
    const std::size_t before = s.events.size();
    s.pass(2 * GiB);
    if (s.events.size() > before) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.clock.monotonic_now() - rose));
  }
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[1], (wire::ElasticityChange{2, 3, 2 * GiB, true}));
  EXPECT_EQ(s.events[2], (wire::ElasticityChange{1, 2, 2 * GiB, false}));
  EXPECT_EQ(s.events[3], (wire::ElasticityChange{0, 1, 2 * GiB, false}));
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{60s, 120s, 180s}));
  EXPECT_EQ(s.shed_calls, (std::vector<bool>{true, false}));  // un-shedding at 1 loads nothing
  EXPECT_EQ(s.unloads, 1);
}

TEST(Evaluator, StepFromOneToZeroNeedsTheFullMargin) {
  Script s;
  s.hold(3 * GiB, 3);
  s.pass(1600 * MiB);  // falling fast but still above 1.5 GiB: capped at 1
  ASSERT_EQ(s.evaluator.level(), 1);
  EXPECT_EQ(step_down_requirement(1), 1'872'756'736u);
  s.hold(1'872'756'735, 60);
  EXPECT_EQ(s.evaluator.level(), 1);
  EXPECT_EQ(s.events.size(), 1u);
  s.pass(1'872'756'736);
  EXPECT_EQ(s.evaluator.level(), 0);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1], (wire::ElasticityChange{0, 1, 1'872'756'736, false}));
  EXPECT_TRUE(s.shed_calls.empty());
}

TEST(Evaluator, SessionEndResetsQuietlyAndTheNextSessionStartsAfresh) {
  Script s;
  s.hold(3 * GiB, 2);
  s.pass(800 * MiB);
  ASSERT_TRUE(s.evaluator.shed());
  const std::size_t events = s.events.size();
  EXPECT_EQ(s.pass(800 * MiB, false), 0);
  EXPECT_EQ(s.evaluator.level(), 0);
  EXPECT_FALSE(s.evaluator.shed());
  EXPECT_EQ(s.events.size(), events);  // no event for the reset
  EXPECT_EQ(s.shed_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.unloads, 1);
  // No reading was kept across the gap: the first pass of a new session has no slope, and the
  // rise is immediate (the last change counts from the start, long ago).
  s.pass(1200 * MiB);
  EXPECT_EQ(s.evaluator.slope(), 0);
  EXPECT_EQ(s.evaluator.level(), 1);
  EXPECT_EQ(s.unloads, 1);
}

TEST(Levels, BandsCapsAndRequirementsAtTheirEdges) {
  struct Case {
    std::uint64_t bytes;
    std::uint8_t projected, cap;
  };
  for (const Case& c : std::vector<Case>{{1'610'612'736, 0, 1},
                                         {1'610'612'735, 1, 2},
                                         {1'073'741'824, 1, 2},
                                         {1'073'741'823, 2, 3},
                                         {838'860'800, 2, 3},
                                         {838'860'799, 3, 4},
                                         {629'145'599, 4, 5},
                                         {419'430'399, 5, 6},
                                         {157'286'400, 5, 6},
                                         {157'286'399, 6, 6},
                                         {0, 6, 6}}) {
    EXPECT_EQ(projected_level(c.bytes), c.projected) << c.bytes;
    EXPECT_EQ(level_cap(c.bytes), c.cap) << c.bytes;
  }
  const std::uint64_t need[] = {1'872'756'736, 1'335'885'824, 1'101'004'800, 891'289'600, 681'574'400, 419'430'400};
  for (std::uint8_t level = 1; level <= 6; ++level) EXPECT_EQ(step_down_requirement(level), need[level - 1]);
}

TEST(RamClass, WholeGibibytesDecide) {
  struct Case {
    double gib;
    std::string_view cls;
  };
  for (const Case& c : std::vector<Case>{{16, "16gb"}, {6.9, "4gb"}, {7, "8gb"}, {7.8, "8gb"}, {0.5, "4gb"},
                                         {12.99, "8gb"}, {13, "16gb"}, {24.99, "16gb"}, {25, "32gb_plus"}, {128, "32gb_plus"}}) {
    EXPECT_EQ(ram_class(static_cast<std::uint64_t>(c.gib * GiB)), c.cls) << c.gib;
  }
}

TEST(RssBaseline, FirstReadingIsTheBaselineAndGrowthMayBeNegativeOrNull) {
  support::ManualClock clock;
  RssBaseline b;
  EXPECT_FALSE(b.pass(clock.monotonic_now(), 500 * MiB, 0, 16 * GiB));
  // The same instant: no time has passed, no growth.
  auto same = b.pass(clock.monotonic_now(), 600 * MiB, 2, 16 * GiB);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->growth_bytes_per_hour);
  EXPECT_EQ(wire::write(*same), R"({"rssBytes":629145600,"growthBytesPerHour":null,"state":2,"ramClass":"16gb"})");
  clock.advance(30min);
  auto shrunk = b.pass(clock.monotonic_now(), 400 * MiB, 0, 7 * GiB);
  ASSERT_TRUE(shrunk && shrunk->growth_bytes_per_hour);
  EXPECT_DOUBLE_EQ(*shrunk->growth_bytes_per_hour, -100.0 * MiB * 2);  // from the first reading, per hour
  EXPECT_EQ(wire::write(*shrunk), R"({"rssBytes":419430400,"growthBytesPerHour":-209715200.0,"state":0,"ramClass":"8gb"})");
}

TEST(SampleRecords, WrittenWithEveryKeyInOrder) {
  EXPECT_EQ(wire::write(wire::ElasticityChange{3, 0, 943718400, true}),
            R"({"level":3,"previousLevel":0,"availableBytes":943718400,"rerankerShed":true})");
  wire::ResourceSample quiet;
  EXPECT_EQ(wire::write(quiet),
            R"({"cpuPercent":null,"lowRamMode":false,"modelsResident":{"embedder":false,"reranker":false,)"
            R"("answerCheck":false,"vad":false,"asr":false},"modelLoads":{"embedder":{"longestLoadMs":null,)"
            R"("quickReloads":0},"reranker":{"longestLoadMs":null,"quickReloads":0},"answerCheck":{)"
            R"("longestLoadMs":null,"quickReloads":0}}})");
  wire::ResourceSample busy;
  busy.cpu_percent = 137.5;
  busy.low_ram_mode = true;
  busy.models_resident = {true, false, false, true, true};
  busy.model_loads.embedder = {4294967295u, 2};
  EXPECT_EQ(wire::write(busy),
            R"({"cpuPercent":137.5,"lowRamMode":true,"modelsResident":{"embedder":true,"reranker":false,)"
            R"("answerCheck":false,"vad":true,"asr":true},"modelLoads":{"embedder":{"longestLoadMs":4294967295,)"
            R"("quickReloads":2},"reranker":{"longestLoadMs":null,"quickReloads":0},"answerCheck":{)"
            R"("longestLoadMs":null,"quickReloads":0}}})");
}

TEST(ProcReadings, ResidentMemoryAndProcessorShareOfThisProcess) {
  auto rss = probe::process_rss_bytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1 * MiB);
  auto sampler = probe::ProcessSampler::create();
  ASSERT_TRUE(sampler);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto cpu = sampler->cpu_percent();
  ASSERT_TRUE(cpu);
  EXPECT_GT(*cpu, 0.0);
  EXPECT_TRUE(std::isfinite(*cpu));
}

// ---- the threads through the running setup

std::multiset<std::string> sampler_threads() {
  static const std::set<std::string> names = {"mem-elasticity", "rss-sampler", "resource-sample"};
  std::multiset<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && names.contains(name)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

// Each thread gives itself its name once it runs, which on a loaded machine can be well after
// the setup that started it has returned: wait for the names (a hang bound, not a speed check).
std::multiset<std::string> sampler_threads_once_named(std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::multiset<std::string> seen = sampler_threads();
  while (seen.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = sampler_threads();
  }
  return seen;
}

// A joined thread can still be listed for a moment: the join returns once the thread has
// finished, and the kernel removes its task entry just after. A thread left running (its next
// sample is 300 s away on the test's clock) stays listed, so this bound still catches it.
std::multiset<std::string> sampler_threads_gone() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::multiset<std::string> seen = sampler_threads();
  while (!seen.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = sampler_threads();
  }
  return seen;
}

TEST(Samplers, EventsOnTheClockAndJoinedAtExit) {
  auto clock = std::make_shared<support::ManualClock>();
  char tmpl[] = "/tmp/velmorrith-samplers-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  EXPECT_TRUE(sampler_threads().empty());
  {
    shell::Builder b;
    b.invoke_handler(&invoke_handler);
    SetupOptions opts{dir / "data", true, clock};
    opts.capture.host = platform::audio::testing::ScriptedHost::make();
    opts.secret_store = std::make_shared<platform::credentials::MemorySecretStore>();
    b.setup([opts](shell::App& app) { return setup_app(app, opts); });
    shell::TestShell s(std::move(b), shell_context(std::make_shared<const app::AppContext>(build_app_context())));
    EXPECT_EQ(sampler_threads_once_named(3),
              (std::multiset<std::string>{"mem-elasticity", "resource-sample", "rss-sampler"}));
    // The first RSS reading is only the baseline, so its event needs a second period. A thread
    // that was not yet asleep when the clock moved waits one more period.
    for (int i = 0; i < 10 && !s.wait_event(std::string(kRssEvent), 500ms); ++i) clock->advance(300s);
    ASSERT_TRUE(s.wait_event(std::string(kRssEvent), 1ms));
    ASSERT_TRUE(s.wait_event(std::string(kResourceEvent), 1ms));
    int rss = 0, resources = 0, elasticity = 0;
    for (const auto& e : s.events()) {
      if (e.name == kRssEvent) {
        ++rss;
        EXPECT_TRUE(e.payload.starts_with(R"({"rssBytes":)")) << e.payload;
        EXPECT_NE(e.payload.find(R"("state":0,"ramClass":")"), std::string::npos) << e.payload;
      }
      if (e.name == kResourceEvent) {
        ++resources;
        EXPECT_NE(e.payload.find(R"("vad":false,"asr":false)"), std::string::npos) << e.payload;
      }
      if (e.name == kElasticityEvent) ++elasticity;
    }
    EXPECT_GE(rss, 1);
    EXPECT_GE(resources, 1);
    EXPECT_EQ(elasticity, 0);  // no live session: the evaluator stays quiet at level 0
    EXPECT_EQ(s.app().state<base::ElasticityLevel>()->level.load(), 0u);
  }
  EXPECT_TRUE(sampler_threads_gone().empty());
  std::filesystem::remove_all(dir);
}

// The folder passes of a program go by the level its evaluator keeps, read at every use; a
// second program beside it has a level of its own.
TEST(Samplers, TheFolderPassesGoByTheProgramsOwnMemoryLevel) {
  auto clock = std::make_shared<support::ManualClock>();  // never advanced: the evaluator stays still
  char tmpl[] = "/tmp/velmorrith-samplers-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    auto start = [&](const char* name) {
      shell::Builder b;
      b.invoke_handler(&invoke_handler);
      SetupOptions opts{dir / name, true, clock};
      opts.capture.host = platform::audio::testing::ScriptedHost::make();
      opts.secret_store = std::make_shared<platform::credentials::MemorySecretStore>();
      b.setup([opts](shell::App& app) { return setup_app(app, opts); });
      return std::make_unique<shell::TestShell>(
          std::move(b), shell_context(std::make_shared<const app::AppContext>(build_app_context())));
    };
    auto first = start("first");
    auto second = start("second");
    const auto env = retrieval::index_environment(*first->app().state<retrieval::RetrievalState>());
    const auto other = retrieval::index_environment(*second->app().state<retrieval::RetrievalState>());
    ASSERT_TRUE(env.memory_level);
    ASSERT_TRUE(other.memory_level);
    EXPECT_EQ(env.memory_level(), 0u);
    first->app().state<base::ElasticityLevel>()->level.store(3);
    EXPECT_EQ(env.memory_level(), 3u);
    EXPECT_EQ(other.memory_level(), 0u);
    second->app().state<base::ElasticityLevel>()->level.store(6);
    EXPECT_EQ(other.memory_level(), 6u);
    EXPECT_EQ(env.memory_level(), 3u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
