#pragma once
// Wire form of the capture records: `AudioInputDevice` and `MicDiagnosis`, members in their
// wire order.

#include <cstdint>
#include <optional>
#include <string>

#include "wire.hpp"

namespace velmorrith::desktop::wire {

struct AudioInputDevice {
  std::string name;
  std::optional<float> volume;     // null when unknown or not finite
  std::optional<bool> muted;       // null when unknown
  std::optional<bool> is_virtual;  // "virtual"; null when unknown
  std::optional<std::uint32_t> sample_rate;  // Hz; null when unknown
};

struct MicDiagnosis {
  PermissionState permission = PermissionState::unknown;
  std::optional<std::uint64_t> input_devices;
  std::optional<AudioInputDevice> default_input;
  AudioDeviceState failure = AudioDeviceState::none;
  std::uint64_t restart_failures = 0;
};

void write_value(json::Writer& w, const AudioInputDevice& d);
// {"permission":…,"inputDevices":…,"defaultInput":…,"failure":…,"restartFailures":…}
[[nodiscard]] std::string write(const MicDiagnosis& d);

}  // namespace velmorrith::desktop::wire
