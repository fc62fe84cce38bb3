/*
 * Turns running totals of billed seconds into separate usage reports. The thread body owns a meter
 * and drives its passes off the monotonic clock; a pass compares a vendor's total with what was
 * last reported and hands the difference to the emitter. The wall clock is read once, to build the
 * report ids.
 */
#include "live/cloud_usage.hpp"

#include <cmath>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::desktop::live {

using namespace std::chrono_literals;

std::function<void(const CloudUsageReport&)> usage_emitter(std::weak_ptr<platform::shell::App> app) {
  return [app = std::move(app)](const CloudUsageReport& r) {
    auto strong = app.lock();
    if (!strong) return;
    auto sent = strong->emit(kCloudUsageEvent, wire::write(wire::CloudUsageReportPayload{r.report_id, r.seconds, r.provider}));
    if (!sent) support::diag("TB-10", "{}", sent.error().message);
  };
}

void CloudUsageMeter::report_cloud_usage() {
  for (std::size_t i = 0; i < vendors_.size(); ++i) {
    const double total = *lock_or_stop(*vendors_[i].second);
    const double delta = total - last_reported_[i];
    // Growth of 0.4 s is skipped with last_reported_ untouched, so if the total then reaches 0.7 s
    // the next pass reports all 0.7.
    if (!(delta >= 0.5)) continue;  // also a delta that is not a number
    ++sequence_;
    emit_(CloudUsageReport{std::to_string(run_start_us_) + "-" + std::to_string(sequence_), delta, vendors_[i].first});
    last_reported_[i] = total;
  }
}

void cloud_usage_meter(CloudUsageInputs in) {
  const auto since_epoch = in.clock->now().time_since_epoch();
  const auto run_start = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  CloudUsageMeter meter(std::move(in.vendors), std::move(in.emit), run_start < 0 ? 0 : static_cast<std::uint64_t>(run_start));
  auto last_pass = in.clock->monotonic_now();
  while (!in.stop->load()) {
    // Short ticks let a stop be noticed within about 100 ms instead of a whole interval.
    in.clock->sleep_for(100ms);
    const auto now = in.clock->monotonic_now();
    if (now - last_pass < in.interval) continue;
    last_pass = now;
    meter.report_cloud_usage();
  }
  meter.report_cloud_usage();
}

}  // namespace velmorrith::desktop::live
