// Opening the store and bringing an older database up to the current schema.
//
// There is no schema version number: every open runs every step, and each step is a no-op on
// a database that already has its effect.

#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <string>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"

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

DbResult<Store> Store::open(const std::filesystem::path& path) {
  STORE_ASSIGN(Connection connection, Connection::open(path));
  // Pages of 16 KiB for a new file (a file that exists keeps the size it was made with). A
  // vector's row is about 1.7 KiB and a chunk's 1.5 to 4 KiB: in 4 KiB pages two vector rows
  // leave a fifth of the page empty and a long chunk row spills onto an overflow page of its
  // own; nine vector rows share a 16 KiB page. Set before the log mode, which writes the
  // file's header.
  STORE_TRY(connection.execute_batch("PRAGMA page_size = 16384"));
  STORE_TRY(connection.execute_batch("PRAGMA journal_mode = WAL"));
  STORE_TRY(connection.execute_batch("PRAGMA foreign_keys = ON"));
  STORE_TRY(connection.execute_batch("PRAGMA cache_size = -8000"));
  // Reads go through a memory map of the file instead of a copy per page: searches that
  // touch a few thousand scattered rows (quantised codes, vectors) stay off the system calls.
  // The map is address space, not memory; pages come and go with the system's file cache.
  STORE_TRY(connection.execute_batch("PRAGMA mmap_size = 4294967296"));
  // A log that one large transaction grew is cut back to this size (about what the automatic
  // checkpoint lets it reach) once it restarts, so the file does not keep its peak between
  // the checkpoints that end folder passes.
  STORE_TRY(connection.execute_batch("PRAGMA journal_size_limit = 16777216"));
  STORE_TRY(migrate(connection));
  STORE_TRY(clear_bundle_staging(connection));
  return Store(std::move(connection));
}

DbResult<void> Store::migrate(Connection& connection) {
  // 1. A chunk_quant without AUTOINCREMENT would reuse qids after a swap; its rows are
  //    derived, so it is dropped and recreated below.
  STORE_ASSIGN(std::optional<std::string> quant_sql, query_optional_text(connection, sql::kChunkQuantDefinition));
  if (quant_sql && quant_sql->find("AUTOINCREMENT") == std::string::npos) {
    STORE_TRY(connection.execute_batch(sql::kDropChunkQuant));
  }
  // 2. The base schema.
  STORE_TRY(connection.execute_batch(sql::kBaseSchema));
  // 3. Columns added since, with the statements that need them in between.
  for (std::size_t i = 0; i < sql::kMigrationStepCount; ++i) {
    const sql::MigrationStep& step = sql::kMigrationSteps[i];
    if (step.table.empty()) {
      STORE_TRY(connection.execute_batch(step.declaration));
    } else {
      STORE_TRY(add_column_if_missing(connection, step.table, step.column, step.declaration));
    }
  }
  // 4. and 5.
  STORE_TRY(backfill_code_terms(connection));
  STORE_TRY(widen_egress_category(connection));
  return {};
}

DbResult<void> Store::add_column_if_missing(Connection& connection, std::string_view table, std::string_view column,
                                            std::string_view declaration) {
  STORE_ASSIGN(bool exists, query_bool(connection, sql::kColumnExists, table, column));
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
    STORE_ASSIGN(Statement select, connection.prepare(sql::kBackfillSelect));
    for (;;) {
      STORE_ASSIGN(bool more, select.step());
      if (!more) break;
      STORE_ASSIGN(std::int64_t rowid, select.int64(0));
      STORE_ASSIGN(std::string path, select.text(1));
      STORE_ASSIGN(std::string text, select.text(2));
      rows.push_back(Row{rowid, std::move(path), std::move(text)});
    }
  }
  // Each update commits by itself: an interrupted backfill keeps what it did, and the rest is
  // found again at the next open.
  for (const Row& row : rows) {
    std::string terms = code_terms::code_index_terms(row.path, row.text);
    STORE_TRY(execute(connection, sql::kBackfillUpdate, row.rowid, terms));
  }
  return {};
}

DbResult<void> Store::widen_egress_category(Connection& connection) {
  std::string definition;
  {
    STORE_ASSIGN(Statement statement, connection.prepare(sql::kEgressLedgerDefinition));
    STORE_TRY(statement.step_row());
    STORE_ASSIGN(definition, statement.text(0));
  }  // finalised before the rebuild, which the open read would block
  if (definition.find("'encrypted'") != std::string::npos) return {};
  if (auto r = connection.execute_batch(sql::kWidenEgressCategory); !r) {
    // Nothing of the rebuild survives: the savepoint was never released.
    if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
    return r;
  }
  return {};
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
