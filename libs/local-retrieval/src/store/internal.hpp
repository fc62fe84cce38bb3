#pragma once
// Small helpers shared by the store's implementation files.

#include <string>
#include <string_view>
#include <utility>

#include "store/sql.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"

// Returns the error of a failed expected<_, DbError> from the enclosing function.
#define STORE_TRY(expr)                                                       \
  do {                                                                        \
    if (auto store_try_result_ = (expr); !store_try_result_)                  \
      return std::unexpected(std::move(store_try_result_).error());           \
  } while (0)

#define STORE_CONCAT_INNER(a, b) a##b
#define STORE_CONCAT(a, b) STORE_CONCAT_INNER(a, b)

// Declares `var` from the value of an expected<_, DbError>, or returns its error.
#define STORE_ASSIGN(var, expr) STORE_ASSIGN_IMPL(var, expr, STORE_CONCAT(store_assign_, __LINE__))
#define STORE_ASSIGN_IMPL(var, expr, tmp)                     \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  var = std::move(*tmp)

namespace velmorrith::store::detail {

// The statement, from the connection's statement cache, with every parameter bound. The store's
// statements are fixed texts, so each is prepared once per connection.
template <class... Args>
DbResult<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement;
}

// Runs a statement to its end; returns the number of rows it changed.
template <class... Args>
DbResult<std::int64_t> execute(Connection& connection, std::string_view sql, const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  STORE_TRY(statement.run());
  return connection.changes();
}

// One required row, first column as a 64-bit integer.
template <class... Args>
DbResult<std::int64_t> query_int64(Connection& connection, std::string_view sql, const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  STORE_TRY(statement.step_row());
  return statement.int64(0);
}

// One required row, first column as a boolean.
template <class... Args>
DbResult<bool> query_bool(Connection& connection, std::string_view sql, const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  STORE_TRY(statement.step_row());
  return statement.boolean(0);
}

// An optional row; a missing row gives false.
template <class... Args>
DbResult<bool> query_optional_bool(Connection& connection, std::string_view sql, const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  STORE_ASSIGN(bool row, statement.step());
  if (!row) return false;
  return statement.boolean(0);
}

// An optional row with a text column; a missing row gives none (a NULL value too).
template <class... Args>
DbResult<std::optional<std::string>> query_optional_text(Connection& connection, std::string_view sql,
                                                         const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  STORE_ASSIGN(bool row, statement.step());
  if (!row) return std::optional<std::string>{};
  return statement.optional_text(0);
}

// Every row's first column as text.
template <class... Args>
DbResult<std::vector<std::string>> query_texts(Connection& connection, std::string_view sql, const Args&... args) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql, args...));
  std::vector<std::string> out;
  for (;;) {
    STORE_ASSIGN(bool row, statement.step());
    if (!row) break;
    STORE_ASSIGN(std::string value, statement.text(0));
    out.push_back(std::move(value));
  }
  return out;
}

// Switches secure delete on for the connection; it stays on for the rest of the run.
inline DbResult<void> secure_delete_on(Connection& connection) {
  return connection.execute_batch(sql::kSecureDeleteOn);
}

}  // namespace velmorrith::store::detail
