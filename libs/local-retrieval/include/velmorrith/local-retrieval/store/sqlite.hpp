#pragma once
// A thin binding over one SQLite connection: prepared statements with numbered parameters,
// typed column reads that refuse a column of another type, and a deferred transaction guard.
//
// Thread safety: none. A `Connection` is opened without the engine's own mutex; its owner
// serialises every use of it and of its statements (the store mutex of the retrieval state).
// A `Statement` must not outlive the `Connection` that prepared it.
//
// Statements of a fixed text come from the connection's statement cache (`Connection::cached`):
// a cached statement goes back to the cache, reset and with its bindings cleared, when the
// `Statement` that holds it goes away, so the next call with the same text skips the prepare.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "velmorrith/local-retrieval/store/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmorrith::store {

class StatementCache;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The SQL NULL as a bind argument.
struct Null {};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  // Binds parameter `index` (1-based).
  [[nodiscard]] std::expected<void, DbError> bind(int index, Null);
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::uint64_t value);  // fails above INT64_MAX
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::int32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, double value);
  [[nodiscard]] std::expected<void, DbError> bind(int index, std::string_view text);
  [[nodiscard]] std::expected<void, DbError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] std::expected<void, DbError> bind(int index, ByteView blob);
  [[nodiscard]] std::expected<void, DbError> bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
  template <class T>
  [[nodiscard]] std::expected<void, DbError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  // Binds the values to ?1, ?2, ... in order, after checking that the statement has exactly
  // that many parameters.
  template <class... Args>
  [[nodiscard]] std::expected<void, DbError> bind_all(const Args&... args) {
    if (auto r = check_parameter_count(static_cast<int>(sizeof...(Args))); !r) return r;
    int index = 0;
    std::expected<void, DbError> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  [[nodiscard]] std::expected<void, DbError> check_parameter_count(int given) const;

  // One step: true when a row is available, false when the statement is done.
  [[nodiscard]] std::expected<bool, DbError> step();
  // Steps until done; rows are ignored.
  [[nodiscard]] std::expected<void, DbError> run();
  // Steps once and requires a row (the no-row error otherwise).
  [[nodiscard]] std::expected<void, DbError> step_row();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Column reads of the current row (0-based), each checking the stored type.
  bool is_null(int column) const;
  [[nodiscard]] std::expected<std::int64_t, DbError> int64(int column) const;
  [[nodiscard]] std::expected<std::uint32_t, DbError> uint32(int column) const;
  [[nodiscard]] std::expected<std::uint64_t, DbError> uint64(int column) const;
  [[nodiscard]] std::expected<bool, DbError> boolean(int column) const;
  [[nodiscard]] std::expected<double, DbError> real(int column) const;  // REAL or INTEGER
  [[nodiscard]] std::expected<std::string, DbError> text(int column) const;
  // The text in place, valid until the next step, reset or column read of this statement.
  [[nodiscard]] std::expected<std::string_view, DbError> text_view(int column) const;
  [[nodiscard]] std::expected<Bytes, DbError> blob(int column) const;
  // The blob in place, valid until the next step, reset or column read of this statement.
  [[nodiscard]] std::expected<ByteView, DbError> blob_view(int column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, DbError> optional_int64(int column) const;
  [[nodiscard]] std::expected<std::optional<std::uint32_t>, DbError> optional_uint32(int column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, DbError> optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr) : db_(db), stmt_(stmt), cache_(cache) {}
  [[nodiscard]] std::expected<void, DbError> check_bind(int rc) const;
  DbError type_error(int column) const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back to, when it came from there
};

// How long a statement waits on a database locked elsewhere before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Opens read-write, creating the file when missing, with URI names allowed, without the
  // engine's per-connection mutex, with extended result codes, a 5,000 ms busy timeout and the
  // full-text helper function the keyword lists rank with.
  [[nodiscard]] static std::expected<Connection, DbError> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement or a batch of statements separated by semicolons, without parameters.
  [[nodiscard]] std::expected<void, DbError> execute_batch(std::string_view sql);
  // Prepares one statement. Text after the first statement (other than blanks) is refused.
  [[nodiscard]] std::expected<Statement, DbError> prepare(std::string_view sql);
  // The same statement from the connection's cache: prepared on first use of the text, then
  // reused. Several statements of one text may be held at once (each is its own handle).
  [[nodiscard]] std::expected<Statement, DbError> cached(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // The engine's handle, for code that needs an engine call this binding lacks.
  sqlite3* raw() const { return db_; }

  // The current engine error of this connection, as a DbError.
  DbError last_error(int rc) const;

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A deferred transaction. It is rolled back when the guard goes away without `commit`, and
// also when a commit fails or leaves the connection inside a transaction, so that no partial
// write survives an error or an early refusal. Begun inside an open transaction it is a
// savepoint of that one: its commit releases the savepoint (the outer commit makes it durable)
// and its rollback undoes only what was written since it began.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, DbError> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_), nested_(other.nested_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] std::expected<void, DbError> commit();
  // Rolls back now; later calls do nothing.
  void rollback();

 private:
  Transaction(Connection& connection, bool nested) : connection_(&connection), nested_(nested) {}
  Connection* connection_;
  bool nested_ = false;
};

// While it lives, a stop requested on `stop` (the program's, or a pass's own source linked to
// it) interrupts the connection's work under way: the statement, commit or log checkpoint that
// runs then, and any started before it ends, fail as interrupted (SQLITE_INTERRUPT;
// `is_interrupt` tells such an error), and the transaction they were part of is rolled back by
// its guard. A stop requested before the guard is made interrupts at once. It is for the long
// engine calls of a pass (a batch's writes and their commit, the log's checkpoint) that have no
// stop check of their own: the engine looks at the interruption between its steps (a page
// copied, an instruction run), so the stop is heard within one such step. The interruption runs
// on the thread that requests the stop (no thread of its own, no poll); the guard's end waits for
// one running there, so none reaches the connection after it. The connection must outlive the
// guard. An empty token interrupts nothing.
class InterruptOnStop {
 public:
  InterruptOnStop(Connection& connection, std::stop_token stop);
  InterruptOnStop(const InterruptOnStop&) = delete;
  InterruptOnStop& operator=(const InterruptOnStop&) = delete;

 private:
  struct Interrupt {
    sqlite3* db;
    void operator()() const noexcept;
  };
  std::stop_callback<Interrupt> interrupt_;
};

// Whether the error is the engine's interruption (see InterruptOnStop).
[[nodiscard]] bool is_interrupt(const DbError& error);

}  // namespace velmorrith::store
