/*
 * Finds how many bytes are available for a path. An absolute path is put to statvfs directly,
 * climbing to the nearest folder that answers. Failing that, the mountinfo text is parsed into
 * mount entries, statvfs turns those into disks, and the deepest mount point containing the path
 * decides. The sizes come from f_bavail, which leaves out blocks reserved for privileged users.
 */
#include "velmorrith/platform/disks.hpp"

#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace velmorrith::platform::disks {

namespace {

// Splits on single spaces (mountinfo separates fields by one space; spaces inside paths are
// escaped).
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The <= keeps an empty last field: "a " gives "a" and "", and an empty line gives one empty
  // field.
  while (start <= line.size()) {
    std::size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) sp = line.size();
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

// True only when the whole text is a number that fits T; "12x" is refused, though out may have
// been written by then.
template <class T>
bool number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Compares whole components, so "/mnt/a" contains "/mnt/a/b" but not "/mnt/ab".
bool is_prefix_by_component(const std::filesystem::path& mount, const std::filesystem::path& path) {
  auto m = mount.begin();
  auto p = path.begin();
  for (; m != mount.end(); ++m, ++p) {
    if (m->empty()) continue;  // a trailing separator of the mount point
    if (p == path.end() || *m != *p) return false;
  }
  return true;
}

}  // namespace

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A first digit of at most 3 keeps the
      // value within one byte; anything else is copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto f = fields_of(line);
    // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The number of optional fields before the "-" varies, so later fields are counted from it. In
    // the sample the dash is field 7, the type 8, the source 9 and the super options 10. A
    // malformed line is skipped and parsing goes on.
    if (f.size() < 7 || dash >= f.size() || f.size() < dash + 3) continue;
    MountEntry e;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos || !number(f[0], e.mount_id) || !number(f[1], e.parent_id) ||
        !number(f[2].substr(0, colon), e.major) || !number(f[2].substr(colon + 1), e.minor)) {
      continue;
    }
    e.root = decode_octal_escapes(f[3]);
    e.mount_point = decode_octal_escapes(f[4]);
    e.options = std::string(f[5]);
    e.fs_type = std::string(f[dash + 1]);
    e.source = decode_octal_escapes(f[dash + 2]);
    if (dash + 3 < f.size()) e.super_options = std::string(f[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MountEntry> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

std::vector<Disk> list_disks() {
  std::vector<Disk> out;
  for (const auto& m : read_mountinfo()) {
    struct statvfs st {};
    // A mount that cannot be queried is left out instead of being listed with no space.
    if (::statvfs(m.mount_point.c_str(), &st) != 0) continue;
    out.push_back(Disk{m.mount_point, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return out;
}

std::optional<std::uint64_t> available_space_for(const std::filesystem::path& path, std::span<const Disk> disks) {
  const Disk* best = nullptr;
  for (const auto& d : disks) {
    if (!is_prefix_by_component(d.mount_point, path)) continue;
    // The longest containing mount point wins; with >=, the later of two entries for the same
    // mount point is taken.
    if (best == nullptr || d.mount_point.native().size() >= best->mount_point.native().size()) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  return best->available_bytes;
}

std::optional<std::uint64_t> available_space_for(const std::filesystem::path& path) {
  // The file system that holds the path, or its nearest existing folder when the path is not
  // made yet, asked directly: right even where the disk's mount point is not listed, as in a
  // chroot into a folder, whose mountinfo shows no mount for "/".
  if (path.is_absolute()) {
    for (std::filesystem::path p = path;; p = p.parent_path()) {
      struct statvfs st {};
      if (::statvfs(p.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      // The root is its own parent, so without this the loop would not end. For "/data/new/x" it
      // tries that path, then "/data/new", "/data" and "/".
      if (p == p.root_path()) break;
    }
  }
  // Reached by a relative path, or when even the root gave no answer.
  const auto disks = list_disks();
  return available_space_for(path, disks);
}

}  // namespace velmorrith::platform::disks
