/*
 * Builds the store's two error types and turns them into text. Database failures start as a
 * DbError made by a named factory; wrapping one in an IndexError sorts it into revoked, disk full
 * or plain SQL and keeps the original inside. Failures outside the database get an IndexError
 * straight from its own factories, which fill only the fields that to_string reads for that kind.
 */
#include "velmorrith/local-retrieval/store/errors.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

namespace velmorrith::store {

DbError DbError::engine(int code, int extended_code, std::string message) {
  // A damaged file (a disk fault, a copy cut short) is told as such: the engine's own words
  // alone ("database disk image is malformed") do not say that the file is what failed.
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) message = "the database file is damaged (" + message + ")";
  // The codes pass through unchanged even when the message was reworded, so callers can still
  // branch on them.
  return DbError(Kind::Engine, code, extended_code, std::move(message));
}

DbError DbError::no_row() { return DbError(Kind::NoRow, 0, 0, "query returned no rows"); }

// Only engine errors carry SQLite codes; this and the other factories below store 0 for both.
DbError DbError::parameter_count(int given, int needed) {
  return DbError(Kind::ParameterCount, 0, 0,
                 fmt::format("wrong number of parameters passed to query: got {}, needed {}", given, needed));
}

DbError DbError::column_type(int index, std::string name, std::string found) {
  return DbError(Kind::ColumnType, 0, 0,
                 fmt::format("invalid column type {} at index {}, name {}", found, index, name));
}

DbError DbError::out_of_range(std::string what) { return DbError(Kind::OutOfRange, 0, 0, std::move(what)); }

DbError DbError::source_not_live(std::string source_id) {
  return DbError(Kind::SourceNotLive, 0, 0, fmt::format("source {} is revoked or no longer exists", source_id));
}

namespace {

// Decides how a database error looks to the indexer: a source that is not live counts as a revoke,
// a full disk gets its own kind, and the rest stays SQL.
IndexError::Kind kind_of(const DbError& error) {
  if (error.kind() == DbError::Kind::SourceNotLive) return IndexError::Kind::Revoked;
  // SQLite keeps the primary code in the low byte and extra detail above it, so the mask makes
  // extended codes comparable: 266 & 0xff is 10.
  if (error.kind() == DbError::Kind::Engine && (error.code() & 0xff) == SQLITE_FULL) return IndexError::Kind::DiskFull;
  return IndexError::Kind::Sql;
}

}  // namespace

// Members are initialised in declaration order, so kind_ has to be declared before db_: kind_of
// must read the error before it is moved from.
IndexError::IndexError(DbError error) : kind_(kind_of(error)), db_(std::move(error)), has_db_(true) {}

IndexError IndexError::message(std::string text) { return IndexError(Kind::Message, std::move(text)); }

IndexError IndexError::lock_poisoned() { return IndexError(Kind::LockPoisoned, {}); }

IndexError IndexError::read(std::string path, std::error_code io_error) {
  IndexError e(Kind::Read, {});
  e.path_ = std::move(path);
  e.io_ = io_error;
  return e;
}

IndexError IndexError::revoked() { return IndexError(Kind::Revoked, {}); }

IndexError IndexError::embedding_model_unavailable(std::string text) {
  return IndexError(Kind::EmbeddingModelUnavailable, std::move(text));
}

IndexError IndexError::disk_full() { return IndexError(Kind::DiskFull, {}); }

IndexError IndexError::root_missing(std::string root) {
  IndexError e(Kind::RootMissing, {});
  e.path_ = std::move(root);
  return e;
}

std::string IndexError::to_string() const {
  switch (kind_) {
    // Only the Sql kind shows the database's own text. An error sorted as Revoked or DiskFull gets
    // the fixed wording below, so its source id or engine message does not appear.
    case Kind::Sql: return db_.to_string();
    case Kind::Message: return text_;
    case Kind::LockPoisoned: return "local index lock poisoned by a prior panic";
    case Kind::Read: return fmt::format("could not read {}: {}", path_, io_.message());
    case Kind::Revoked: return "the folder was revoked while it was being indexed";
    case Kind::EmbeddingModelUnavailable: return "the embedding model is not available: " + text_;
    case Kind::RootMissing: return fmt::format("the folder {} is missing", path_);
    case Kind::DiskFull:
      return "There isn't enough free space on this computer to finish indexing this folder. Free up some space: "
             "the folder is indexed again at the next start.";
  }
  // Reached only if kind_ holds a value that no case names; it also gives the function a return on
  // that path.
  return text_;
}

}  // namespace velmorrith::store
