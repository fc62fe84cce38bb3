#pragma once
// Reading a large file whole in the background (to check it against its pin) beside a program
// that may be paging its own code in from the same disk, as after a reboot: the read leaves the
// disk to the program. It asks for no read-ahead (the kernel would otherwise queue megabytes
// ahead of what is used, and every page-in of the program would wait behind them), reads in
// kSharedReadStep steps, and before each step pauses while the rest of the program reads from
// the disk (for as long as its reads go on and at most three of its own steps' time, from 2 to
// 200 ms; then one step goes anyway, so a read beside a busy program keeps at least a quarter of
// the disk and ends).
//
// Thread safety: each call is independent; `program_disk_reads` reads only the process's own
// counters.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

namespace velmorrith::support {

inline constexpr std::size_t kSharedReadStep = 256u << 10;  // bytes

// What the rest of the process has read from the disk so far: its major page faults and the bytes
// its other threads had read from the block device (the calling thread's own reads left out), as
// one count that only rises. 0 when the system tells neither.
[[nodiscard]] std::uint64_t program_disk_reads();

struct SharedRead {
  // Reads up to `size` bytes of `fd` into `buffer` (read(2) when unset; a slow disk in tests).
  std::function<ssize_t(int fd, char* buffer, std::size_t size)> read;
  // The count the pauses watch (program_disk_reads when unset).
  std::function<std::uint64_t()> program_reads;
  // Looked at before each step and during a pause: a stop ends the read with ECANCELED. Empty:
  // never stops.
  std::stop_token stop;
};

// Reads `fd` from where it stands to its end, handing each step's bytes to `sink` in order. The
// errno of a read that failed, or ECANCELED once `how.stop` was requested.
[[nodiscard]] std::expected<void, int> read_sharing_the_disk(int fd, const std::function<void(std::string_view)>& sink,
                                                             const SharedRead& how = {});

}  // namespace velmorrith::support
