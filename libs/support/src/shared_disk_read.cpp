#include "velmorrith/support/shared_disk_read.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::support {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The "read_bytes" line of a /proc io file; 0 when it cannot be read.
std::uint64_t read_bytes_of(const char* io_file) {
  auto text = read_file(io_file, 4096);
  if (!text) return 0;
  const std::string_view key = "read_bytes: ";
  const auto at = text->find(key);
  if (at == std::string::npos) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = at + key.size(); i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>((*text)[i] - '0');
  }
  return n;
}

}  // namespace

std::uint64_t program_disk_reads() {
  rusage usage{};
  const std::uint64_t faults = ::getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<std::uint64_t>(usage.ru_majflt) : 0;
  // The process's count holds this thread's too, read first so the difference never wraps.
  const std::uint64_t mine = read_bytes_of("/proc/thread-self/io");
  const std::uint64_t all = read_bytes_of("/proc/self/io");
  return faults + (all > mine ? all - mine : 0);
}

std::expected<void, int> read_sharing_the_disk(int fd, const std::function<void(std::string_view)>& sink,
                                               const SharedRead& how) {
  const auto others = [&how] { return how.program_reads ? how.program_reads() : program_disk_reads(); };
  const auto cancelled = [&how] { return how.stop.stop_requested(); };
  // Only what is asked is read: no read-ahead queued before the program's own reads.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::vector<char> chunk(kSharedReadStep);
  std::uint64_t seen = others();
  Steady::duration step_time{};
  for (;;) {
    if (cancelled()) return std::unexpected(ECANCELED);
    // Off the disk while the program reads from it, for up to three of this read's own steps: a
    // page-in then meets no queue of ours, and this read keeps at least a quarter of the disk.
    const auto limit = std::clamp<Steady::duration>(3 * step_time, 2ms, 200ms);
    for (const auto since = Steady::now();;) {
      const std::uint64_t now_seen = others();
      if (now_seen == seen) break;
      seen = now_seen;
      if (Steady::now() - since >= limit) break;
      if (cancelled()) return std::unexpected(ECANCELED);
      std::this_thread::sleep_for(1ms);
    }
    const auto began = Steady::now();
    const ssize_t n = how.read ? how.read(fd, chunk.data(), chunk.size()) : ::read(fd, chunk.data(), chunk.size());
    step_time = Steady::now() - began;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return {};
    sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace velmorrith::support
