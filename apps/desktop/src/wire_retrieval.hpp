#pragma once
// The wire form of the retrieval family's replies: the verdict of the transcript-repair gate,
// the machine capability and the local search hits. Compact JSON objects, members in the order
// written here.

#include <optional>
#include <span>
#include <string>

#include "velmorrith/core-algo/repair/gate.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// {"kind":"unchanged"} | {"kind":"accepted","repaired":...} |
// {"kind":"rejectedHallucination","reason":...}
std::string write(const repair::RepairVerdict& verdict);

// The reply of `capability_probe`: logical_cores, measured_p95_ms, tier, strategy_implemented,
// low_ram_mode, total_memory_mb, in this order.
json::Value machine_capability(const probe::ProbeReport& report);

// {"language", "lineStart", "lineEnd"}: camelCase, also inside the snake_case search hit.
void write(json::Writer& w, const store::CodeSpan& code);

// One local search hit: chunk_id, source_id, relative_path, text, context_header, origin,
// score (null when not finite), cloud_read_grant_id, injection_flag, page, then "code" only for a
// code chunk and "read_with_cloud" only when true.
struct LocalSearchHit {
  const search::SearchHit& hit;
  const std::optional<std::string>& cloud_read_grant_id;
  const std::optional<std::string>& injection_flag;
};
void write(json::Writer& w, const LocalSearchHit& h);
[[nodiscard]] std::string write(std::span<const LocalSearchHit> hits);

}  // namespace velmorrith::desktop::wire
