#pragma once
// The cloud usage meter of a live session with cloud vendors: one thread that reports, vendor by
// vendor, the seconds of audio billed since the vendor's last report, at most once per 30 s
// interval and once more at the stop, as "transcript-cloud-usage-event". Growth below half a
// second is carried into a later report rather than lost.
//
// Thread safety: the meter owns its state; it locks a vendor's usage total only to read it, and
// calls the emitter with no lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/transcript_bridge.hpp"

namespace velmorrith::desktop::live {

inline constexpr std::string_view kCloudUsageEvent = "transcript-cloud-usage-event";

struct CloudUsageReport {
  std::string report_id;  // "<run_start_us>-<sequence>"
  double seconds = 0.0;
  std::string provider;
  friend bool operator==(const CloudUsageReport&, const CloudUsageReport&) = default;
};

// An emitter that sends the report through `app`; a failed emit is the line "[TB-10] ".
[[nodiscard]] std::function<void(const CloudUsageReport&)> usage_emitter(std::weak_ptr<platform::shell::App> app);

// The meter's own state and its pass.
class CloudUsageMeter {
 public:
  using Vendors = std::vector<std::pair<std::string, std::shared_ptr<CloudUsageTotal>>>;
  CloudUsageMeter(Vendors vendors, std::function<void(const CloudUsageReport&)> emit, std::uint64_t run_start_us)
      : vendors_(std::move(vendors)), emit_(std::move(emit)), last_reported_(vendors_.size(), 0.0),
        run_start_us_(run_start_us) {}
  // One pass over the vendors in order (report_cloud_usage).
  void report_cloud_usage();

 private:
  Vendors vendors_;
  std::function<void(const CloudUsageReport&)> emit_;
  std::vector<double> last_reported_;
  std::uint64_t run_start_us_;
  std::uint64_t sequence_ = 0;
};

struct CloudUsageInputs {
  CloudUsageMeter::Vendors vendors;
  std::function<void(const CloudUsageReport&)> emit;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<support::Clock> clock;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
};

// The thread body: a pass every interval (100 ms ticks), and a last one once stopped.
void cloud_usage_meter(CloudUsageInputs inputs);

}  // namespace velmorrith::desktop::live
