#pragma once
// Small helpers shared by the store's implementation files.

#include <string>
#include <string_view>
#include <utility>

#include "store/sql.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store::detail {

// The statement, from the connection's statement cache, with every parameter bound. The store's
// statements are fixed texts, so each is prepared once per connection.
template <class... Args>
DbResult<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.cached(sql);
  VEL_TRY(statement);
  VEL_TRY(statement->bind_all(args...));
  return statement;
}

// Runs a statement to its end; returns the number of rows it changed.
template <class... Args>
DbResult<std::int64_t> execute(Connection& connection, std::string_view sql, const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  VEL_TRY(statement.run());
  return connection.changes();
}

// One required row, first column as a 64-bit integer.
template <class... Args>
DbResult<std::int64_t> query_int64(Connection& connection, std::string_view sql, const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  VEL_TRY(statement.step_row());
  return statement.int64(0);
}

// One required row, first column as a boolean.
template <class... Args>
DbResult<bool> query_bool(Connection& connection, std::string_view sql, const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  VEL_TRY(statement.step_row());
  return statement.boolean(0);
}

// An optional row; a missing row gives false.
template <class... Args>
DbResult<bool> query_optional_bool(Connection& connection, std::string_view sql, const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return false;
  return statement.boolean(0);
}

// An optional row with a text column; a missing row gives none (a NULL value too).
template <class... Args>
DbResult<std::optional<std::string>> query_optional_text(Connection& connection, std::string_view sql,
                                                         const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<std::string>{};
  return statement.optional_text(0);
}

// Every row's first column as text.
template <class... Args>
DbResult<std::vector<std::string>> query_texts(Connection& connection, std::string_view sql, const Args&... args) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql, args...));
  std::vector<std::string> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(std::string value, statement.text(0));
    out.push_back(std::move(value));
  }
  return out;
}

// Switches secure delete on for the connection; it stays on for the rest of the run.
inline DbResult<void> secure_delete_on(Connection& connection) {
  return connection.execute_batch(sql::kSecureDeleteOn);
}

}  // namespace velmorrith::store::detail
