#pragma once
// The program's footprint, watched for the whole run by three threads:
//   - the evaluator ("mem-elasticity", every 2 s): during a live transcript session it turns the
//     machine's available memory into a pressure level 0 to 6, with a short look-ahead on the
//     falling trend and hysteresis on the way back, and from level 2 up sheds the pair models
//     the retrieval state keeps resident ("memory-elasticity-event" on every change);
//   - the RSS sampler ("rss-sampler", every 300 s): the process's resident memory and its
//     growth per hour since the first reading ("desktop-rss-sample-event");
//   - the resource sampler ("resource-sample", every 300 s): processor use, the low-memory
//     flag, which models are resident and how their loads went ("desktop-resource-sample-event").
// The level lives in `base::ElasticityLevel`, which the evaluator alone writes.
//
// Each pass's logic is a plain object (Evaluator, RssBaseline) driven with times and readings,
// so its rules are tested without threads. The threads wait on the retrieval state's clock and
// are owned by `Samplers`, managed state that stops and joins them when the program ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/sysinfo.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/error.hpp"
#include "wire/wire_device.hpp"

namespace velmorrith::desktop::base {
struct ElasticityLevel;
}  // namespace velmorrith::desktop::base

namespace velmorrith::desktop::retrieval {
struct RetrievalState;
}  // namespace velmorrith::desktop::retrieval

namespace velmorrith::desktop::app {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kGiB = 1'073'741'824;
inline constexpr std::uint8_t kMaxLevel = 6;
inline constexpr std::uint8_t kShedLevel = 2;
inline constexpr std::chrono::seconds kEvaluatorPeriod{2};
inline constexpr std::chrono::seconds kSamplePeriod{300};
inline constexpr std::chrono::seconds kStepDownWait{60};

inline constexpr std::string_view kRssEvent = "desktop-rss-sample-event";
inline constexpr std::string_view kElasticityEvent = "memory-elasticity-event";
inline constexpr std::string_view kResourceEvent = "desktop-resource-sample-event";

// "4gb" (0 to 6 whole GiB), "8gb" (7 to 12), "16gb" (13 to 24) or "32gb_plus".
[[nodiscard]] std::string_view ram_class(std::uint64_t total_bytes);
// The level of a projected reading's band: 0 at 1.5 GiB and more, 6 below 150 MiB.
[[nodiscard]] std::uint8_t projected_level(std::uint64_t projected_bytes);
// The highest level a current reading allows: 1 at 1.5 GiB and more, 6 below 400 MiB.
[[nodiscard]] std::uint8_t level_cap(std::uint64_t available_bytes);
// Available memory a step down from `level` (1 to 6) needs: 250 MiB above where it is entered.
[[nodiscard]] std::uint64_t step_down_requirement(std::uint8_t level);

// What one evaluator pass touches besides its own state.
struct Effects {
  std::function<void(bool)> set_shed;            // the retrieval state's shed flag
  std::function<void()> unload_pair_models;      // now, each unless someone holds it
  std::function<void(const wire::ElasticityChange&)> changed;
};

// The evaluator's state between passes.
class Evaluator {
 public:
  explicit Evaluator(support::Clock::MonoTime start) : start_(start), last_change_(start) {}

  // One pass at `now`. Outside a session it resets quietly to level 0 (un-shedding if shed);
  // during one it reads `available` once and may change the level. Returns the level to store.
  std::uint8_t pass(support::Clock::MonoTime now, bool session_active, const std::function<std::uint64_t()>& available,
                    const Effects& effects);

  [[nodiscard]] std::uint8_t level() const { return level_; }
  [[nodiscard]] bool shed() const { return shed_; }
  [[nodiscard]] double slope() const { return slope_; }  // bytes per second, negative while falling

 private:
  struct Reading {
    std::uint64_t bytes;
    support::Clock::MonoTime at;
  };
  support::Clock::MonoTime start_;
  std::optional<Reading> previous_;
  double slope_ = 0;
  std::uint8_t level_ = 0;
  bool shed_ = false;
  support::Clock::MonoTime last_change_;
};

// The RSS sampler's baseline: the first reading, kept for the whole run.
class RssBaseline {
 public:
  // None for the first reading (it becomes the baseline); afterwards the sample to send.
  std::optional<wire::RssSample> pass(support::Clock::MonoTime now, std::uint64_t rss_bytes, std::uint8_t level,
                                      std::uint64_t total_memory_bytes);

 private:
  std::optional<std::pair<std::uint64_t, support::Clock::MonoTime>> baseline_;
};

// Where the loops find their readings, their clock and the program.
struct Environment {
  std::weak_ptr<platform::shell::App> app;
  std::shared_ptr<support::Clock> clock;
  const platform::sysinfo::SystemInfo* system = &platform::sysinfo::system_info();
};

// The loops; each returns when `stop` is requested (checked before and after every sleep) or
// the program is gone.
void evaluate(std::stop_token stop, support::Clock::Duration period, support::Clock::MonoTime start,
              const Environment& env, std::shared_ptr<base::ElasticityLevel> level);
void sample_rss(std::stop_token stop, support::Clock::Duration period, const Environment& env);
void sample_resources(std::stop_token stop, support::Clock::Duration period,
                      std::optional<probe::ProcessSampler> sampler, const Environment& env);

// The resource sample of now: the process sampler's reading, the memory snapshot's flag, and
// the residency and load statistics of the retrieval state (taken and reset).
[[nodiscard]] wire::ResourceSample resource_sample(std::optional<double> cpu_percent, bool low_ram,
                                                   retrieval::RetrievalState& retrieval, bool session_active);

// Owns the three sampler threads. Dropping it (with the application's state) stops and joins
// them; from one of those threads, or while this thread loads a model, it only stops them.
class Samplers {
 public:
  [[nodiscard]] static support::Result<std::shared_ptr<Samplers>> start(Environment env,
                                                                        std::shared_ptr<base::ElasticityLevel> level);
  ~Samplers();
  Samplers(const Samplers&) = delete;
  Samplers& operator=(const Samplers&) = delete;

 private:
  Samplers() = default;
  std::jthread evaluator_, rss_, resources_;
};

}  // namespace velmorrith::desktop::app
