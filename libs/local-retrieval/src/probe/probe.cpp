// The machine probe, the memory snapshot and the process sampler.

#include "velmorrith/local-retrieval/probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velmorrith::probe {

namespace sysinfo = platform::sysinfo;
using namespace std::chrono_literals;

// Counts the thresholds that lie above the available memory, so the level rises as memory falls.
// Memory exactly equal to a threshold does not count towards it.
std::uint8_t memory_level(std::uint64_t available_bytes) {
  std::uint8_t level = 0;
  for (std::uint64_t entry : kMemoryLevelEntry) {
    if (available_bytes < entry) ++level;
  }
  return level;
}

// Either condition is enough. The total limit is inclusive, the available limit is not.
bool is_low_ram(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  return total_bytes <= kLowTotalBytes || available_bytes < kLowAvailableBytes;
}

// Upper bounds are inclusive: exactly 50 ms is tier 0, and one nanosecond more is tier 1.
std::uint8_t tier_for(std::chrono::nanoseconds p95) {
  if (p95 <= 50ms) return 0;
  if (p95 <= 75ms) return 1;
  if (p95 <= 110ms) return 2;
  return 3;
}

std::string_view tier_name(std::uint8_t tier) {
  switch (tier) {
    case 0:
      return "S";
    case 1:
      return "M";
    case 2:
      return "L";
    default:
      return "XL";
  }
}

// Rounds down and treats negative durations as 0. Whole seconds and the remainder are converted
// apart: 1,234,567,890 ns gives 1000 + 234 = 1234.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return ns / 1'000'000'000 * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

ProbeReport report_for(std::chrono::nanoseconds p95, const sysinfo::SystemInfo& system) {
  ProbeReport r;
  r.p95 = p95;
  // A reported count of 0 processors becomes 1.
  r.logical_cores = std::max(1u, system.logical_processors());
  const sysinfo::MemoryStatus m = system.memory();
  r.total_memory_bytes = m.total_bytes;
  r.available_memory_bytes = m.available_bytes;
  r.low_ram = is_low_ram(m.total_bytes, m.available_bytes);
  std::uint8_t tier = tier_for(p95);
  // With little memory the large-index strategies are off the table whatever the speed.
  if (r.low_ram && tier >= 2) tier = 1;
  r.tier = tier;
  // Must follow the low-memory cap. A p95 of 120 ms starts as tier 3, but on a low-memory machine
  // it has become tier 1 by now and so counts as implemented.
  r.strategy_implemented = tier != 3;
  r.brute_force_limit = kBruteForceLimit;
  return r;
}

namespace {

// The largest cosine similarity of the query to any vector, in single precision.
float scan(const std::vector<float>& vectors, const std::vector<float>& query) {
  // Starts at the lowest finite float so that a negative cosine can still be the best. The result
  // keeps this value if there are no vectors.
  float best = -std::numeric_limits<float>::max();
  const std::size_t n = vectors.size() / kProbeDimension;
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = vectors.data() + i * kProbeDimension;
    float dot = 0, qq = 0, vv = 0;
    for (std::size_t d = 0; d < kProbeDimension; ++d) {
      dot += query[d] * v[d];
      qq += query[d] * query[d];
      vv += v[d] * v[d];
    }
    // A zero-length vector has no direction, so its similarity is taken as 0 instead of dividing
    // by zero.
    const float cos = (vv == 0 || qq == 0) ? 0.0f : dot / (std::sqrt(vv) * std::sqrt(qq));
    best = std::max(best, cos);
  }
  return best;
}

}  // namespace

// Times repeated brute-force scans over random vectors and grades the machine by the 95th
// percentile. The data is built before the clock starts, so only the scans are measured.
ProbeReport probe_machine(const sysinfo::SystemInfo& system) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> vectors(static_cast<std::size_t>(kBruteForceLimit) * kProbeDimension);
  for (float& x : vectors) x = uniform(rng);
  std::vector<float> query(kProbeDimension);
  for (float& x : query) x = uniform(rng);

  std::vector<std::chrono::nanoseconds> times;
  times.reserve(kProbePasses);
  volatile float sink = 0;  // keeps every scan's result alive
  for (int pass = 0; pass < kProbePasses; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    const float best = scan(vectors, query);
    times.push_back(std::chrono::steady_clock::now() - start);
    sink = sink + best;
  }
  std::sort(times.begin(), times.end());
  // Nearest-rank percentile, shifted to a zero-based index: 10 passes would give ceil(9.5) - 1 =
  // 9, the slowest one. The times must already be sorted.
  const std::size_t index = std::min<std::size_t>(
      static_cast<std::size_t>(std::ceil(kProbePasses * 0.95)) - 1, kProbePasses - 1);
  return report_for(times[index], system);
}

ProbeReport probe_machine() { return probe_machine(sysinfo::system_info()); }

MemorySnapshot memory_snapshot(const sysinfo::SystemInfo& system) {
  const sysinfo::MemoryStatus m = system.memory();
  // The flag is worked out from the same reading as the two figures, so the three agree with each
  // other.
  return MemorySnapshot{m.total_bytes, m.available_bytes, is_low_ram(m.total_bytes, m.available_bytes)};
}

MemorySnapshot memory_snapshot() { return memory_snapshot(sysinfo::system_info()); }

std::optional<std::uint64_t> process_rss_bytes(const sysinfo::SystemInfo& system) {
  if (!system.process_id()) return std::nullopt;
  return system.process_rss_bytes();
}

std::optional<std::uint64_t> process_rss_bytes() { return process_rss_bytes(sysinfo::system_info()); }

// Takes the first CPU and clock readings here, so the first cpu_percent call covers the time since
// creation. Without a process id or a CPU reading there is no sampler.
std::optional<ProcessSampler> ProcessSampler::create(const sysinfo::SystemInfo& system, const support::Clock& clock) {
  auto pid = system.process_id();
  if (!pid) return std::nullopt;
  auto cpu = system.process_cpu_ms();
  if (!cpu) return std::nullopt;
  return ProcessSampler(system, clock, *pid, clock.monotonic_now(), *cpu);
}

std::optional<ProcessSampler> ProcessSampler::create() {
  // Static, so the clock outlives this call; the sampler goes on reading it through clock_.
  static const std::shared_ptr<support::Clock> clock = support::system_clock();
  return create(sysinfo::system_info(), *clock);
}

// Gives CPU time used since the previous reading as a share of elapsed time. It is not divided by
// the number of cores: 500 ms of CPU time in 250 ms is 200 percent. If the CPU reading fails, the
// old baseline stays and the next call covers the longer span.
std::optional<double> ProcessSampler::cpu_percent() {
  auto cpu = system_->process_cpu_ms();
  if (!cpu) return std::nullopt;
  const auto now = clock_->monotonic_now();
  const double elapsed = std::chrono::duration<double>(now - previous_at_).count();
  // A counter that went backwards counts as no use; the unsigned subtraction would otherwise wrap
  // to a huge number.
  const std::uint64_t delta = *cpu >= previous_cpu_ms_ ? *cpu - previous_cpu_ms_ : 0;
  const double percent = static_cast<double>(delta) / (elapsed * 1000.0) * 100.0;
  previous_at_ = now;
  previous_cpu_ms_ = *cpu;
  // With no time elapsed the division gives infinity or NaN. The baseline has already moved on by
  // then.
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

}  // namespace velmorrith::probe
