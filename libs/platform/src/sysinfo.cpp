// The live system's figures from /proc and sysconf.

#include "velmorrith/platform/sysinfo.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace velmorrith::platform::sysinfo {

namespace {

// Streams the content to its end without asking for a size, since files under /proc report a size
// of 0. An empty file gives an empty string, and nullopt means it could not be opened.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the leading digits and ignores what follows, so "12 kB" gives 12. A leading space or sign,
// no digits at all, or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> to_u64(std::string_view t) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p == t.data()) return std::nullopt;
  return v;
}

// The value in kB of one /proc/meminfo line ("MemTotal:  16318464 kB"), as bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The colon must follow the key directly, so a longer name that merely starts with the key
    // does not match. The size test comes first and keeps line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view rest = line.substr(key.size() + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      auto kb = to_u64(rest.substr(0, digits));
      if (!kb) return std::nullopt;
      // For the line shown above, 16318464 * 1024 gives 16710107136 bytes.
      return *kb * 1024;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

class LiveSystemInfo final : public SystemInfo {
 public:
  unsigned logical_processors() const override {
    // Falls back to the standard library's count when sysconf has none, and then to 1, so callers
    // may divide by the result.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n >= 1) return static_cast<unsigned>(n);
    const unsigned hc = std::thread::hardware_concurrency();
    return hc >= 1 ? hc : 1;
  }

  MemoryStatus memory() const override {
    MemoryStatus m;
    auto text = read_small_file("/proc/meminfo");
    if (!text) return m;
    // A figure that is missing or unreadable becomes 0, and the other one is still filled in.
    m.total_bytes = meminfo_bytes(*text, "MemTotal").value_or(0);
    m.available_bytes = meminfo_bytes(*text, "MemAvailable").value_or(0);
    return m;
  }

  std::optional<std::uint32_t> process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

  std::optional<std::uint64_t> process_cpu_ms() const override {
    auto text = read_small_file("/proc/self/stat");
    if (!text) return std::nullopt;
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 1));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // Fields 3.. follow; utime is field 14 and stime field 15.
    for (int index = 3; index <= 15 && rest >> field; ++index) {
      if (index == 14) utime = to_u64(field).value_or(0);
      if (index == 15) {
        stime = to_u64(field).value_or(0);
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks <= 0) return std::nullopt;
        // Multiplying before dividing keeps the fraction of a second: at 100 ticks per second, 7
        // ticks give 70 ms, where dividing first would give 0.
        return (utime + stime) * 1000 / static_cast<std::uint64_t>(ticks);
      }
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> process_rss_bytes() const override {
    auto text = read_small_file("/proc/self/statm");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    // Both columns count pages. The first is read only to get to the second: 512 resident pages of
    // 4096 bytes make 2097152 bytes.
    if (!(in >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(page);
  }
};

}  // namespace

const SystemInfo& system_info() {
  // Built on the first call, which the language makes safe from several threads, and alive until
  // the program exits. It stores no figures, so each query reads the system anew.
  static const LiveSystemInfo live;
  return live;
}

}  // namespace velmorrith::platform::sysinfo
