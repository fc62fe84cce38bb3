/*
 * Tells a polling caller when a catch-up is due, by comparing how far the monotonic and wall
 * clocks moved between ticks.
 */
#include "velmorrith/folder-index/watch.hpp"

namespace velmorrith::folder_index {

CatchUpClock::CatchUpClock(const support::Clock& clock) : CatchUpClock(clock.monotonic_now(), clock.now()) {}

CatchUpClock::CatchUpClock(support::Clock::MonoTime now, support::Clock::WallTime wall)
    : last_wall_(wall), last_catch_up_(now), last_tick_(now) {}

CatchUpClock::Due CatchUpClock::tick(support::Clock::MonoTime now, support::Clock::WallTime wall) {
  using std::chrono::nanoseconds;
  const nanoseconds mono_step = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(now - last_tick_));
  // A wall clock set back counts as no step.
  const nanoseconds wall_step = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(wall - last_wall_));
  last_tick_ = now;
  last_wall_ = wall;
  // Setting the wall clock forward past the threshold also reports Wake.
  if (wall_step > mono_step + kWakeThreshold) {
    // A wake restarts the period too, so Periodic comes at least kPeriod later.
    last_catch_up_ = now;
    return Due::Wake;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_catch_up_) >= kPeriod) {
    last_catch_up_ = now;
    return Due::Periodic;
  }
  return Due::None;
}

}  // namespace velmorrith::folder_index
