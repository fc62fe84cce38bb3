/*
 * Helpers that end the process on a poisoned state, clamp a duration to 32-bit milliseconds and
 * count the loaders running on the current thread.
 */
#include "velmorrith/local-retrieval/idle_cache.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmorrith::idle_cache {

namespace {
// Loaders this thread is running (a loader may load another slot).
thread_local int loaders_running = 0;
}  // namespace

void stop_poisoned() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kPoisonedText.size()), kPoisonedText.data());
  std::fflush(stderr);
  std::abort();
}

// Fractions are cut off: 1,999,999 ns gives 1.
std::uint32_t saturating_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto ms = d.count() / 1'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return ms >= static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(ms);
}

bool loading_on_this_thread() { return loaders_running > 0; }

namespace detail {
// A count, not a flag: when a nested loader ends, the outer one still shows as running.
LoaderScope::LoaderScope() { ++loaders_running; }
LoaderScope::~LoaderScope() { --loaders_running; }
}  // namespace detail

}  // namespace velmorrith::idle_cache
