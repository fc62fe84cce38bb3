#pragma once
// The machine probe: how fast this computer scans dense vectors (a speed tier), whether memory
// is tight, and how much CPU and memory this process uses.
//
// Thread safety: `probe_machine`, `memory_snapshot` and `process_rss_bytes` keep no state and
// may run on any thread. A `ProcessSampler` belongs to the thread that made it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velmorrith/platform/sysinfo.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::probe {

// Low memory: at most 8 GiB in all, or less than 1.5 GiB available.
inline constexpr std::uint64_t kLowTotalBytes = 8'589'934'592;
inline constexpr std::uint64_t kLowAvailableBytes = 1'610'612'736;
// Vectors scanned per pass (the dense index's exact-scan limit) and their width.
inline constexpr std::uint32_t kBruteForceLimit = 25'000;
inline constexpr std::size_t kProbeDimension = 384;
inline constexpr int kProbePasses = 20;

// Memory pressure levels by available physical memory, 0 (none) to 6 (critical): level k is
// reached below kMemoryLevelEntry[k - 1] bytes (1536, 1024, 800, 600, 400 and 150 MiB). The
// memory elasticity evaluator and the indexer's embedding stage read memory by the same levels.
inline constexpr std::array<std::uint64_t, 6> kMemoryLevelEntry = {1'610'612'736, 1'073'741'824, 838'860'800,
                                                                   629'145'600,   419'430'400,   157'286'400};
[[nodiscard]] std::uint8_t memory_level(std::uint64_t available_bytes);

struct ProbeReport {
  std::chrono::nanoseconds p95{};
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  bool low_ram = false;
  unsigned logical_cores = 1;
  std::uint32_t brute_force_limit = kBruteForceLimit;
  bool strategy_implemented = true;
  std::uint8_t tier = 0;
};

struct MemorySnapshot {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool low_ram = false;
};

[[nodiscard]] bool is_low_ram(std::uint64_t total_bytes, std::uint64_t available_bytes);
// The tier of a scan time before the low-memory cap: 0 up to 50 ms, 1 up to 75 ms, 2 up to
// 110 ms, else 3 (bounds inclusive).
[[nodiscard]] std::uint8_t tier_for(std::chrono::nanoseconds p95);
// The report for a measured time on a system (tier, low-memory cap, strategy flag).
[[nodiscard]] ProbeReport report_for(std::chrono::nanoseconds p95, const platform::sysinfo::SystemInfo& system);
// "S", "M", "L" or "XL".
[[nodiscard]] std::string_view tier_name(std::uint8_t tier);
// Whole milliseconds, rounded down.
[[nodiscard]] std::uint64_t whole_ms(std::chrono::nanoseconds d);

// Times 20 exact cosine scans of 25,000 random vectors and reports the 95th percentile.
[[nodiscard]] ProbeReport probe_machine();
[[nodiscard]] ProbeReport probe_machine(const platform::sysinfo::SystemInfo& system);

[[nodiscard]] MemorySnapshot memory_snapshot();
[[nodiscard]] MemorySnapshot memory_snapshot(const platform::sysinfo::SystemInfo& system);

[[nodiscard]] std::optional<std::uint64_t> process_rss_bytes();
[[nodiscard]] std::optional<std::uint64_t> process_rss_bytes(const platform::sysinfo::SystemInfo& system);

// This process's CPU use between readings.
class ProcessSampler {
 public:
  // None when this process cannot be found.
  [[nodiscard]] static std::optional<ProcessSampler> create();
  [[nodiscard]] static std::optional<ProcessSampler> create(const platform::sysinfo::SystemInfo& system,
                                                            const support::Clock& clock);
  // Percent of one processor since the previous reading (400 for four busy processors); none
  // when the process is gone or no time has passed.
  [[nodiscard]] std::optional<double> cpu_percent();

 private:
  ProcessSampler(const platform::sysinfo::SystemInfo& system, const support::Clock& clock, std::uint32_t pid,
                 support::Clock::MonoTime at, std::uint64_t cpu_ms)
      : system_(&system), clock_(&clock), pid_(pid), previous_at_(at), previous_cpu_ms_(cpu_ms) {}

  const platform::sysinfo::SystemInfo* system_;
  const support::Clock* clock_;
  std::uint32_t pid_;
  support::Clock::MonoTime previous_at_;
  std::uint64_t previous_cpu_ms_;
};

}  // namespace velmorrith::probe
