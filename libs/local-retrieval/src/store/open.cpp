// Opening the store and bringing an older database up to the current schema.
//
// There is no schema version number: every open runs every step, and each step is a no-op on
// a database that already has its effect.

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::query_bool;
using detail::query_optional_text;

Bytes encode_embedding(std::span<const float> values) {
  Bytes out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    out[4 * i + 0] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

std::vector<float> decode_embedding_blob(ByteView bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

bool embedding_blob_is_finite(ByteView bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Exponent bits all set: an infinity or a NaN.
    if ((bytes[i + 3] & 0x7f) == 0x7f && (bytes[i + 2] & 0x80) == 0x80) return false;
  }
  return true;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

DbResult<Store> Store::open(const std::filesystem::path& path) {
  VEL_ASSIGN_OR_RETURN(Connection connection, Connection::open(path));
  // Pages of 16 KiB for a new file (a file that exists keeps the size it was made with). A
  // vector's row is about 1.7 KiB and a chunk's 1.5 to 4 KiB: in 4 KiB pages two vector rows
  // leave a fifth of the page empty and a long chunk row spills onto an overflow page of its
  // own; nine vector rows share a 16 KiB page. Set before the log mode, which writes the
  // file's header.
  VEL_TRY(connection.execute_batch("PRAGMA page_size = 16384"));
  VEL_TRY(connection.execute_batch("PRAGMA journal_mode = WAL"));
  VEL_TRY(connection.execute_batch("PRAGMA foreign_keys = ON"));
  VEL_TRY(connection.execute_batch("PRAGMA cache_size = -8000"));
  // Reads go through a memory map of the file instead of a copy per page: searches that
  // touch a few thousand scattered rows (quantised codes, vectors) stay off the system calls.
  // The map is address space, not memory; pages come and go with the system's file cache.
  VEL_TRY(connection.execute_batch("PRAGMA mmap_size = 4294967296"));
  // A log that one large transaction grew is cut back to this size (about what the automatic
  // checkpoint lets it reach) once it restarts, so the file does not keep its peak between
  // the checkpoints that end folder passes.
  VEL_TRY(connection.execute_batch("PRAGMA journal_size_limit = 16777216"));
  VEL_TRY(migrate(connection));
  VEL_TRY(clear_bundle_staging(connection));
  return Store(std::move(connection));
}

DbResult<void> Store::migrate(Connection& connection) {
  // The schema's statements are one transaction: a new store is made with one commit (one
  // flush of the log) instead of one for each of its tens of statements, which on a busy disk
  // held the first start for half a second, and a failed step leaves no half-made schema.
  VEL_ASSIGN_OR_RETURN(Transaction schema, Transaction::begin(connection));
  // A chunk_quant without AUTOINCREMENT would reuse qids after a swap; its rows are
  // derived, so it is dropped and recreated below.
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> quant_sql, query_optional_text(connection, sql::kChunkQuantDefinition));
  if (quant_sql && quant_sql->find("AUTOINCREMENT") == std::string::npos) {
    VEL_TRY(connection.execute_batch(sql::kDropChunkQuant));
  }
  // The base schema.
  VEL_TRY(connection.execute_batch(sql::kBaseSchema));
  // Columns added since, with the statements that need them in between.
  for (std::size_t i = 0; i < sql::kMigrationStepCount; ++i) {
    const sql::MigrationStep& step = sql::kMigrationSteps[i];
    if (step.table.empty()) {
      VEL_TRY(connection.execute_batch(step.declaration));
    } else {
      VEL_TRY(add_column_if_missing(connection, step.table, step.column, step.declaration));
    }
  }
  VEL_TRY(schema.commit());
  // Code chunks written before code terms were kept get theirs, and an egress ledger whose
  // category check predates "encrypted" is rebuilt to take it; both leave a current store alone.
  VEL_TRY(backfill_code_terms(connection));
  VEL_TRY(widen_egress_category(connection));
  return {};
}

DbResult<void> Store::add_column_if_missing(Connection& connection, std::string_view table, std::string_view column,
                                            std::string_view declaration) {
  VEL_ASSIGN_OR_RETURN(bool exists, query_bool(connection, sql::kColumnExists, table, column));
  if (exists) return {};
  std::string statement;
  statement.append("ALTER TABLE ").append(table).append(" ADD COLUMN ").append(column).append(" ").append(declaration);
  return connection.execute_batch(statement);
}

DbResult<void> Store::backfill_code_terms(Connection& connection) {
  struct Row {
    std::int64_t rowid;
    std::string path;
    std::string text;
  };
  std::vector<Row> rows;
  {
    VEL_ASSIGN_OR_RETURN(Statement select, connection.prepare(sql::kBackfillSelect));
    for (;;) {
      VEL_ASSIGN_OR_RETURN(bool more, select.step());
      if (!more) break;
      VEL_ASSIGN_OR_RETURN(std::int64_t rowid, select.int64(0));
      VEL_ASSIGN_OR_RETURN(std::string path, select.text(1));
      VEL_ASSIGN_OR_RETURN(std::string text, select.text(2));
      rows.push_back(Row{rowid, std::move(path), std::move(text)});
    }
  }
  // Each update commits by itself: an interrupted backfill keeps what it did, and the rest is
  // found again at the next open.
  for (const Row& row : rows) {
    std::string terms = code_terms::code_index_terms(row.path, row.text);
    VEL_TRY(execute(connection, sql::kBackfillUpdate, row.rowid, terms));
  }
  return {};
}

DbResult<void> Store::widen_egress_category(Connection& connection) {
  std::string definition;
  {
    VEL_ASSIGN_OR_RETURN(Statement statement, connection.prepare(sql::kEgressLedgerDefinition));
    VEL_TRY(statement.step_row());
    VEL_ASSIGN_OR_RETURN(definition, statement.text(0));
  }  // finalised before the rebuild, which the open read would block
  if (definition.find("'encrypted'") != std::string::npos) return {};
  if (auto r = connection.execute_batch(sql::kWidenEgressCategory); !r) {
    // Nothing of the rebuild survives: the savepoint was never released.
    if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

std::filesystem::path Store::file_path() {
  const char* name = sqlite3_db_filename(connection_.raw(), "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

DbResult<void> Store::checkpoint_wal() {
  // TRUNCATE would wait on the busy handler for readers of other processes; without it the
  // checkpoint reports them as busy in its result row instead, and the log keeps its frames.
  sqlite3_busy_timeout(connection_.raw(), 0);
  auto done = connection_.execute_batch(sql::kCheckpointWal);
  sqlite3_busy_timeout(connection_.raw(), kBusyTimeoutMs);
  return done;
}

DbResult<void> Store::clear_bundle_staging(Connection& connection) {
  return connection.execute_batch(sql::kClearBundleStaging);
}

}  // namespace velmorrith::store
