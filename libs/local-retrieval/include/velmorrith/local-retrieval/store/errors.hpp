#pragma once
// The two error types of the retrieval store.
//
// `DbError` is the failure of every store operation: an engine error (result code, extended
// code and the engine's message) or a misuse caught by the binding (no row where one was
// required, a wrong parameter count, a column of an unexpected type, a value out of range),
// plus the two refusals the store makes itself (a write for a source that is not live, an
// egress window outside the dates the engine can represent).
//
// `IndexError` is the failure of indexing work and of the store calls that indexing makes.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace velmorrith::store {

class DbError {
 public:
  enum class Kind {
    Engine,          // the engine reported an error
    NoRow,           // a query that must return a row returned none
    ParameterCount,  // the number of bound values differs from the statement's parameters
    ColumnType,      // a column did not hold the type the reader asked for
    OutOfRange,      // a value does not fit where it has to go
    SourceNotLive,   // a write on behalf of a source that is revoked or gone
  };

  static DbError engine(int code, int extended_code, std::string message);
  static DbError no_row();
  static DbError parameter_count(int given, int needed);
  static DbError column_type(int index, std::string name, std::string found);
  static DbError out_of_range(std::string what);
  static DbError source_not_live(std::string source_id);

  Kind kind() const { return kind_; }
  // Primary and extended result codes of an engine error; 0 for the other kinds.
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  const std::string& message() const { return message_; }
  // The display text.
  const std::string& to_string() const { return message_; }

  friend bool operator==(const DbError&, const DbError&) = default;

 private:
  DbError(Kind kind, int code, int extended_code, std::string message)
      : kind_(kind), code_(code), extended_code_(extended_code), message_(std::move(message)) {}

  Kind kind_;
  int code_ = 0;
  int extended_code_ = 0;
  std::string message_;
};

class IndexError {
 public:
  enum class Kind { Sql, Message, LockPoisoned, Read, Revoked, EmbeddingModelUnavailable, RootMissing, DiskFull };

  // A database error becomes `Sql`, except a write refused because its source is no longer
  // live, which is the `Revoked` case of indexing work, and the engine's full disk
  // (SQLITE_FULL), which is `DiskFull`.
  IndexError(DbError error);  // NOLINT(google-explicit-constructor): the conversion is intended

  static IndexError message(std::string text);
  static IndexError lock_poisoned();
  static IndexError read(std::string path, std::error_code io_error);
  static IndexError revoked();
  static IndexError embedding_model_unavailable(std::string text);
  // The folder's root is not an existing directory we can list (an unplugged drive, a moved or
  // deleted folder): a pass stops before it would take the folder's files for deleted.
  static IndexError root_missing(std::string root);
  // The disk that holds the store has no room to go on (or less than the room kept free).
  static IndexError disk_full();

  Kind kind() const { return kind_; }
  // The database error of `Sql` (and of a `DiskFull` the engine reported); nullptr otherwise.
  const DbError* db_error() const {
    return kind_ == Kind::Sql || (kind_ == Kind::DiskFull && has_db_) ? &db_ : nullptr;
  }
  // The path of `Read` and the root of `RootMissing`; empty otherwise.
  const std::string& path() const { return path_; }  // also the root of RootMissing
  // The I/O error of `Read`.
  std::error_code io_error() const { return io_; }
  // The display text.
  std::string to_string() const;

 private:
  IndexError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  DbError db_ = DbError::no_row();  // meaningful for Sql, and for DiskFull when has_db_
  bool has_db_ = false;
  std::string text_;                // Message / EmbeddingModelUnavailable
  std::string path_;                // Read
  std::error_code io_;              // Read
};

}  // namespace velmorrith::store
