// Egress ledger rows: record, list the newest, sum a time window.

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

namespace {

// The whole seconds that SQLite's datetime(?, 'unixepoch') turns into a date: from
// 0000-01-01 00:00:00 to 9999-12-31 23:59:59. Outside it the function gives NULL, and a
// window with a NULL bound would silently match nothing.
constexpr std::int64_t kFirstRepresentableSecond = -62'167'219'200;
constexpr std::int64_t kLastRepresentableSecond = 253'402'300'799;

bool representable(std::int64_t seconds) {
  return seconds >= kFirstRepresentableSecond && seconds <= kLastRepresentableSecond;
}

// floor(a / b) for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so a negative quotient with a remainder needs one step down:
  // -1500 / 1000 gives -1 and becomes -2, while -2000 / 1000 is exact and stays -2.
  std::int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}

}  // namespace

// The match is exact and case-sensitive. record_egress does not call this itself, so a caller that
// wants the named error checks the category first.
std::expected<void, std::string> check_egress_category(std::string_view category) {
  if (category == "content" || category == "account" || category == "model" || category == "encrypted") return {};
  return std::unexpected("unknown egress category: " + std::string(category));
}

// Rounds the window outward so that no part of it is lost: 1500 to 2500 ms becomes 1 to 3 s.
EgressWindow egress_window_from_ms(std::int64_t since_ms, std::int64_t until_ms) {
  EgressWindow w;
  w.since = floor_div(since_ms, 1000);
  // ceil(until_ms / 1000) as floor((until_ms + 999) / 1000), with the addition saturated.
  std::int64_t shifted =
      until_ms > std::numeric_limits<std::int64_t>::max() - 999 ? std::numeric_limits<std::int64_t>::max() : until_ms + 999;
  // 2000 shifts to 2999 and gives 2, 2001 shifts to 3000 and gives 3. The saturated maximum gives
  // a second far beyond the year 9999, which egress_summary then rejects.
  w.until = floor_div(shifted, 1000);
  return w;
}

DbResult<void> Store::record_egress(std::string_view destination, std::string_view direction, std::int64_t byte_count,
                                    std::string_view purpose, std::string_view category) {
  VEL_TRY(detail::execute(connection_, sql::kRecordEgress, destination, direction, byte_count, purpose, category));
  return {};
}

DbResult<std::vector<EgressLedgerRow>> Store::egress_ledger(std::uint32_t limit) {
  // A request for 200 rows is cut to 50 without an error; smaller limits pass through unchanged.
  std::uint32_t capped = std::min<std::uint32_t>(limit, 50);
  VEL_ASSIGN_OR_RETURN(Statement statement, detail::prepare_bound(connection_, sql::kEgressLedger, capped));
  std::vector<EgressLedgerRow> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    EgressLedgerRow r;
    VEL_ASSIGN_OR_RETURN(r.occurred_at, statement.text(0));
    VEL_ASSIGN_OR_RETURN(r.destination, statement.text(1));
    VEL_ASSIGN_OR_RETURN(r.direction, statement.text(2));
    VEL_ASSIGN_OR_RETURN(r.byte_count, statement.int64(3));
    VEL_ASSIGN_OR_RETURN(r.purpose, statement.text(4));
    VEL_ASSIGN_OR_RETURN(r.category, statement.text(5));
    out.push_back(std::move(r));
  }
  return out;
}

DbResult<std::vector<EgressSummaryRow>> Store::egress_summary(std::int64_t since, std::int64_t until) {
  // An error is returned because an empty summary would read as no traffic at all. The bounds are
  // seconds: a present-day time in milliseconds, such as 1,700,000,000,000, lies past the last
  // allowed second and is refused, so such values go through egress_window_from_ms first.
  if (!representable(since) || !representable(until)) {
    return std::unexpected(DbError::out_of_range(
        fmt::format("egress summary window {}..{} (seconds since 1970) is outside the years 0000 to 9999", since,
                    until)));
  }
  VEL_ASSIGN_OR_RETURN(Statement statement, detail::prepare_bound(connection_, sql::kEgressSummary, since, until));
  std::vector<EgressSummaryRow> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    EgressSummaryRow r;
    VEL_ASSIGN_OR_RETURN(r.category, statement.text(0));
    VEL_ASSIGN_OR_RETURN(r.direction, statement.text(1));
    VEL_ASSIGN_OR_RETURN(r.byte_count, statement.int64(2));
    VEL_ASSIGN_OR_RETURN(r.events, statement.int64(3));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmorrith::store
