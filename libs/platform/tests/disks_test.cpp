#include "velmorrith/platform/disks.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace velmorrith::platform::disks {
namespace {

TEST(Mountinfo, ParsesFieldsDecodesEscapesAndSkipsMalformedLines) {
  const std::string text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
      "not a mountinfo line\n"
      "40 22 0:35 / /media/My\\040Disk\\134x rw,nosuid - vfat /dev/sdb\\0401 rw\n"
      "41 22 0:36 /sub /run/user/1000 rw,nosuid,nodev master:3 unbindable - tmpfs tmpfs rw,size=100k\n"
      "42 22 0:37 / /nodash rw shared:1 ext4 /dev/x rw\n"
      "43 22 x:37 / /badnumber rw - ext4 /dev/x rw\n";
  auto m = parse_mountinfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mount_id, 22u);
  EXPECT_EQ(m[0].parent_id, 1u);
  EXPECT_EQ(m[0].major, 259u);
  EXPECT_EQ(m[0].minor, 2u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/nvme0n1p2");
  EXPECT_EQ(m[0].super_options, "rw,errors=remount-ro");
  EXPECT_EQ(m[1].mount_point, "/media/My Disk\\x");
  EXPECT_EQ(m[1].source, "/dev/sdb 1");
  EXPECT_EQ(m[2].root, "/sub");
  EXPECT_EQ(m[2].mount_point, "/run/user/1000");
  EXPECT_EQ(m[2].fs_type, "tmpfs");
  EXPECT_EQ(decode_octal_escapes("a\\011b\\012c\\\\d\\9xy\\"), "a\tb\nc\\\\d\\9xy\\");
}

// Whether "/" as this process sees it is the root of a mount; not in a chroot into a folder.
bool root_is_a_mount() {
  struct statx st{};
  if (::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &st) != 0) return true;
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return true;  // unknown: expect one
  return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

TEST(Mountinfo, ThisProcessHasARootMount) {
  if (!root_is_a_mount()) GTEST_SKIP() << "\"/\" is no mount point here (a chroot into a folder), so none is listed";
  bool root = false;
  for (const auto& e : read_mountinfo()) root = root || e.mount_point == "/";
  EXPECT_TRUE(root);
  EXPECT_TRUE(available_space_for("/").has_value());
}

// A chroot into a plain folder lists no mount for "/" (nor any other: its /proc is not mounted),
// yet the folder's disk has free space, and callers such as the originals cache's budget read
// "none" as "nothing fits".
TEST(AvailableSpace, InsideAChrootWhoseRootIsNoListedMount) {
  std::string dir = (std::filesystem::temp_directory_path() / "velmorrith-chroot-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::filesystem::create_directory(std::filesystem::path(dir) / "made");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may chroot as it is; anyone else does it in a user namespace of their own.
    if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
    if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
    if (!read_mountinfo().empty()) ::_exit(4);
    const bool ok = available_space_for("/").has_value() && available_space_for("/made").has_value() &&
                    available_space_for("/made/not/yet/made").has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no chroot here: not root and no user namespace (unshare --user)";
  ASSERT_NE(WEXITSTATUS(status), 4) << "the chroot still lists mounts";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no free space found for a path inside the chroot";
}

TEST(AvailableSpace, TheLongestMountPointByComponentWinsAndTheLaterOnATie) {
  const std::vector<Disk> disks{{"/", 1}, {"/home", 2}, {"/home/al", 3}, {"/ho", 4}, {"/data/", 5}, {"/data", 6}};
  struct Case {
    const char* path;
    std::optional<std::uint64_t> free;
  };
  const Case cases[] = {{"/home/al/x", 3}, {"/home/alice", 2}, {"/home", 2}, {"/hom", 1}, {"/homex/y", 1},
                        {"/data/file", 5}, {"/data", 5},       {"/", 1},    {"relative/path", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(available_space_for(c.path, disks), c.free) << c.path;
  const std::vector<Disk> tie{{"/mnt", 7}, {"/mnt", 8}};
  EXPECT_EQ(available_space_for("/mnt/a", tie), 8u);
  EXPECT_EQ(available_space_for("/x", std::vector<Disk>{{"/y", 1}}), std::nullopt);
}

}  // namespace
}  // namespace velmorrith::platform::disks
