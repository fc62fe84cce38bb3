#pragma once
// Wire forms of the egress ledger records, with the keys the command layer sends: a ledger row
// keeps its column names (occurred_at, destination, direction, byte_count, purpose, category);
// a summary row is camelCase (category, direction, byteCount, events).

#include <span>
#include <string>

#include "velmorrith/local-retrieval/store/records.hpp"

namespace velmorrith::json {
class Writer;
}

namespace velmorrith::store {

void write_json(json::Writer& writer, const EgressLedgerRow& row);
void write_json(json::Writer& writer, const EgressSummaryRow& row);

// A JSON array of the rows, in their order.
std::string egress_ledger_json(std::span<const EgressLedgerRow> rows);
std::string egress_summary_json(std::span<const EgressSummaryRow> rows);

}  // namespace velmorrith::store
