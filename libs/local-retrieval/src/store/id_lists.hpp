#pragma once
// Statements over lists of ids: "... IN (?,?,...)" with at most kMaxListParameters ids each,
// consecutive batches for longer lists, every statement from the connection's cache.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "store/internal.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store::detail {

// n copies of "?" joined by ",".
inline std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

// Calls fn(batch) for consecutive batches of at most kMaxListParameters ids, in order, and
// stops at the first error.
template <class T, class Fn>
DbResult<void> for_each_batch(std::span<const T> ids, Fn&& fn) {
  for (std::size_t from = 0; from < ids.size(); from += kMaxListParameters) {
    VEL_TRY(fn(ids.subspan(from, std::min(kMaxListParameters, ids.size() - from))));
  }
  return {};
}

// Steps through every row of a bound statement, calling row() on each, and stops at the first
// error (of a step or of row()).
template <class Fn>
DbResult<void> each_row(Statement& statement, Fn&& row) {
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool more, statement.step());
    if (!more) return {};
    VEL_TRY(row());
  }
}

// For each batch of ids: the statement `head` + placeholders + ")" from the cache, with the ids
// bound to ?1..?n, run through row(statement) for each of its rows.
template <class T, class Fn>
DbResult<void> each_row_in(Connection& connection, std::string_view head, std::span<const T> ids, Fn&& row) {
  return for_each_batch(ids, [&](std::span<const T> batch) -> DbResult<void> {
    std::string sql(head);
    sql += placeholders(batch.size());
    sql += ')';
    VEL_ASSIGN_OR_RETURN(Statement statement, connection.cached(sql));
    for (std::size_t i = 0; i < batch.size(); ++i) VEL_TRY(statement.bind(static_cast<int>(i + 1), batch[i]));
    return each_row(statement, [&]() { return row(statement); });
  });
}

}  // namespace velmorrith::store::detail
