#pragma once
// System information: the processor count, the physical memory status, and this process's CPU
// time and resident size. `system_info()` reads the live system (/proc on Linux); tests pass a
// `FakeSystemInfo` to the code that asks.
//
// Thread safety: the live reader keeps no state and may be used from any thread; a fake is
// guarded by its own lock.

#include <cstdint>
#include <mutex>
#include <optional>

namespace velmorrith::platform::sysinfo {

struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Logical processors; 1 when the system reports none or cannot be asked.
  [[nodiscard]] virtual unsigned logical_processors() const = 0;
  // Total and available physical memory; zeros when it cannot be read.
  [[nodiscard]] virtual MemoryStatus memory() const = 0;
  // This process's id; none when the platform cannot give it.
  [[nodiscard]] virtual std::optional<std::uint32_t> process_id() const = 0;
  // Accumulated CPU time (user plus kernel, all threads) of this process in milliseconds.
  [[nodiscard]] virtual std::optional<std::uint64_t> process_cpu_ms() const = 0;
  // Resident (working-set) size of this process in bytes.
  [[nodiscard]] virtual std::optional<std::uint64_t> process_rss_bytes() const = 0;
};

// The live system.
const SystemInfo& system_info();

// A system whose figures the test sets.
class FakeSystemInfo final : public SystemInfo {
 public:
  unsigned logical_processors() const override {
    std::lock_guard lk(mu_);
    return cores_;
  }
  MemoryStatus memory() const override {
    std::lock_guard lk(mu_);
    return memory_;
  }
  std::optional<std::uint32_t> process_id() const override {
    std::lock_guard lk(mu_);
    return pid_;
  }
  std::optional<std::uint64_t> process_cpu_ms() const override {
    std::lock_guard lk(mu_);
    return cpu_ms_;
  }
  std::optional<std::uint64_t> process_rss_bytes() const override {
    std::lock_guard lk(mu_);
    return rss_;
  }

  void set_logical_processors(unsigned n) { std::lock_guard lk(mu_); cores_ = n; }
  void set_memory(MemoryStatus m) { std::lock_guard lk(mu_); memory_ = m; }
  void set_process_id(std::optional<std::uint32_t> pid) { std::lock_guard lk(mu_); pid_ = pid; }
  void set_process_cpu_ms(std::optional<std::uint64_t> ms) { std::lock_guard lk(mu_); cpu_ms_ = ms; }
  void set_process_rss_bytes(std::optional<std::uint64_t> b) { std::lock_guard lk(mu_); rss_ = b; }

 private:
  mutable std::mutex mu_;
  unsigned cores_ = 1;
  MemoryStatus memory_{};
  std::optional<std::uint32_t> pid_ = 1;
  std::optional<std::uint64_t> cpu_ms_ = 0;
  std::optional<std::uint64_t> rss_ = 0;
};

}  // namespace velmorrith::platform::sysinfo
