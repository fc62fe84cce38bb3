#include "wire_retrieval.hpp"

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

std::string write(const repair::RepairVerdict& verdict) {
  json::Writer w;
  w.begin_object();
  if (std::holds_alternative<repair::Unchanged>(verdict)) {
    w.key("kind").value("unchanged");
  } else if (const auto* a = std::get_if<repair::Accepted>(&verdict)) {
    w.key("kind").value("accepted").key("repaired").value(a->repaired);
  } else {
    w.key("kind").value("rejectedHallucination").key("reason").value(std::get<repair::Rejected>(verdict).reason);
  }
  w.end_object();
  return w.take();
}

json::Value machine_capability(const probe::ProbeReport& report) {
  return json::Value(json::Object{
      {"logical_cores", json::Value(static_cast<std::uint64_t>(report.logical_cores))},
      {"measured_p95_ms", json::Value(probe::whole_ms(report.p95))},
      {"tier", json::Value(std::string(probe::tier_name(report.tier)))},
      {"strategy_implemented", json::Value(report.strategy_implemented)},
      {"low_ram_mode", json::Value(report.low_ram)},
      {"total_memory_mb", json::Value(report.total_memory_bytes >> 20)},
  });
}

}  // namespace velmorrith::desktop::wire
