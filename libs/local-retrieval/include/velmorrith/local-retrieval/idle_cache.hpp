#pragma once
// IdleCache<T>: one resident on-device model, loaded on first use, shared by every caller and
// dropped again once nobody has used it for a while.
//
// The slot owns a loader (a callable answering the model or an error text) and calls it with
// the slot locked, so callers that arrive during a load wait for it and receive the same model.
// Callers receive clones of one `std::shared_ptr<T>`; a model that a caller still holds is never
// dropped (the slot forgets it only while its handle is the only one). A failed load leaves the
// slot empty and is not remembered: the next caller tries again.
//
// Thread safety: every member may be called from any thread. One lock guards all the fields;
// it is held across a load (which may include a download). A loader that throws (a model library
// that fails that way) fails that load with the exception's text and leaves the slot empty and
// its lock sound; a holder that unwinds for any other reason poisons it, and every later
// operation then stops the program with "idle-unload cache mutex poisoned".
//
// Lock order: a slot's lock is innermost; the loader may take locks of its own but never the
// lock of the slot it loads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// Writes kPoisonedText to stderr and aborts.
[[noreturn]] void stop_poisoned();

// A load duration in whole milliseconds (truncated), saturating at the largest 32-bit value.
[[nodiscard]] std::uint32_t saturating_millis(std::chrono::nanoseconds d);

// True while this thread is running a slot's loader (so it holds that slot's lock). Whoever
// would wait here for a thread that may be blocked on a slot lock checks it first.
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
 public:
  using Handle = std::shared_ptr<T>;
  using Loader = std::function<std::expected<Handle, std::string>()>;

  // Nothing resident, last use now. REQUIRES: `clock` outlives the slot.
  IdleCache(const support::Clock& clock, Loader loader)
      : clock_(clock), loader_(std::move(loader)), state_("idle-unload cache mutex", State(clock.monotonic_now())) {}
  IdleCache(const IdleCache&) = delete;
  IdleCache& operator=(const IdleCache&) = delete;

  // Stamps the last use and answers the resident model, loading it first when there is none.
  // The load's duration counts for the statistics, and a load soon after an unload as a reload.
  [[nodiscard]] std::expected<Handle, std::string> get_or_load() {
    auto guard = lock();
    State& s = *guard;
    s.last_used = clock_.monotonic_now();
    if (s.value) return s.value;

    const auto t0 = s.last_used;
    VEL_ASSIGN_OR_RETURN(Handle loaded, run_loader());
    if (!loaded) return std::unexpected(std::string("the model loader answered no model"));

    const auto now = clock_.monotonic_now();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0);
    if (!s.last_load || *s.last_load < took) s.last_load = took;
    if (auto dropped = std::exchange(s.unloaded_at, std::nullopt); dropped && now - *dropped < kReloadWindow) {
      if (s.reloads < std::numeric_limits<std::uint32_t>::max()) ++s.reloads;
    }
    s.value = std::move(loaded);
    {
      std::lock_guard published(published_mutex_);
      published_ = s.value;
    }
    return s.value;
  }

  // The resident model without waiting: none while the slot is empty, and none while a load
  // holds the slot (which may be a download). It stamps no use, so it keeps nothing resident
  // by itself.
  [[nodiscard]] Handle resident_now() {
    std::lock_guard published(published_mutex_);
    return published_.lock();
  }

  // Drops the model when it has been unused for at least `idle` and no caller holds it.
  void unload_if_idle(std::chrono::nanoseconds idle) {
    Handle dropped;  // released after the lock, so a model's teardown never runs under it
    {
      auto guard = lock();
      State& s = *guard;
      const auto now = clock_.monotonic_now();
      if (s.value && now - s.last_used >= idle && s.value.use_count() == 1) {
        dropped = std::move(s.value);
        s.value.reset();
        s.unloaded_at = now;
      }
    }
  }

  // The statistics since the previous call, which it resets.
  [[nodiscard]] LoadStats take_load_stats() {
    auto guard = lock();
    State& s = *guard;
    LoadStats out;
    if (s.last_load) out.longest_load_ms = saturating_millis(*s.last_load);
    out.reloads = s.reloads;
    s.last_load.reset();
    s.reloads = 0;
    return out;
  }

  [[nodiscard]] bool is_loaded() {
    auto guard = lock();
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
  };
  using Guard = typename support::PoisonableMutex<State>::Guard;

  Guard lock() {
    auto guard = state_.lock();
    if (!guard) stop_poisoned();
    return std::move(*guard);
  }

  std::expected<Handle, std::string> run_loader() {
    detail::LoaderScope scope;
    try {
      return loader_();
    } catch (...) {
      return std::unexpected("the model loader failed: " + support::current_exception_text());
    }
  }

  // Constant after construction.
  const support::Clock& clock_;
  const Loader loader_;
  // Every field of the slot; a holder that unwinds poisons it.
  support::PoisonableMutex<State> state_;
  // The latest loaded model, held weakly so that it counts for no holder: it expires when an
  // unload drops the model. Its lock is never held across a load, so resident_now never waits.
  std::mutex published_mutex_;
  std::weak_ptr<T> published_;
};

}  // namespace velmorrith::idle_cache
