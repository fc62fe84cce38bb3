#pragma once
// The command bodies of the platform probes and the platform-support commands.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmorrith/platform/probes.hpp"
#include "velmorrith/platform/shell.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::desktop::account {

// The probes the blocking-pool wrappers run. The defaults are the machine's own; tests put in
// doubles (through the set-up options) that throw to see a failed join answered. Set-up
// registers one as shared state; the commands read it when they are called.
struct ProbeBodies {
  std::function<bool()> low_battery;
  std::function<platform::probes::DiskEncryption()> disk_encryption;
  std::function<bool()> voice_available;
};
// `bodies` with the machine's own probe in place of each empty member.
[[nodiscard]] ProbeBodies with_machine_probes(ProbeBodies bodies);
// The bodies `app` registered; the machine's own when it registered none.
[[nodiscard]] ProbeBodies probe_bodies(const platform::shell::App& app);

// Ends a question being read aloud, so the speak call waiting on it returns: the exit step's,
// before the pools that call waits on are joined.
void stop_speaking();

// A blocking probe's reply: its JSON text, or `fixed` when its join failed (it threw or was
// cancelled). These probes answer a value whatever happens, never an error.
[[nodiscard]] std::string joined_or(const std::expected<std::string, std::string>& joined, std::string_view fixed);

void device_hostname(platform::shell::CommandRequest req);
void disk_encryption_status(platform::shell::CommandRequest req);
void open_privacy_settings(platform::shell::CommandRequest req);
void capture_permission_status(platform::shell::CommandRequest req);
void power_low_battery(platform::shell::CommandRequest req);
void platform_support(platform::shell::CommandRequest req);
void desktop_platform_info(platform::shell::CommandRequest req);

// The machine's capability report, measured when called (well under a second), on the
// delivering thread.
void capability_probe(platform::shell::CommandRequest req);

// Practice voice: one speaker for the process.
void practice_voice_available(platform::shell::CommandRequest req);
void practice_voice_speak(platform::shell::CommandRequest req);
void practice_voice_stop(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::account
