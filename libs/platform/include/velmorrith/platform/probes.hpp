#pragma once
// Small questions about the computer, each answered without keeping state: its host name,
// whether the root file system sits on an encrypted block device, whether the sound server lets
// this user record, and opening the desktop's sound settings. All read /proc, /sys and the
// sound server directly or start a program from a fixed table with a fixed argument list; no
// environment value or argument text reaches a shell.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::probes {

// The host name; bytes that are not UTF-8 become U+FFFD; "localhost" when the system gives none.
[[nodiscard]] std::string device_hostname();

enum class DiskEncryption { On, Off, Unknown };

// The block device stack under `root` (normally "/"): its device number, then
// `<sys>/dev/block/<major>:<minor>` and every device below it through `slaves/`. A device-mapper
// target whose `dm/uuid` begins with "CRYPT-" anywhere in the stack is On; a stack resolved to
// real devices without one is Off; a file system on no block device (overlay, tmpfs, a
// container's root) is Unknown.
[[nodiscard]] DiskEncryption disk_encryption_status(const std::filesystem::path& root = "/",
                                                    const std::filesystem::path& sys = "/sys");
// The same, from a device number.
[[nodiscard]] DiskEncryption disk_encryption_of(std::uint32_t major, std::uint32_t minor,
                                                const std::filesystem::path& sys);

// The sound server's answer for recording: Deny when it refuses this user, Allow when it serves
// a default source, none when no server answers. The three slots follow the order the consent
// rule reads them in; this platform has one reading, given as the last.
struct ConsentReadings {
  std::optional<std::string> machine;
  std::optional<std::string> user;
  std::optional<std::string> user_unpackaged;
};
[[nodiscard]] ConsentReadings read_microphone_consent();

enum class Permission { Granted, Denied, Unknown };
// Any "Deny" (exactly) wins; else any "Allow" (exactly) grants; else unknown.
[[nodiscard]] Permission decide_consent(const ConsentReadings& readings);

// The settings programs tried in order for the sound and microphone pages.
struct SettingsProgram {
  std::vector<std::string> argv;
};
[[nodiscard]] std::span<const SettingsProgram> sound_settings_programs();

// Starts the first program of `programs` found on PATH, without waiting; the system's error
// text when none can be started. `launch` is the process launcher (replaced in tests).
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
[[nodiscard]] std::expected<void, std::string> open_settings(std::span<const SettingsProgram> programs,
                                                             const Launcher& launch);

}  // namespace velmorrith::platform::probes
