#pragma once
// The command bodies of the platform probes and the platform-support commands, and the
// microphone consent reading the capture diagnosis reports.

#include "velmorrith/platform/shell.hpp"
#include "wire.hpp"

namespace velmorrith::desktop::device_probes {

struct CapturePermissionStatus {
  wire::PermissionState microphone = wire::PermissionState::unknown;
  wire::PermissionState system_audio = wire::PermissionState::not_required;
};

// The sound server's answer for the microphone; system audio needs no permission here.
[[nodiscard]] CapturePermissionStatus microphone_consent_probe();
// {"microphone": ..., "system_audio": ...}
[[nodiscard]] std::string write(const CapturePermissionStatus& status);

void device_hostname(platform::shell::CommandRequest req);
void disk_encryption_status(platform::shell::CommandRequest req);
void open_privacy_settings(platform::shell::CommandRequest req);
void capture_permission_status(platform::shell::CommandRequest req);
void power_low_battery(platform::shell::CommandRequest req);
void platform_support(platform::shell::CommandRequest req);
void desktop_platform_info(platform::shell::CommandRequest req);

// Practice voice: one speaker for the process.
void practice_voice_available(platform::shell::CommandRequest req);
void practice_voice_speak(platform::shell::CommandRequest req);
void practice_voice_stop(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::device_probes
