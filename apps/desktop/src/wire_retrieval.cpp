/*
 * Turns the retrieval family's results into compact JSON by two routes. The repair verdict and the
 * list of hits are written straight to text through a json::Writer, while the machine capability
 * is built as a json::Value and left to the caller to serialise. The list opens the array and
 * passes its one writer down to each hit, which passes it on to the code span, so each of those
 * must leave exactly one complete value behind.
 */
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
    // std::get throws if the verdict holds some other alternative, so a kind added to the variant
    // needs its own branch above.
    w.key("kind").value("rejectedHallucination").key("reason").value(std::get<repair::Rejected>(verdict).reason);
  }
  w.end_object();
  return w.take();
}

json::Value machine_capability(const probe::ProbeReport& report) {
  // The shift by 20 turns bytes into whole MiB, rounding down: 8589934592 bytes give 8192.
  return json::Value(json::Object{
      {"logical_cores", json::Value(static_cast<std::uint64_t>(report.logical_cores))},
      {"measured_p95_ms", json::Value(probe::whole_ms(report.p95))},
      {"tier", json::Value(std::string(probe::tier_name(report.tier)))},
      {"strategy_implemented", json::Value(report.strategy_implemented)},
      {"low_ram_mode", json::Value(report.low_ram)},
      {"total_memory_mb", json::Value(report.total_memory_bytes >> 20)},
  });
}

void write(json::Writer& w, const store::CodeSpan& code) {
  w.begin_object();
  w.key("language").value(code.language);
  w.key("lineStart").value(code.line_start);
  w.key("lineEnd").value(code.line_end);
  w.end_object();
}

void write(json::Writer& w, const LocalSearchHit& h) {
  w.begin_object();
  w.key("chunk_id").value(h.hit.id);
  w.key("source_id").value(h.hit.source_id);
  w.key("relative_path").value(h.hit.relative_path);
  w.key("text").value(h.hit.text);
  w.key("context_header").value(h.hit.context_header);
  w.key("origin").value(h.hit.origin);
  w.key("score").value(h.hit.score);
  // A consent travels only with a kept folder's hit.
  w.key("cloud_read_grant_id");
  // The key is already written, so both branches must supply a value.
  if (h.hit.origin == "local_folder") {
    w.value(h.cloud_read_grant_id);
  } else {
    w.null();
  }
  w.key("injection_flag").value(h.injection_flag);
  w.key("page").value(h.hit.page);
  if (h.hit.code) {
    w.key("code");
    write(w, *h.hit.code);
  }
  if (h.hit.read_with_cloud) w.key("read_with_cloud").value(true);
  w.end_object();
}

std::string write(std::span<const LocalSearchHit> hits) {
  json::Writer w;
  w.begin_array();
  for (const auto& h : hits) write(w, h);
  w.end_array();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
