/*
 * Writes egress rows as JSON text: one object per row, gathered into one array, so an empty span
 * gives []. Both public functions go through the same template, and the row type picks the object
 * writer that sets the fields and their order.
 */
#include "velmorrith/local-retrieval/store/egress_json.hpp"

#include "velmorrith/support/json.hpp"

namespace velmorrith::store {

void write_json(json::Writer& w, const EgressLedgerRow& row) {
  w.begin_object();
  w.key("occurred_at").value(row.occurred_at);
  w.key("destination").value(row.destination);
  w.key("direction").value(row.direction);
  w.key("byte_count").value(row.byte_count);
  w.key("purpose").value(row.purpose);
  w.key("category").value(row.category);
  w.end_object();
}

void write_json(json::Writer& w, const EgressSummaryRow& row) {
  w.begin_object();
  w.key("category").value(row.category);
  w.key("direction").value(row.direction);
  // This key is camel case, while the ledger row spells the same field byte_count; readers depend
  // on each spelling.
  w.key("byteCount").value(row.byte_count);
  w.key("events").value(row.events);
  w.end_object();
}

namespace {

template <class Row>
std::string array_of(std::span<const Row> rows) {
  json::Writer w;
  w.begin_array();
  for (const Row& row : rows) write_json(w, row);
  w.end_array();
  return w.take();
}

}  // namespace

std::string egress_ledger_json(std::span<const EgressLedgerRow> rows) { return array_of(rows); }
std::string egress_summary_json(std::span<const EgressSummaryRow> rows) { return array_of(rows); }

}  // namespace velmorrith::store
