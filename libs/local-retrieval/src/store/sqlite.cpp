/*
 * Wraps the SQLite C API in owning types that report failures as DbError values instead of
 * throwing. A Connection opens the database and hands out Statements, either fresh from prepare()
 * or reused through cached(), whose handles go back to the connection's StatementCache when the
 * Statement ends. Callers bind, step to a row, then read columns with strict type checks.
 * Transaction brackets writes and rolls back unless committed, turning into a savepoint when one
 * is already open. A cached Statement must end before its connection does, because releasing it
 * goes through the cache the connection owns.
 */
#include "velmorrith/local-retrieval/store/sqlite.hpp"
#include "velmorrith/support/try.hpp"

#include <sqlite3.h>

#include "search/keyword_rank.hpp"

#include <fmt/core.h>

#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

namespace velmorrith::store {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// ---------------------------------------------------------------- statement cache

// Idle prepared statements by their text. Owned by the connection (through a pointer, so that
// moving the connection leaves the statements' back pointers valid).
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // Removes the handle from the idle list, so two users of the same text at once never share one
  // cursor; the second gets nullptr and cached() prepares another. The emptied list stays in the
  // map under its text.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }
  // Reset keeps the bound values, so they are cleared separately; otherwise the next user of this
  // text could run with a previous caller's parameters. The result of the reset is ignored because
  // it only repeats the error of the last step.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    auto it = idle_.find(std::string_view(sql));
    if (it == idle_.end()) {
      // Id lists come in many lengths; past a bound the cache keeps no more texts.
      if (idle_.size() >= kMaxTexts) {
        sqlite3_finalize(stmt);
        return;
      }
      it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
    }
    it->second.push_back(stmt);
  }
  void clear() {
    for (auto& [sql, list] : idle_) {
      for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
    }
    idle_.clear();
  }

 private:
  // Counts distinct texts, not statements. With 128 texts known, a statement with a new text is
  // finalized when it comes back, while known texts keep being stored; no text is dropped before
  // clear().
  static constexpr std::size_t kMaxTexts = 128;
  // Together with std::equal_to<>, the is_transparent marker lets find() take a string_view
  // directly, so a lookup builds no temporary std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle_;
};

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be given back first, or overwriting stmt_ would leak it.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Does nothing for a moved-from Statement, whose stmt_ is null. Clearing the pointers afterwards
// makes a second call harmless.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

// SQLite reports the largest parameter index, not the number of placeholders: a parameter used
// twice counts once, and a two-row insert numbered ?1 to ?28 needs 28 values.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::expected<void, DbError> Statement::check_parameter_count(int given) const {
  int needed = parameter_count();
  if (given != needed) return std::unexpected(DbError::parameter_count(given, needed));
  return {};
}

std::expected<void, DbError> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return std::unexpected(DbError::out_of_range("bind index outside the statement's parameters"));
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY. Both are kept, so callers can test the general kind or the exact
  // cause.
  return std::unexpected(DbError::engine(rc & 0xff, rc, sqlite3_errstr(rc)));
}

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
std::expected<void, DbError> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(stmt_, index)); }

std::expected<void, DbError> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, DbError> Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed, so a larger value would wrap to a negative one when cast.
  // 9223372036854775807 is the last value accepted.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DbError::out_of_range(fmt::format("integer {} does not fit a 64-bit signed column", value)));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

std::expected<void, DbError> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, DbError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes the engine copy the bytes before the call returns, so the caller's
  // buffer may go away at once. The length is passed because a string_view need not end in a NUL.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, DbError> Statement::bind(int index, ByteView blob) {
  // A zero-length blob must still be a BLOB, not NULL: pass a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The code and message live on the connection and are read before the reset, since a later call
  // on the same connection may replace them.
  int ext = sqlite3_extended_errcode(db_);
  DbError error = DbError::engine(rc & 0xff, ext, sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

std::expected<void, DbError> Statement::run() {
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto more, step());
    if (!more) return {};
  }
}

// For queries that must yield a row. The statement stays on that row, so its columns can be read
// until the next step or reset.
std::expected<void, DbError> Statement::step_row() {
  VEL_ASSIGN_OR_RETURN(auto row, step());
  if (!row) return std::unexpected(DbError::no_row());
  return {};
}

// Needed before binding again after a step, since SQLite refuses to bind on a statement that is
// still under way. Bound values survive, so a loop rebinds only what changes.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

DbError Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DbError::column_type(column, name != nullptr ? name : "", type_name(sqlite3_column_type(stmt_, column)));
}

std::expected<std::int64_t, DbError> Statement::int64(int column) const {
  // Checked first because the engine would otherwise convert quietly: the text "12abc" would read
  // as 12 and NULL as 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

std::expected<std::uint32_t, DbError> Statement::uint32(int column) const {
  VEL_ASSIGN_OR_RETURN(auto v, int64(column));
  // 4294967295 passes; 4294967296 and -1 are refused rather than cut down to 32 bits.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DbError::out_of_range(fmt::format("integer {} out of range at index {}", v, column)));
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<std::uint64_t, DbError> Statement::uint64(int column) const {
  VEL_ASSIGN_OR_RETURN(auto v, int64(column));
  if (v < 0) return std::unexpected(DbError::out_of_range(fmt::format("integer {} out of range at index {}", v, column)));
  return static_cast<std::uint64_t>(v);
}

std::expected<bool, DbError> Statement::boolean(int column) const {
  VEL_ASSIGN_OR_RETURN(auto v, int64(column));
  return v != 0;
}

std::expected<double, DbError> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  // A whole number may be stored as an integer when the column has no REAL affinity, so both
  // numeric types are accepted. Integers beyond 2^53 may be rounded.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return std::unexpected(type_error(column));
}

std::expected<std::string, DbError> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The view points into the engine's memory and is valid only until the statement is stepped, reset
// or released. Use text() for a copy that outlives the row.
std::expected<std::string_view, DbError> Statement::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return std::string_view{};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::expected<Bytes, DbError> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(type_error(column));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty value here and
  // not an error.
  if (p == nullptr || n <= 0) return Bytes{};
  return Bytes(p, p + n);
}

// Same lifetime as text_view(): the bytes belong to the current row.
std::expected<ByteView, DbError> Statement::blob_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(type_error(column));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return ByteView{};
  return ByteView(p, static_cast<std::size_t>(n));
}

std::expected<std::optional<std::int64_t>, DbError> Statement::optional_int64(int column) const {
  // NULL is tested first because int64() would report it as a type error. A value of another wrong
  // type still fails.
  if (is_null(column)) return std::optional<std::int64_t>{};
  VEL_ASSIGN_OR_RETURN(auto v, int64(column));
  return std::optional<std::int64_t>(v);
}

std::expected<std::optional<std::uint32_t>, DbError> Statement::optional_uint32(int column) const {
  if (is_null(column)) return std::optional<std::uint32_t>{};
  VEL_ASSIGN_OR_RETURN(auto v, uint32(column));
  return std::optional<std::uint32_t>(v);
}

std::expected<std::optional<std::string>, DbError> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  VEL_ASSIGN_OR_RETURN(auto v, text(column));
  return std::optional<std::string>(std::move(v));
}

// ---------------------------------------------------------------- Connection

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off the engine's lock on this connection, so only one thread may use it at a
  // time. URI lets a path that starts with "file:" carry open parameters.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the better message and must be
    // closed. Without one, the message comes from the code alone, and closing null does nothing.
    DbError error = db != nullptr ? DbError::engine(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                                  : DbError::engine(rc & 0xff, rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Owns the handle from here on, so the early returns below close it.
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(connection.last_error(rc));
  // The keyword lists' ranking reads match counts through a full-text helper function.
  rc = search::detail::register_keyword_rank(db);
  if (rc != SQLITE_OK) return std::unexpected(connection.last_error(rc));
  return connection;
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Idle statements are finalized before the close, because sqlite3_close_v2 keeps the database
  // open in the background while any statement remains.
  if (cache_) cache_->clear();
  // An open transaction (a failed migration's savepoint, say) is rolled back by the close.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Call it right after the failing call, as the engine keeps only the latest error of the
// connection.
DbError Connection::last_error(int rc) const {
  return DbError::engine(rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
  // Statement by statement, so a batch of any length is handled without copying it.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (stmt == nullptr) break;  // only blanks or comments were left
    Statement statement(db_, stmt);
    // Stops at the first failure. Statements already run keep their effect unless the caller
    // wrapped the batch in a transaction.
    if (auto r = statement.run(); !r) return r;
    tail = next;
  }
  return {};
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return std::unexpected(DbError::engine(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement text"));
  Statement statement(db_, stmt);
  // Only blanks and semicolons may follow the first statement: "SELECT 1; ;" passes and "SELECT 1;
  // SELECT 2" is refused, where the engine alone would silently ignore the second.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return std::unexpected(DbError::engine(SQLITE_MISUSE, SQLITE_MISUSE, "multiple statements provided"));
    }
  }
  return statement;
}

std::expected<Statement, DbError> Connection::cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_->take(sql)) return Statement(db_, stmt, cache_.get());
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // The cache keys statements by the text the engine keeps; a text with a trailing ";" or
  // blanks would never be found again, so such a statement is simply not cached.
  if (std::string_view(sqlite3_sql(fresh->stmt_)) != sql) return fresh;
  // Moves the handle into a Statement that knows the cache. Leaving null behind keeps the
  // destructor of fresh from finalizing a handle now owned elsewhere.
  Statement statement(db_, std::exchange(fresh->stmt_, nullptr), cache_.get());
  fresh->db_ = nullptr;
  return statement;
}

// Counts the rows changed directly by the latest INSERT, UPDATE or DELETE; rows changed by
// triggers are not included.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Transaction

std::expected<Transaction, DbError> Transaction::begin(Connection& connection) {
  // SQLite rejects a BEGIN inside a transaction, so an inner write uses a savepoint. All levels
  // share one name, which resolves to the newest savepoint, so inner transactions must finish
  // before outer ones.
  if (connection.in_transaction()) {
    VEL_TRY(connection.execute_batch("SAVEPOINT nested_write"));
    return Transaction(connection, true);
  }
  // DEFERRED takes no lock yet, so a busy database shows up at the first statement that reads or
  // writes, not here.
  VEL_TRY(connection.execute_batch("BEGIN DEFERRED"));
  return Transaction(connection, false);
}

Transaction::~Transaction() { rollback(); }

std::expected<void, DbError> Transaction::commit() {
  if (connection_ == nullptr) return {};
  if (nested_) {
    // Only folds the changes into the enclosing transaction; they are still lost if that one rolls
    // back.
    auto r = connection_->execute_batch("RELEASE nested_write");
    if (!r) {
      rollback();
      return r;
    }
    connection_ = nullptr;
    return {};
  }
  auto r = connection_->execute_batch("COMMIT");
  // A COMMIT can fail, for example when busy, and leave the transaction open. Rolling back here
  // ensures that the connection's next write does not join it by accident.
  if (!r || connection_->in_transaction()) {
    rollback();
    if (!r) return r;
    return std::unexpected(DbError::engine(SQLITE_ERROR, SQLITE_ERROR, "commit left the connection inside a transaction"));
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to remove
  // it.
  if (nested_) {
    // An error may already have ended the outer transaction, and with it the savepoint.
    if (connection_->in_transaction()) (void)connection_->execute_batch("ROLLBACK TO nested_write; RELEASE nested_write");
  } else if (connection_->in_transaction()) {
    (void)connection_->execute_batch("ROLLBACK");
  }
  connection_ = nullptr;
}

// ---------------------------------------------------------------- InterruptOnStop

InterruptOnStop::InterruptOnStop(Connection& connection, std::stop_token stop)
    : interrupt_(std::move(stop), Interrupt{connection.raw()}) {}

// The engine's interruption is a flag it looks at between its steps, safe to set from any
// thread while the connection is open; the connection is open until the guard's callback is
// gone, which waits for a call running on another thread.
void InterruptOnStop::Interrupt::operator()() const noexcept { sqlite3_interrupt(db); }

// Lets callers tell a stopped query from a real failure: an interrupted statement comes back from
// step() as an engine error with this code.
bool is_interrupt(const DbError& error) {
  return error.kind() == DbError::Kind::Engine && error.code() == SQLITE_INTERRUPT;
}

}  // namespace velmorrith::store
