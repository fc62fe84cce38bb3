#pragma once
// The computer's mounted file systems, read from /proc/self/mountinfo, and the free space of the
// disk that holds a path.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::disks {

// One line of /proc/self/mountinfo; the path fields have their octal escapes ("\040") decoded.
struct MountEntry {
  std::uint64_t mount_id = 0;
  std::uint64_t parent_id = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the mounted directory inside its file system
  std::string mount_point;  // where it is mounted
  std::string options;      // per-mount options ("rw,nosuid")
  std::string fs_type;      // "ext4", "tmpfs", "fuse.sshfs"
  std::string source;       // the device or "none"
  std::string super_options;
};

// The entries of a mountinfo text in order; malformed lines are left out.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);
// "\040" -> " ", "\134" -> "\"; other text unchanged.
[[nodiscard]] std::string decode_octal_escapes(std::string_view text);
// The entries of this process's /proc/self/mountinfo; empty when it cannot be read.
[[nodiscard]] std::vector<MountEntry> read_mountinfo();

struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t available_bytes = 0;  // free bytes an unprivileged user may take
};

// Every mount point with its available space (statvfs); mounts statvfs refuses are left out.
[[nodiscard]] std::vector<Disk> list_disks();

// The available space of the disk whose mount point is the longest leading part of `path`,
// compared component by component and counted in bytes of the mount point (on a tie the later
// disk wins); nothing when no disk matches.
[[nodiscard]] std::optional<std::uint64_t> available_space_for(const std::filesystem::path& path,
                                                               std::span<const Disk> disks);
// The available space of the file system that holds `path` (or its nearest existing folder),
// whether or not its mount point is listed; the listed disks for a relative path.
[[nodiscard]] std::optional<std::uint64_t> available_space_for(const std::filesystem::path& path);

}  // namespace velmorrith::platform::disks
