#pragma once
// IdleCache<T>: one resident on-device model, loaded on first use, shared by every caller and
// dropped again once nobody has used it for a while.
//
// The slot owns a loader (a callable answering the model or an error text) and calls it with
// the slot marked as loading, so callers that arrive during a load wait for it and receive the
// same model; the slot's lock is not held across the load, so a caller that waits can stop
// waiting, and a thread that loads holds no lock anyone else would wait on.
// Callers receive clones of one `std::shared_ptr<T>`; a model that a caller still holds is never
// dropped (the slot forgets it only while its handle is the only one). A failed load leaves the
// slot empty and is not remembered: the next caller tries again.
//
// Thread safety: every member may be called from any thread. One lock guards all the fields;
// it is held only between the steps of a load (which may include a download). A loader that throws (a model library
// that fails that way) fails that load with the exception's text and leaves the slot empty and
// its lock sound; a holder that unwinds for any other reason poisons it, and every later
// operation then stops the program with "idle-unload cache mutex poisoned".
//
// Lock order: a slot's lock is innermost; the loader may take locks of its own but never the
// lock of the slot it loads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::idle_cache {

// Loads within this long after an unload count as reloads.
inline constexpr std::chrono::seconds kReloadWindow{60};
inline constexpr std::string_view kPoisonedText = "idle-unload cache mutex poisoned";
// What a caller that stopped waiting for another caller's load gets.
inline constexpr std::string_view kWaitStoppedText = "stopped waiting for the model's load";

// Writes kPoisonedText to stderr and aborts.
[[noreturn]] void stop_poisoned();

// A load duration in whole milliseconds (truncated), saturating at the largest 32-bit value.
[[nodiscard]] std::uint32_t saturating_millis(std::chrono::nanoseconds d);

// True while this thread is running a slot's loader. Whoever would wait here for a thread that
// may be waiting for this load checks it first.
[[nodiscard]] bool loading_on_this_thread();

// What the resource sample reports of a slot since the previous report.
struct LoadStats {
  // The longest load, in milliseconds; none when nothing was loaded.
  std::optional<std::uint32_t> longest_load_ms;
  // Loads that came within kReloadWindow of an unload.
  std::uint32_t reloads = 0;
  friend bool operator==(const LoadStats&, const LoadStats&) = default;
};

namespace detail {
// Marks this thread as running a loader for the scope's lifetime.
class LoaderScope {
 public:
  LoaderScope();
  ~LoaderScope();
  LoaderScope(const LoaderScope&) = delete;
  LoaderScope& operator=(const LoaderScope&) = delete;
};
}  // namespace detail

template <class T>
class IdleCache {
  struct Core;

 public:
  using Handle = std::shared_ptr<T>;
  using Loader = std::function<std::expected<Handle, std::string>()>;

  // Nothing resident, last use now. A caller waiting for another's load stops waiting once
  // `stop` is requested (the program's stop; empty: never). REQUIRES: `clock` outlives the slot
  // and every load it has begun.
  IdleCache(const support::Clock& clock, Loader loader, std::stop_token stop = {})
      : IdleCache(std::shared_ptr<const support::Clock>(std::shared_ptr<void>(), &clock), std::move(loader),
                  std::move(stop)) {}
  // The same with a clock the slot keeps alive as long as a load it has begun runs.
  IdleCache(std::shared_ptr<const support::Clock> clock, Loader loader, std::stop_token stop = {})
      : core_(std::make_shared<Core>(std::move(clock), std::move(loader), std::move(stop))) {}
  IdleCache(const IdleCache&) = delete;
  IdleCache& operator=(const IdleCache&) = delete;

  // The slot's own record, which a load in flight holds: a thread that loads through it holds
  // nothing of the slot's owner, which may go meanwhile.
  class Shared {
   public:
    [[nodiscard]] std::expected<Handle, std::string> get_or_load(std::stop_token stop = {}) const {
      return core_->get_or_load(stop);
    }
    [[nodiscard]] Handle resident_now() const { return core_->resident_now(); }

   private:
    friend class IdleCache;
    explicit Shared(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };
  [[nodiscard]] Shared share() const { return Shared(core_); }

  // Stamps the last use and answers the resident model, loading it first when there is none.
  // The load runs without the slot's lock: a caller that comes meanwhile waits for it and gets
  // the same model, and stops waiting (failing with kWaitStoppedText) once `stop` is requested,
  // or the slot's own stop when `stop` is empty. The load's duration counts for the statistics,
  // and a load soon after an unload as a reload.
  [[nodiscard]] std::expected<Handle, std::string> get_or_load(std::stop_token stop = {}) {
    return share().get_or_load(std::move(stop));
  }

  // The resident model without waiting: none while the slot is empty, and none while a load
  // runs (which may be a download). It stamps no use, so it keeps nothing resident by itself.
  [[nodiscard]] Handle resident_now() { return core_->resident_now(); }

  // Drops the model when it has been unused for at least `idle` and no caller holds it.
  void unload_if_idle(std::chrono::nanoseconds idle) {
    Handle dropped;  // released after the lock, so a model's teardown never runs under it
    {
      auto guard = core_->lock();
      auto& s = *guard;
      const auto now = core_->clock->monotonic_now();
      if (s.value && now - s.last_used >= idle && s.value.use_count() == 1) {
        dropped = std::move(s.value);
        s.value.reset();
        s.unloaded_at = now;
      }
    }
  }

  // The statistics since the previous call, which it resets.
  [[nodiscard]] LoadStats take_load_stats() {
    auto guard = core_->lock();
    auto& s = *guard;
    LoadStats out;
    if (s.last_load) out.longest_load_ms = saturating_millis(*s.last_load);
    out.reloads = s.reloads;
    s.last_load.reset();
    s.reloads = 0;
    return out;
  }

  // Whether a model is resident (false while it is being loaded).
  [[nodiscard]] bool is_loaded() {
    auto guard = core_->lock();
    return static_cast<bool>(guard->value);
  }

 private:
  struct State {
    explicit State(support::Clock::MonoTime now) : last_used(now) {}
    State() = default;
    support::Clock::MonoTime last_used;
    std::optional<support::Clock::MonoTime> unloaded_at;
    std::optional<std::chrono::nanoseconds> last_load;
    Handle value;
    std::uint32_t reloads = 0;
    bool loading = false;  // a caller runs the loader now
  };
  using Guard = typename support::PoisonableMutex<State>::Guard;

  struct Core {
    Core(std::shared_ptr<const support::Clock> c, Loader l, std::stop_token s)
        : clock(std::move(c)), loader(std::move(l)), stop(std::move(s)),
          state("idle-unload cache mutex", State(clock->monotonic_now())) {}

    Guard lock() {
      auto guard = state.lock();
      if (!guard) stop_poisoned();
      return std::move(*guard);
    }

    std::expected<Handle, std::string> get_or_load(const std::stop_token& caller) {
      auto guard = lock();
      State& s = *guard;
      s.last_used = clock->monotonic_now();
      while (!s.value && s.loading) {
        const std::stop_token& heard = caller.stop_possible() ? caller : stop;
        if (!loaded.wait(guard.native(), heard, [&s] { return s.value || !s.loading; })) {
          return std::unexpected(std::string(kWaitStoppedText));
        }
      }
      if (s.value) return s.value;

      s.loading = true;
      const auto t0 = s.last_used;
      guard.native().unlock();
      std::expected<Handle, std::string> loaded_now = run_loader();
      guard.native().lock();
      s.loading = false;
      // Whoever waited tries again on a failure, or takes the model.
      loaded.notify_all();
      if (!loaded_now) return loaded_now;
      if (!*loaded_now) return std::unexpected(std::string("the model loader answered no model"));

      const auto now = clock->monotonic_now();
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0);
      if (!s.last_load || *s.last_load < took) s.last_load = took;
      if (auto dropped = std::exchange(s.unloaded_at, std::nullopt); dropped && now - *dropped < kReloadWindow) {
        if (s.reloads < std::numeric_limits<std::uint32_t>::max()) ++s.reloads;
      }
      s.value = std::move(*loaded_now);
      {
        std::lock_guard held(published_mutex);
        published = s.value;
      }
      return s.value;
    }

    Handle resident_now() {
      std::lock_guard lock(published_mutex);
      return published.lock();
    }

    std::expected<Handle, std::string> run_loader() {
      detail::LoaderScope scope;
      try {
        return loader();
      } catch (...) {
        return std::unexpected("the model loader failed: " + support::current_exception_text());
      }
    }

    // Constant after construction.
    const std::shared_ptr<const support::Clock> clock;
    const Loader loader;
    const std::stop_token stop;
    // Every field of the slot; a holder that unwinds poisons it.
    support::PoisonableMutex<State> state;
    // Told when a load ends, to the callers that wait for it.
    std::condition_variable_any loaded;
    // The latest loaded model, held weakly so that it counts for no holder: it expires when an
    // unload drops the model. Its lock is never held across a load, so resident_now never waits.
    std::mutex published_mutex;
    std::weak_ptr<T> published;
  };

  const std::shared_ptr<Core> core_;
};

}  // namespace velmorrith::idle_cache
