#pragma once
// The wire form of the retrieval family's replies: the verdict of the transcript-repair gate and
// the machine capability. Compact JSON objects, members in the order written here.

#include <string>

#include "velmorrith/core-algo/repair/gate.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// {"kind":"unchanged"} | {"kind":"accepted","repaired":...} |
// {"kind":"rejectedHallucination","reason":...}
std::string write(const repair::RepairVerdict& verdict);

// The reply of `capability_probe`: logical_cores, measured_p95_ms, tier, strategy_implemented,
// low_ram_mode, total_memory_mb, in this order.
json::Value machine_capability(const probe::ProbeReport& report);

}  // namespace velmorrith::desktop::wire
