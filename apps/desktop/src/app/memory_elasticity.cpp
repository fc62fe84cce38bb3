/*
 * Turns memory readings into a pressure level and sends samples of the process's memory and load.
 * On the evaluator thread, Evaluator::pass works out the level and acts through the callbacks in
 * Effects; the loop then stores the level in the shared ElasticityLevel, where the RSS loop reads
 * it. Each loop sleeps first and holds the application just for the rest of that pass, so a
 * sleeping sampler does not keep it alive. Samplers owns the three threads and settles how they
 * end.
 */
#include "app/memory_elasticity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/states.hpp"
#include "live/transcript_bridge.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::app {

namespace {

using MonoTime = support::Clock::MonoTime;

// Where each level from 1 to 6 is entered (indexed by level - 1): the projected reading falls
// below it. Level k's projected band begins at entry k. The indexer reads memory by these too.
constexpr const std::array<std::uint64_t, 6>& kEntry = probe::kMemoryLevelEntry;
// The bands and limits stated in the header rest on these entries, so a change to one of them in
// the probe stops the build here.
static_assert(kEntry[0] == 1536 * kMiB && kEntry[1] == 1024 * kMiB && kEntry[5] == 150 * kMiB);
constexpr std::uint64_t kStepDownMargin = 250 * kMiB;
// Weight of the old slope in each new one; the latest rate gets the other 0.3, which damps a
// single odd reading.
constexpr double kSlopeKeep = 0.7;
constexpr double kLookAheadSeconds = 6.0;

double seconds_between(MonoTime from, MonoTime to) { return std::chrono::duration<double>(to - from).count(); }

// A non-negative double as a byte count, saturating.
std::uint64_t to_bytes(double v) {
  // Written as a negated test so that NaN gives 0 too.
  if (!(v > 0)) return 0;
  // As a double this literal is 2^64, the first value the cast below could not hold.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string_view ram_class(std::uint64_t total_bytes) {
  // Whole GiB, rounded down: a machine reporting 7.8 GiB counts as 7 and lands in "8gb".
  const std::uint64_t gib = total_bytes / kGiB;
  if (gib <= 6) return "4gb";
  if (gib <= 12) return "8gb";
  if (gib <= 24) return "16gb";
  return "32gb_plus";
}

std::uint8_t projected_level(std::uint64_t projected_bytes) { return probe::memory_level(projected_bytes); }

std::uint8_t level_cap(std::uint64_t available_bytes) {
  // Keeps a steep trend from running far ahead of the present reading: with 1600 MiB available the
  // cap is 1, even if the projection is 100 MiB, which alone would mean 6.
  return static_cast<std::uint8_t>(std::min<int>(kMaxLevel, projected_level(available_bytes) + 1));
}

// Level 1 needs 1786 MiB and level 6 needs 400 MiB. Level 0 has no entry in the table, so it must
// not be passed.
std::uint64_t step_down_requirement(std::uint8_t level) { return kEntry[level - 1] + kStepDownMargin; }

std::uint8_t Evaluator::pass(MonoTime now, bool session_active, const std::function<std::uint64_t()>& available,
                             const Effects& effects) {
  if (!session_active) {
    // Outside a session nothing is under pressure; the models come back on their next use.
    previous_.reset();
    slope_ = 0;
    last_change_ = start_;
    if (shed_) {
      effects.set_shed(false);
      shed_ = false;
    }
    // The level drops here without a call to effects.changed, so no event tells of this reset.
    level_ = 0;
    return level_;
  }
  const std::uint64_t a = available();
  if (previous_) {
    const double dt = seconds_between(previous_->at, now);
    if (dt > 0) {
      // From a slope of 0, a fall of 100 MiB in 2 s is -50 MiB/s and makes the slope -15 MiB/s,
      // which takes 90 MiB off the projection. The readings are cast before subtracting because an
      // unsigned difference would wrap on a fall.
      slope_ = kSlopeKeep * slope_ + (1 - kSlopeKeep) * ((static_cast<double>(a) - static_cast<double>(previous_->bytes)) / dt);
    }
  }
  // A rising trend counts as 0, so recovery is never assumed ahead of time.
  const std::uint64_t projected = to_bytes(static_cast<double>(a) + kLookAheadSeconds * std::min(slope_, 0.0));
  const std::uint8_t target = std::min(projected_level(projected), level_cap(a));

  // A rise goes straight to the target, at once. A fall goes one level per change and needs 60 s
  // since the last change in either direction plus the margin: leaving level 2 takes 1274 MiB
  // available, though it is entered below 1024 MiB.
  std::optional<std::uint8_t> next;
  if (target > level_) {
    next = target;
  } else if (target < level_ && level_ > 0 && now - last_change_ >= kStepDownWait && a >= step_down_requirement(level_)) {
    next = static_cast<std::uint8_t>(level_ - 1);
  }
  if (next) {
    const std::uint8_t previous_level = level_;
    const bool shed = *next >= kShedLevel;
    last_change_ = now;
    level_ = *next;
    // Acts just when the level crosses kShedLevel: going from 1 to 3 sheds, going on from 3 to 4
    // calls neither callback again.
    if (shed != shed_) {
      effects.set_shed(shed);
      if (shed) effects.unload_pair_models();
      shed_ = shed;
    }
    effects.changed(wire::ElasticityChange{level_, previous_level, a, shed});
  }
  previous_ = Reading{a, now};
  return level_;
}

// Growth is measured from the first reading, not the previous one: 200 MiB at first and 260 MiB
// half an hour later give 120 MiB per hour. A process that shrank gives a negative figure, and
// with no time passed the growth stays unset.
std::optional<wire::RssSample> RssBaseline::pass(MonoTime now, std::uint64_t rss_bytes, std::uint8_t level,
                                                 std::uint64_t total_memory_bytes) {
  if (!baseline_) {
    baseline_.emplace(rss_bytes, now);
    return std::nullopt;
  }
  wire::RssSample s;
  s.rss_bytes = rss_bytes;
  const double hours = seconds_between(baseline_->second, now) / 3600.0;
  if (hours > 0) {
    const double growth = (static_cast<double>(rss_bytes) - static_cast<double>(baseline_->first)) / hours;
    if (std::isfinite(growth)) s.growth_bytes_per_hour = growth;
  }
  s.state = level;
  s.ram_class = ram_class(total_memory_bytes);
  return s;
}

wire::ResourceSample resource_sample(std::optional<double> cpu_percent, bool low_ram, retrieval::RetrievalState& retrieval,
                                     bool session_active) {
  wire::ResourceSample s;
  if (cpu_percent && std::isfinite(*cpu_percent)) s.cpu_percent = cpu_percent;
  s.low_ram_mode = low_ram;
  // Taking the report and the load statistics resets them, so each sample tells of the loads since
  // the one before; a second reader would split the figures.
  const retrieval::PairModelReport pair = retrieval::take_pair_model_report(retrieval);
  // The order counts: embedder, reranker, answer check, then two entries that follow the session.
  // The loads below list the first three in the same order.
  s.models_resident = {retrieval.embedder_slot.is_loaded(), pair.reranker, pair.answer_check, session_active,
                       session_active};
  auto load = [](const idle_cache::LoadStats& l) { return wire::ModelLoad{l.longest_load_ms, l.reloads}; };
  s.model_loads = {load(retrieval.embedder_slot.take_load_stats()), load(pair.reranker_loads),
                   load(pair.answer_check_loads)};
  return s;
}

namespace {

// Sleeps one period; false when asked to stop before or during it.
bool next_pass(const std::stop_token& stop, support::Clock& clock, support::Clock::Duration period) {
  if (stop.stop_requested()) return false;
  if (!clock.sleep_for(period, stop)) return false;
  return !stop.stop_requested();
}

void emit(platform::shell::App& app, std::string_view event, std::string payload) {
  (void)app.emit(event, std::move(payload));  // a sample that cannot be sent is dropped
}

}  // namespace

void evaluate(std::stop_token stop, support::Clock::Duration period, MonoTime start, const Environment& env,
              std::shared_ptr<base::ElasticityLevel> level) {
  Evaluator evaluator(start);
  while (next_pass(stop, *env.clock, period)) {
    auto app = env.app.lock();
    if (!app) return;
    auto retrieval = app->state<retrieval::RetrievalState>();
    const bool active = live::transcript_bridge_is_active(*app->state<live::TranscriptBridge>());
    // These callbacks refer to locals of this pass, so they must not be kept beyond it.
    Effects effects{
        [&](bool shed) { retrieval->reranker_shed.store(shed, std::memory_order_release); },
        [&] { retrieval::unload_pair_models(*retrieval); },
        [&](const wire::ElasticityChange& c) { emit(*app, kElasticityEvent, wire::write(c)); },
    };
    // Evaluator::pass calls this during a session alone, so an idle pass takes no memory snapshot.
    auto available = [&] { return probe::memory_snapshot(*env.system).available_bytes; };
    const std::uint8_t now_level = evaluator.pass(env.clock->monotonic_now(), active, available, effects);
    // The folder passes read it too: they give back their extra embedding sessions at the level
    // that sheds models.
    level->level.store(now_level, std::memory_order_release);
  }
}

void sample_rss(std::stop_token stop, support::Clock::Duration period, const Environment& env) {
  RssBaseline baseline;
  while (next_pass(stop, *env.clock, period)) {
    auto rss = probe::process_rss_bytes(*env.system);
    // A failed reading skips the pass and leaves the baseline as it was.
    if (!rss) continue;
    auto app = env.app.lock();
    if (!app) return;
    const auto level = static_cast<std::uint8_t>(app->state<base::ElasticityLevel>()->level.load(std::memory_order_acquire));
    auto sample = baseline.pass(env.clock->monotonic_now(), *rss, level, probe::memory_snapshot(*env.system).total_bytes);
    if (sample) emit(*app, kRssEvent, wire::write(*sample));
  }
}

void sample_resources(std::stop_token stop, support::Clock::Duration period, std::optional<probe::ProcessSampler> sampler,
                      const Environment& env) {
  while (next_pass(stop, *env.clock, period)) {
    // Without a sampler the sample still goes out, just with no processor figure.
    std::optional<double> cpu = sampler ? sampler->cpu_percent() : std::nullopt;
    const bool low_ram = probe::memory_snapshot(*env.system).low_ram;
    auto app = env.app.lock();
    if (!app) return;
    auto retrieval = app->state<retrieval::RetrievalState>();
    const bool active = live::transcript_bridge_is_active(*app->state<live::TranscriptBridge>());
    emit(*app, kResourceEvent, wire::write(resource_sample(cpu, low_ram, *retrieval, active)));
  }
}

// If a later thread cannot be spawned, the error is returned and dropping out runs the destructor,
// which ends the threads already started.
support::Result<std::shared_ptr<Samplers>> Samplers::start(Environment env, std::shared_ptr<base::ElasticityLevel> level) {
  std::shared_ptr<Samplers> out(new Samplers());
  VEL_ASSIGN_OR_RETURN(out->evaluator_, support::spawn_named("mem-elasticity", [env, level](std::stop_token stop) {
    evaluate(stop, kEvaluatorPeriod, env.clock->monotonic_now(), env, level);
  }));
  VEL_ASSIGN_OR_RETURN(out->rss_, support::spawn_named("rss-sampler", [env](std::stop_token stop) { sample_rss(stop, kSamplePeriod, env); }));
  VEL_ASSIGN_OR_RETURN(out->resources_, support::spawn_named("resource-sample", [env](std::stop_token stop) {
    // Made on its own thread, which alone uses it.
    sample_resources(stop, kSamplePeriod, probe::ProcessSampler::create(*env.system, *env.clock), env);
  }));
  return out;
}

// All threads are asked to stop before the first join, so they wind down together. One that was
// never spawned is not joinable and is passed over. A loop's hold on the application can be the
// last, in which case this runs on that sampler's own thread.
Samplers::~Samplers() {
  for (std::jthread* t : {&evaluator_, &rss_, &resources_}) {
    if (t->joinable()) t->request_stop();
  }
  for (std::jthread* t : {&evaluator_, &rss_, &resources_}) {
    if (!t->joinable()) continue;
    // Joining would wait for ourselves, or for a thread that may be blocked on the slot this
    // thread is loading: stopped, it ends at its next check and touches nothing of ours.
    if (t->get_id() == std::this_thread::get_id() || idle_cache::loading_on_this_thread()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

}  // namespace velmorrith::desktop::app
