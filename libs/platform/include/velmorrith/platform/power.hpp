#pragma once
// Whether the computer runs on a low battery, from the kernel's power-supply tree
// (/sys/class/power_supply), cached for a minute because the folder watcher and the
// text-recognition worker ask often.
//
// Thread safety: `LowBatteryProbe` may be used from any thread; its cache lock makes the
// read-refresh-store sequence atomic, so at most one reading a minute is made by all callers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::platform::power {

// What the power-supply tree says, in the terms the low-battery rule uses.
struct PowerStatus {
  std::uint8_t line = 255;     // 1: a mains or USB supply is online; 0: discharging on battery; 255: unknown
  std::uint8_t percent = 255;  // the battery's charge, 255 when unknown
  friend bool operator==(const PowerStatus&, const PowerStatus&) = default;
};

// Reads `dir` (normally /sys/class/power_supply): any online "Mains" or "USB" supply gives line
// 1; else a "Battery" whose status is "Discharging" gives 0; else 255. The percent is the first
// battery's "capacity" (0 to 100), else 255.
[[nodiscard]] PowerStatus read_power_status(const std::filesystem::path& dir);

// On battery (line 0) and below 20 percent (an unknown 255 is not below 20).
[[nodiscard]] bool is_low(const PowerStatus& status);

class LowBatteryProbe {
 public:
  LowBatteryProbe(support::Clock& clock, std::filesystem::path dir = "/sys/class/power_supply");
  // The cached answer while fewer than 60 whole seconds have passed since the last reading;
  // otherwise a new reading, cached. A poisoned cache lock answers false.
  [[nodiscard]] bool is_low_battery();
  // How many readings of the tree were made (for tests).
  [[nodiscard]] std::uint64_t readings() const;

 private:
  struct Cache {
    std::optional<support::Clock::MonoTime> read_at;
    bool low = false;
    std::uint64_t readings = 0;
  };
  support::Clock& clock_;
  const std::filesystem::path dir_;
  mutable support::PoisonableMutex<Cache> cache_{"battery cache lock"};
};

// The process-wide probe over the system clock and the real tree.
[[nodiscard]] bool is_low_battery();

}  // namespace velmorrith::platform::power
