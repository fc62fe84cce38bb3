/*
 * Reads a directory of power supply entries and condenses it into a line state and a charge
 * percentage, from which a low-battery flag is derived. The probe keeps that flag and the time of
 * its reading behind one lock, so calls less than 60 seconds apart reuse it instead of reading the
 * files again. The free function at the end shares one probe across the process.
 */
#include "velmorrith/platform/power.hpp"

#include <algorithm>
#include <fstream>
#include <vector>
#include <string>

namespace velmorrith::platform::power {

namespace {

namespace fs = std::filesystem;

std::string read_word(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

PowerStatus read_power_status(const fs::path& dir) {
  PowerStatus status;
  bool online_supply = false;
  bool discharging = false;
  std::optional<int> capacity;
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (const auto& entry : fs::directory_iterator(dir, ec)) supplies.push_back(entry.path());
  std::sort(supplies.begin(), supplies.end());
  for (const fs::path& supply : supplies) {
    const std::string type = read_word(supply / "type");
    if (type == "Mains" || type == "USB") {
      if (read_word(supply / "online") == "1") online_supply = true;
    } else if (type == "Battery") {
      if (read_word(supply / "status") == "Discharging") discharging = true;
      // The first battery in sorted path order with a valid reading supplies the percentage; later
      // batteries still count towards discharging.
      if (!capacity) {
        const std::string text = read_word(supply / "capacity");
        // Three digits at most keep stoi in range: "87" is accepted, "250" parses but is dropped
        // below, "-1" fails the digit test.
        if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos) {
          const int value = std::stoi(text);
          if (value <= 100) capacity = value;
        }
      }
    }
  }
  // An online supply outranks a discharging battery. With neither, the line is 255 and is_low
  // stays false whatever the charge.
  status.line = online_supply ? 1 : discharging ? 0 : 255;
  if (capacity) status.percent = static_cast<std::uint8_t>(*capacity);
  return status;
}

bool is_low(const PowerStatus& status) { return status.line == 0 && status.percent < 20; }

LowBatteryProbe::LowBatteryProbe(support::Clock& clock, fs::path dir) : clock_(clock), dir_(std::move(dir)) {}

bool LowBatteryProbe::is_low_battery() {
  const auto now = clock_.monotonic_now();
  auto cache = cache_.lock();
  if (!cache) return false;
  Cache& c = **cache;
  if (c.read_at && std::chrono::duration_cast<std::chrono::seconds>(now - *c.read_at).count() < 60) return c.low;
  c.low = is_low(read_power_status(dir_));
  c.read_at = now;
  ++c.readings;
  return c.low;
}

std::uint64_t LowBatteryProbe::readings() const {
  auto cache = cache_.lock();
  return cache ? (*cache)->readings : 0;
}

bool is_low_battery() {
  static support::SystemClock clock;
  static LowBatteryProbe probe(clock);
  return probe.is_low_battery();
}

}  // namespace velmorrith::platform::power
