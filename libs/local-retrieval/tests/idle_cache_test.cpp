#include "velmorrith/local-retrieval/idle_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velmorrith::idle_cache::IdleCache;
using velmorrith::idle_cache::LoadStats;
using velmorrith::support::ManualClock;

struct Model {
  int serial = 0;
};

// A loader that counts its calls; advancing the clock inside it stands for the load's time.
struct FakeLoader {
  ManualClock& clock;
  std::atomic<int> calls{0};
  std::chrono::nanoseconds takes{0};
  bool fail_next = false;

  IdleCache<Model>::Loader bind() {
    return [this]() -> std::expected<std::shared_ptr<Model>, std::string> {
      const int n = ++calls;
      if (fail_next) {
        fail_next = false;
        return std::unexpected(std::string("could not load the model: missing file"));
      }
      if (takes > 0ns) clock.advance(takes);
      return std::make_shared<Model>(Model{n});
    };
  }
};

class IdleCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Model> load() {
    auto got = slot_.get_or_load();
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : nullptr;
  }

  ManualClock clock_;
  FakeLoader loader_{clock_};
  IdleCache<Model> slot_{clock_, loader_.bind()};
};

TEST_F(IdleCacheTest, TwoCallersOfAColdSlotShareOneLoad) {
  // The loader waits on the clock, so the second caller arrives while the first one loads.
  IdleCache<Model> slow(clock_, [this]() -> std::expected<std::shared_ptr<Model>, std::string> {
    ++loader_.calls;
    clock_.sleep_for(1s);
    return std::make_shared<Model>(Model{7});
  });
  std::shared_ptr<Model> a, b;
  std::thread first([&] { a = *slow.get_or_load(); });
  ASSERT_TRUE(clock_.wait_for_blocked(1));
  std::thread second([&] { b = *slow.get_or_load(); });
  std::this_thread::sleep_for(20ms);  // let the second caller reach its wait
  clock_.advance(1s);
  first.join();
  second.join();
  EXPECT_EQ(loader_.calls.load(), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(slow.is_loaded());
}

// A caller that must not wait sees the resident model, or none while the slot is empty or a
// load (perhaps a download) holds it; what it sees keeps nothing resident and counts as no use.
TEST_F(IdleCacheTest, TheResidentModelIsSeenWithoutWaitingForALoad) {
  IdleCache<Model> slow(clock_, [this]() -> std::expected<std::shared_ptr<Model>, std::string> {
    clock_.sleep_for(1s);
    return std::make_shared<Model>(Model{++loader_.calls});
  });
  EXPECT_EQ(slow.resident_now(), nullptr) << "empty";
  std::shared_ptr<Model> loaded;
  std::thread first([&] { loaded = *slow.get_or_load(); });
  ASSERT_TRUE(clock_.wait_for_blocked(1));
  EXPECT_EQ(slow.resident_now(), nullptr) << "a load in progress is not waited for";
  clock_.advance(1s);
  first.join();
  EXPECT_EQ(slow.resident_now(), loaded);
  loaded.reset();
  clock_.advance(60s);
  slow.unload_if_idle(60s);
  EXPECT_FALSE(slow.is_loaded()) << "seeing it is no use and holds nothing";
  EXPECT_EQ(slow.resident_now(), nullptr) << "gone with the unload";
}

TEST_F(IdleCacheTest, UnloadsOnlyWhenIdleLongEnoughAndUnshared) {
  ASSERT_TRUE(load());
  clock_.advance(59s);
  slot_.unload_if_idle(60s);
  EXPECT_TRUE(slot_.is_loaded()) << "59 s idle with a 60 s limit";
  clock_.advance(1s);
  slot_.unload_if_idle(60s);
  EXPECT_FALSE(slot_.is_loaded()) << "60 s idle with a 60 s limit";

  // A caller that still holds the model keeps it, even with no idle time allowed.
  auto held = load();
  clock_.advance(3600s);
  slot_.unload_if_idle(0s);
  EXPECT_TRUE(slot_.is_loaded());
  held.reset();
  slot_.unload_if_idle(0s);
  EXPECT_FALSE(slot_.is_loaded());
  EXPECT_EQ(loader_.calls.load(), 2);
}

TEST_F(IdleCacheTest, UseStampsTheSlotAndAResidentModelIsNotReloaded) {
  auto first = load();
  clock_.advance(50s);
  auto second = load();  // stamps the last use again
  EXPECT_EQ(first, second);
  first.reset();
  second.reset();
  clock_.advance(50s);
  slot_.unload_if_idle(60s);
  EXPECT_TRUE(slot_.is_loaded()) << "last used 50 s ago";
  EXPECT_EQ(loader_.calls.load(), 1);
}

TEST_F(IdleCacheTest, LoadsSoonAfterAnUnloadCountAsReloads) {
  struct Case {
    std::chrono::seconds after_unload;
    std::uint32_t reloads;
  };
  for (const Case c : {Case{30s, 1}, Case{59s, 1}, Case{60s, 0}, Case{90s, 0}}) {
    ASSERT_TRUE(load());
    slot_.unload_if_idle(0s);
    ASSERT_FALSE(slot_.is_loaded());
    (void)slot_.take_load_stats();
    clock_.advance(c.after_unload);
    ASSERT_TRUE(load());
    EXPECT_EQ(slot_.take_load_stats().reloads, c.reloads) << c.after_unload.count() << " s after the unload";
    slot_.unload_if_idle(0s);
  }
  // The first load of all follows no unload.
  IdleCache<Model> fresh(clock_, loader_.bind());
  ASSERT_TRUE(fresh.get_or_load());
  EXPECT_EQ(fresh.take_load_stats().reloads, 0u);
}

TEST_F(IdleCacheTest, StatisticsReportTheLongestLoadOnceAndSaturate) {
  struct Case {
    std::chrono::nanoseconds took;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {1500ms, 1500},
      {999'999ns, 0},
      {4'294'967'295ms, 4'294'967'295u},
      {4'294'967'295ms + 999'999ns, 4'294'967'295u},
      {4'294'967'296ms, 4'294'967'295u},
      {std::chrono::hours(24 * 365 * 100), 4'294'967'295u},
  };
  for (const Case& c : cases) {
    loader_.takes = c.took;
    ASSERT_TRUE(load());
    slot_.unload_if_idle(0s);
    EXPECT_EQ(slot_.take_load_stats().longest_load_ms, std::optional<std::uint32_t>(c.ms)) << c.took.count() << " ns";
  }
  EXPECT_EQ(slot_.take_load_stats(), (LoadStats{std::nullopt, 0})) << "the second call in a row";

  // The longest of several loads is kept, not the last one.
  loader_.takes = 2s;
  ASSERT_TRUE(load());
  slot_.unload_if_idle(0s);
  loader_.takes = 1s;
  ASSERT_TRUE(load());
  EXPECT_EQ(slot_.take_load_stats().longest_load_ms, std::optional<std::uint32_t>(2000));
}

TEST_F(IdleCacheTest, AFailedLoadIsReportedAndNotRemembered) {
  loader_.fail_next = true;
  auto first = slot_.get_or_load();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "could not load the model: missing file");
  EXPECT_FALSE(slot_.is_loaded());
  EXPECT_EQ(slot_.take_load_stats(), (LoadStats{std::nullopt, 0})) << "a failed load sets no duration";

  auto second = slot_.get_or_load();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(slot_.is_loaded());
  EXPECT_EQ(loader_.calls.load(), 2);
}

// A loader that throws (a model library failing that way) fails that load with its text; the
// slot stays empty and its lock sound, so every operation goes on and the next load is tried.
TEST_F(IdleCacheTest, ALoaderThatThrowsFailsThatLoadAndLeavesTheSlotSound) {
  int calls = 0;
  IdleCache<Model> slot(clock_, [&calls]() -> std::expected<std::shared_ptr<Model>, std::string> {
    if (++calls == 1) throw std::runtime_error("Load model from /m/model.onnx failed:Protobuf parsing failed.");
    return std::make_shared<Model>();
  });
  auto first = slot.get_or_load();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "the model loader failed: Load model from /m/model.onnx failed:Protobuf parsing failed.");
  EXPECT_FALSE(slot.is_loaded());
  slot.unload_if_idle(0s);
  EXPECT_EQ(slot.take_load_stats(), (LoadStats{std::nullopt, 0}));
  auto second = slot.get_or_load();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(slot.is_loaded());
  EXPECT_EQ(calls, 2);
}

}  // namespace

// A caller that waits for another's load (a folder's pass behind a slow first load) stops
// waiting once its stop is requested, or the slot's own stop when it has none; the load goes on
// and its model is resident afterwards. The load holds no lock meanwhile: the slot answers
// every other question at once.
TEST_F(IdleCacheTest, AWaitForAnothersLoadEndsAtTheStopAndTheLoadGoesOn) {
  std::stop_source program;
  IdleCache<Model> slow(
      clock_,
      [this]() -> std::expected<std::shared_ptr<Model>, std::string> {
        clock_.sleep_for(1s);
        return std::make_shared<Model>(Model{++loader_.calls});
      },
      program.get_token());
  std::shared_ptr<Model> loaded;
  std::thread first([&] { loaded = *slow.get_or_load(); });
  ASSERT_TRUE(clock_.wait_for_blocked(1));
  EXPECT_FALSE(slow.is_loaded());
  slow.unload_if_idle(0s);
  EXPECT_EQ(slow.take_load_stats(), (LoadStats{std::nullopt, 0})) << "answered during the load";

  std::stop_source own;
  std::expected<std::shared_ptr<Model>, std::string> by_own = nullptr, by_program = nullptr;
  std::thread waiter([&] { by_own = slow.get_or_load(own.get_token()); });
  std::thread unstoppable([&] { by_program = slow.get_or_load(); });
  std::this_thread::sleep_for(20ms);  // both reach the wait
  own.request_stop();
  waiter.join();
  ASSERT_FALSE(by_own.has_value());
  EXPECT_EQ(by_own.error(), velmorrith::idle_cache::kWaitStoppedText);
  program.request_stop();
  unstoppable.join();
  ASSERT_FALSE(by_program.has_value());
  EXPECT_EQ(by_program.error(), velmorrith::idle_cache::kWaitStoppedText);

  clock_.advance(1s);
  first.join();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(slow.resident_now(), loaded);
  EXPECT_EQ(loader_.calls.load(), 1) << "the callers that stopped loaded nothing";
}

// A load begun through the slot's shared record goes on to its end when the slot's owner lets
// the slot go meanwhile, and touches only that record (a load the program's exit left behind).
TEST_F(IdleCacheTest, ALoadThroughTheSharedRecordOutlivesTheSlot) {
  auto clock = std::make_shared<ManualClock>();
  auto slot = std::make_unique<IdleCache<Model>>(
      std::shared_ptr<const velmorrith::support::Clock>(clock),
      [clock]() -> std::expected<std::shared_ptr<Model>, std::string> {
        clock->sleep_for(1s);
        return std::make_shared<Model>(Model{9});
      });
  auto shared = slot->share();
  std::expected<std::shared_ptr<Model>, std::string> got = nullptr;
  std::thread loading([&] { got = shared.get_or_load(); });
  ASSERT_TRUE(clock->wait_for_blocked(1));
  slot.reset();
  clock->advance(1s);
  loading.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)->serial, 9);
  EXPECT_EQ(shared.resident_now(), *got);
}
