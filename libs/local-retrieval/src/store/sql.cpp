/*
 * Holds the SQL that the store's methods bind and run. Parameters are numbered and results are
 * read by column index, so a changed order here needs the same change in the calling code. A chunk
 * is live while version_removed is NULL, a source while revoked_at is NULL, and sync_mode 'full'
 * separates synced bases from local folders. On open the base schema runs first, then the
 * migration steps, the backfill and the egress rebuild. Deletes lean on the schema: foreign keys
 * cascade, and triggers keep both full-text indexes in step with chunks.
 */
#include "store/sql.hpp"
#include <vector>

namespace velmorrith::store::sql {

// =============================================================== schema and migrations

const std::string_view kChunkQuantDefinition = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunk_quant'";
const std::string_view kDropChunkQuant = "DROP TABLE chunk_quant";

// The base schema: every table with its columns except those the migration adds.
const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  display_path TEXT NOT NULL,
  sync_mode TEXT NOT NULL CHECK (sync_mode IN ('local_only','metadata','full')),
  tier TEXT NOT NULL DEFAULT 'optimal',
  file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  last_scan_at TEXT,
  revoked_at TEXT,
  current_version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS chunks (
  id TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  context_header TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'local_folder',
  version_added INTEGER NOT NULL DEFAULT 1,
  version_removed INTEGER,
  PRIMARY KEY (source_id, id)
);
CREATE INDEX IF NOT EXISTS chunks_by_path ON chunks(source_id, relative_path);
CREATE TABLE IF NOT EXISTS file_hashes (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS file_issues (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('failed', 'skipped')),
  reason TEXT NOT NULL,
  category TEXT,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS masked_files (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  kinds TEXT NOT NULL,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS ocr_files (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('waiting', 'read')),
  engine TEXT,
  hard_pages TEXT NOT NULL DEFAULT '',
  low_confidence_pages INTEGER NOT NULL DEFAULT 0,
  skipped_pages INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS chunk_vectors (
  source_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS embedding_cache (
  model TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  embedding BLOB NOT NULL,
  used_at INTEGER NOT NULL,
  PRIMARY KEY (model, content_hash)
);
CREATE INDEX IF NOT EXISTS embedding_cache_by_use ON embedding_cache(used_at);
CREATE TABLE IF NOT EXISTS chunk_quant (
  qid INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  binary BLOB NOT NULL,
  int8 BLOB NOT NULL,
  scale REAL NOT NULL,
  UNIQUE (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='chunks', content_rowid='rowid');
CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE VIRTUAL TABLE IF NOT EXISTS code_terms_fts USING fts5(code_terms, content='chunks', content_rowid='rowid');
CREATE TABLE IF NOT EXISTS egress_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
  destination TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('outbound','inbound')),
  byte_count INTEGER NOT NULL,
  purpose TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS egress_ledger_by_time ON egress_ledger(occurred_at);
CREATE TABLE IF NOT EXISTS bundle_staging (
  source_id TEXT PRIMARY KEY,
  manifest_json TEXT NOT NULL,
  next_part INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS bundle_staging_chunks (
  source_id TEXT NOT NULL REFERENCES bundle_staging(source_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  context_header TEXT NOT NULL,
  embedding BLOB NOT NULL,
  page INTEGER,
  code_language TEXT,
  code_line_start INTEGER,
  code_line_end INTEGER,
  read_with_cloud INTEGER NOT NULL,
  PRIMARY KEY (source_id, seq)
);
)sql";

const std::string_view kColumnExists = "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2";
// A partial index: it holds the soft-removed rows alone, so purges find them without scanning the
// live chunks, and live rows cost it nothing.
const std::string_view kCreateChunksSoftRemoved =
    "CREATE INDEX IF NOT EXISTS chunks_soft_removed ON chunks(source_id) WHERE version_removed IS NOT NULL";
// A temp table belongs to one connection and is gone when that closes, so the account has to be
// set again after each open. While it is empty, (SELECT user_id ...) is NULL, and an equality test
// against it never holds.
const std::string_view kCreateCurrentAccount = "CREATE TEMP TABLE IF NOT EXISTS current_account (user_id TEXT NOT NULL)";

// A NULL code_terms (every prose chunk) adds no terms and removes none, so prose never enters
// the code-terms index.
const std::string_view kCreateCodeTermsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_ai AFTER INSERT ON chunks WHEN new.code_terms IS NOT NULL BEGIN
  INSERT INTO code_terms_fts(rowid, code_terms) VALUES (new.rowid, new.code_terms);
END;
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_ad AFTER DELETE ON chunks WHEN old.code_terms IS NOT NULL BEGIN
  INSERT INTO code_terms_fts(code_terms_fts, rowid, code_terms) VALUES ('delete', old.rowid, old.code_terms);
END;
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_au AFTER UPDATE OF code_terms ON chunks BEGIN
  INSERT INTO code_terms_fts(code_terms_fts, rowid, code_terms)
    SELECT 'delete', old.rowid, old.code_terms WHERE old.code_terms IS NOT NULL;
  INSERT INTO code_terms_fts(rowid, code_terms)
    SELECT new.rowid, new.code_terms WHERE new.code_terms IS NOT NULL;
END;
)sql";

// The steps run in order on every open, so each must be harmless when repeated. An entry without a
// table name is a whole statement; the others add a column if it is missing. Order matters: the
// partial index needs version_removed, and the triggers need code_terms. SQLite accepts a NOT NULL
// column in ALTER TABLE only with a default that is not NULL, so such entries carry one.
const MigrationStep kMigrationSteps[] = {
    {"sources", "current_version", "INTEGER NOT NULL DEFAULT 1"},
    {"chunks", "version_added", "INTEGER NOT NULL DEFAULT 1"},
    {"chunks", "version_removed", "INTEGER"},
    {"chunks", "page", "INTEGER"},
    {"chunks", "code_language", "TEXT"},
    {"chunks", "code_line_start", "INTEGER"},
    {"chunks", "read_with_cloud", "INTEGER NOT NULL DEFAULT 0"},
    {"chunks", "code_line_end", "INTEGER"},
    {"", "", kCreateChunksSoftRemoved},
    {"egress_ledger", "category",
     "TEXT NOT NULL DEFAULT 'content' CHECK (category IN ('content','account','model','encrypted'))"},
    {"sources", "cloud_read_consent_id", "TEXT"},
    {"sources", "cloud_read_user_id", "TEXT"},
    {"", "", kCreateCurrentAccount},
    {"sources", "root_path", "TEXT"},
    {"sources", "pipeline_version", "TEXT"},
    {"ocr_files", "page_texts", "TEXT"},
    {"ocr_files", "cloud_pages", "TEXT"},
    {"sources", "cloud_reading", "INTEGER NOT NULL DEFAULT 0"},
    {"chunks", "code_terms", "TEXT"},
    {"", "", kCreateCodeTermsTriggers},
};
// Taken from the array, so a new step needs no second edit.
const std::size_t kMigrationStepCount = sizeof(kMigrationSteps) / sizeof(kMigrationSteps[0]);

// Finds code chunks that have no terms yet. A row given its terms no longer matches, which is what
// lets a repeated run pick up where an earlier one stopped.
const std::string_view kBackfillSelect =
    "SELECT rowid, relative_path, text FROM chunks WHERE code_language IS NOT NULL AND code_terms IS NULL";
// Writing code_terms fires chunks_code_terms_au. The old value is NULL here, so that trigger skips
// its delete and just adds the new terms to the index.
const std::string_view kBackfillUpdate = "UPDATE chunks SET code_terms = ?2 WHERE rowid = ?1";

// Returns the stored CREATE TABLE text, in which the caller looks for 'encrypted'. SQLite keeps
// this text up to date when a column is added, so the check on category shows up in it.
const std::string_view kEgressLedgerDefinition =
    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'egress_ledger'";

// SQLite cannot change a CHECK in place, so the table is copied, dropped and replaced. The ids are
// copied too, because the ledger is listed by id. Dropping the old table takes its index along, so
// the index is made again after the rename. Outside a transaction the savepoint opens one and the
// RELEASE commits it; until then nothing of the rebuild is kept.
const std::string_view kWidenEgressCategory = R"sql(
SAVEPOINT widen_egress_category;
CREATE TABLE egress_ledger_widened (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
  destination TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('outbound','inbound')),
  byte_count INTEGER NOT NULL,
  purpose TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'content' CHECK (category IN ('content','account','model','encrypted'))
);
INSERT INTO egress_ledger_widened (id, occurred_at, destination, direction, byte_count, purpose, category)
  SELECT id, occurred_at, destination, direction, byte_count, purpose, category FROM egress_ledger;
DROP TABLE egress_ledger;
ALTER TABLE egress_ledger_widened RENAME TO egress_ledger;
CREATE INDEX IF NOT EXISTS egress_ledger_by_time ON egress_ledger(occurred_at);
RELEASE widen_egress_category;
)sql";

// Runs at each open, so a partly received bundle does not outlive a restart. The staged chunks go
// by cascade, which works because open turns foreign_keys on before this.
const std::string_view kClearBundleStaging = "DELETE FROM bundle_staging";
const std::string_view kCheckpointWal = "PRAGMA wal_checkpoint(TRUNCATE)";

// =============================================================== chunks and versions

const std::string_view kBumpVersion = "UPDATE sources SET current_version = current_version + 1 WHERE id = ?1";
// Gives the number that follows a kBumpVersion; chunks record it as version_added or
// version_removed.
const std::string_view kCurrentVersion = "SELECT current_version FROM sources WHERE id = ?1";
// version_removed is left out and so starts as NULL, which makes the new row live.
// insert_chunks_sql cuts this text at " VALUES" and reuses the column list, so a new column has to
// be added here, in the values and in kInsertChunkColumns together.
const std::string_view kInsertChunk =
    "INSERT INTO chunks (id, source_id, relative_path, ordinal, text, context_header, origin, version_added, page,"
    " code_language, code_line_start, code_line_end, read_with_cloud, code_terms)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// The returned reference stays valid until the program ends, and the static is built once even
// with several threads. A row count above kMaxChunksPerInsert makes at() throw std::out_of_range.
const std::string& insert_chunks_sql(std::size_t rows) {
  // The texts for 1 to kMaxChunksPerInsert rows, made once: kInsertChunk with more rows of values.
  static const std::vector<std::string> texts = [] {
    // One slot more than the maximum, so that the row count is the index. Slot 0 stays an empty
    // string and is no usable statement.
    std::vector<std::string> out(kMaxChunksPerInsert + 1);
    // Keeps everything before the values, here the table and its column list.
    const std::string_view head = kInsertChunk.substr(0, kInsertChunk.find(" VALUES"));
    for (std::size_t n = 1; n <= kMaxChunksPerInsert; ++n) {
      std::string sql(head);
      sql += " VALUES ";
      for (std::size_t r = 0; r < n; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (std::size_t k = 1; k <= kInsertChunkColumns; ++k) {
          if (k > 1) sql += ", ";
          // Placeholders run on across rows, so all values can be bound in one sequence. With 14
          // columns, the first row uses ?1 to ?14, and the second (r = 1) starts at 1 * 14 + 1 =
          // ?15 and ends at ?28.
          sql += "?" + std::to_string(r * kInsertChunkColumns + k);
        }
        sql += ")";
      }
      out[n] = std::move(sql);
    }
    return out;
  }();
  return texts.at(rows);
}
const std::string_view kInsertChunkVector = "INSERT INTO chunk_vectors (source_id, chunk_id, embedding) VALUES (?1, ?2, ?3)";
// REPLACE deletes the row with the same source and chunk and inserts a new one, so a chunk whose
// codes are written again gets a new qid. AUTOINCREMENT keeps the old qid from being used for
// another chunk.
const std::string_view kPutChunkQuant =
    "INSERT OR REPLACE INTO chunk_quant (source_id, chunk_id, binary, int8, scale) VALUES (?1, ?2, ?3, ?4, ?5)";
// The real delete after a soft removal: vectors and quantised codes go by cascade, and the delete
// triggers take the text and code terms out of their indexes.
const std::string_view kPurgeRemoved = "DELETE FROM chunks WHERE source_id = ?1 AND version_removed IS NOT NULL";
// Spares what was removed after version ?2. With ?2 = 7, a chunk removed in version 7 is deleted,
// while one removed in version 8, still live in 7, is kept.
const std::string_view kPurgeRemovedPinned =
    "DELETE FROM chunks WHERE source_id = ?1 AND version_removed IS NOT NULL AND version_removed <= ?2";
const std::string_view kCountLiveChunks = "SELECT COUNT(*) FROM chunks WHERE source_id = ?1 AND version_removed IS NULL";
const std::string_view kCountLiveFiles =
    "SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = ?1 AND version_removed IS NULL";
// The counts are stored, not worked out when read, and the summaries show them as they stand. They
// have to be refreshed after the live chunks change.
const std::string_view kUpdateSourceCounts =
    "UPDATE sources SET chunk_count = ?2, file_count = ?3, last_scan_at = datetime('now') WHERE id = ?1";
const std::string_view kLiveIdsOfFile =
    "SELECT id FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL";
// The test on version_removed lets the first removal stand: a second call changes no row and does
// not move the version. The update trigger indexes the text again, so a soft-removed chunk stays
// in chunks_fts until its row is deleted.
const std::string_view kSoftRemoveChunk =
    "UPDATE chunks SET version_removed = ?4"
    " WHERE source_id = ?1 AND relative_path = ?2 AND id = ?3 AND version_removed IS NULL";
// Soft-removed rows still occupy the primary key (source_id, id), so inserting a chunk with the
// same id would fail. This tells whether such a row is in the way and which version removed it.
const std::string_view kRemovedVersionOfId =
    "SELECT version_removed FROM chunks WHERE source_id = ?1 AND id = ?2 AND version_removed IS NOT NULL";
// Vectors and quantised codes refer to a chunk by its id, without ON UPDATE, so a rename breaks
// the reference until they are renamed too. Deferring moves the check to the commit. The setting
// ends with the transaction, so it is needed in each one.
const std::string_view kDeferForeignKeys = "PRAGMA defer_foreign_keys = ON";
// Belongs with the two renames below, in one transaction with deferred foreign keys. Any row left
// on the old id makes the commit fail.
const std::string_view kRenameChunk = "UPDATE chunks SET id = ?3 WHERE source_id = ?1 AND id = ?2";
const std::string_view kRenameChunkVector = "UPDATE chunk_vectors SET chunk_id = ?3 WHERE source_id = ?1 AND chunk_id = ?2";
const std::string_view kRenameChunkQuant = "UPDATE chunk_quant SET chunk_id = ?3 WHERE source_id = ?1 AND chunk_id = ?2";
// For a chunk whose text stays while its metadata may differ. The last conditions skip rows that
// already match, which spares the full-text triggers. IS NOT also compares NULLs: a page going
// from NULL to 4 counts as a change, where <> would give NULL and miss it. Code terms are cleared
// when the chunk is no longer code; otherwise existing ones are kept and ?8 just fills a gap.
const std::string_view kUpdateKeptMetadata =
    "UPDATE chunks SET page = ?3, code_language = ?4, code_line_start = ?5, code_line_end = ?6, read_with_cloud = ?7,"
    " code_terms = CASE WHEN ?4 IS NULL THEN NULL ELSE COALESCE(code_terms, ?8) END"
    " WHERE source_id = ?1 AND id = ?2 AND version_removed IS NULL"
    " AND (page IS NOT ?3 OR code_language IS NOT ?4 OR code_line_start IS NOT ?5 OR code_line_end IS NOT ?6"
    " OR read_with_cloud IS NOT ?7)";
const std::string_view kFileHasLiveChunks =
    "SELECT EXISTS(SELECT 1 FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL)";
const std::string_view kSoftRemoveFile =
    "UPDATE chunks SET version_removed = ?3 WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL";
const std::string_view kDeleteMaskedFile = "DELETE FROM masked_files WHERE source_id = ?1 AND relative_path = ?2";
// Must run before kDeleteAllRemoved, because it finds the sources through the very rows which that
// statement deletes.
const std::string_view kBumpSourcesWithRemoved =
    "UPDATE sources SET current_version = current_version + 1"
    " WHERE id IN (SELECT DISTINCT source_id FROM chunks WHERE version_removed IS NOT NULL)";
const std::string_view kDeleteAllRemoved = "DELETE FROM chunks WHERE version_removed IS NOT NULL";
const std::string_view kLivePaths =
    "SELECT DISTINCT relative_path FROM chunks WHERE source_id = ?1 AND version_removed IS NULL";
const std::string_view kSourceVersions = "SELECT id, current_version FROM sources WHERE revoked_at IS NULL";

// =============================================================== embedding cache

const std::string_view kCacheLookupHead =
    "SELECT content_hash, embedding FROM embedding_cache\n"
    "WHERE model = ?1 AND content_hash IN (";
// used_at is a counter, not a clock: the next stamp is the highest one plus 1, or 1 for an empty
// cache. Changes to the system time therefore cannot upset the order of use.
const std::string_view kCacheNextStamp = "SELECT COALESCE(MAX(used_at), 0) + 1 FROM embedding_cache";
// The list is left open for the caller to add placeholders and the closing bracket. ?1 and ?2 are
// taken here, so the hashes start at ?3; in kCacheLookupHead they start at ?2.
const std::string_view kCacheStampHead =
    "UPDATE embedding_cache SET used_at = ?2\n"
    "WHERE model = ?1 AND content_hash IN (";
// On a conflict the stored embedding is kept and just its stamp moves, since the same model and
// content hash stand for the same vector.
const std::string_view kCacheUpsert =
    "INSERT INTO embedding_cache (model, content_hash, embedding, used_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(model, content_hash) DO UPDATE SET used_at = excluded.used_at";
// Deletes the least recently used rows beyond the limit ?1, the lower rowid first when stamps are
// equal. With 1050 rows and a limit of 1000, 50 go. With 900 rows the difference is -100, and MAX
// turns it into 0; SQLite reads a negative LIMIT as no limit and would empty the cache.
const std::string_view kCacheTrim =
    "DELETE FROM embedding_cache WHERE rowid IN (\n"
    "SELECT rowid FROM embedding_cache ORDER BY used_at ASC, rowid ASC\n"
    "LIMIT MAX(0, (SELECT COUNT(*) FROM embedding_cache) - ?1))";

// =============================================================== sources and consent

const std::string_view kIsRevoked = "SELECT revoked_at IS NOT NULL FROM sources WHERE id = ?1";
// The opposite of kIsRevoked for a known source. For an unknown id both return no row, so neither
// state can be inferred from the other.
const std::string_view kIsLiveSource = "SELECT revoked_at IS NULL FROM sources WHERE id = ?1";
const std::string_view kSyncMode = "SELECT sync_mode FROM sources WHERE id = ?1";
const std::string_view kKeptRootPath =
    "SELECT root_path FROM sources\n"
    "WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL AND root_path IS NOT NULL";
const std::string_view kKeptFolders =
    "SELECT id, root_path, pipeline_version FROM sources\n"
    "WHERE sync_mode <> 'full' AND revoked_at IS NULL AND root_path IS NOT NULL\n"
    "ORDER BY id";
// The new sync mode is ignored on a conflict, so a local folder cannot turn into a synced base, or
// the other way round, by being registered again.
const std::string_view kUpsertSource =
    "INSERT INTO sources (id, display_path, sync_mode) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(id) DO UPDATE SET display_path = excluded.display_path";
const std::string_view kUnrevokeSource = "UPDATE sources SET revoked_at = NULL WHERE id = ?1 AND revoked_at IS NOT NULL";
const std::string_view kSetRootPath =
    "UPDATE sources SET root_path = ?2 WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL";
const std::string_view kSetPipelineVersion =
    "UPDATE sources SET pipeline_version = ?2 WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL";
// The last condition leaves a source without a version untouched, so the statement does not write
// when there is nothing to clear.
const std::string_view kClearPipelineVersion =
    "UPDATE sources SET pipeline_version = NULL WHERE id = ?1 AND sync_mode <> 'full' AND pipeline_version IS NOT NULL";
const std::string_view kSecureDeleteOn = "PRAGMA secure_delete = ON";
// Each takes the source id as ?1. The rows that refer to chunks go before the chunks. The row in
// sources is not deleted; kMarkRevoked needs it.
const std::string_view kRevokeDeletes[7] = {
    "DELETE FROM chunk_quant WHERE source_id = ?1",  "DELETE FROM chunk_vectors WHERE source_id = ?1",
    "DELETE FROM chunks WHERE source_id = ?1",       "DELETE FROM file_hashes WHERE source_id = ?1",
    "DELETE FROM file_issues WHERE source_id = ?1",  "DELETE FROM masked_files WHERE source_id = ?1",
    "DELETE FROM ocr_files WHERE source_id = ?1",
};
const std::string_view kDeleteEmbeddingCache = "DELETE FROM embedding_cache";
// The source stays as a marked row, so its id is still known as revoked. The version goes up
// because its content changed, and everything that would let the folder be read again, locally or
// in the cloud, is cleared.
const std::string_view kMarkRevoked =
    "UPDATE sources SET revoked_at = datetime('now'), current_version = current_version + 1,\n"
    "cloud_read_consent_id = NULL, cloud_read_user_id = NULL, cloud_reading = 0, root_path = NULL,\n"
    "pipeline_version = NULL\n"
    "WHERE id = ?1";
const std::string_view kOptimizeChunksFts = "INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')";
const std::string_view kOptimizeCodeTermsFts = "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('optimize')";
// Leaves out the full-text tables and the shadow tables behind them, which must not be written
// directly; they are emptied by the delete-all commands. sqlite_sequence is left out as well, so
// ids with AUTOINCREMENT go on from where they were. Temp tables are not in sqlite_master, so the
// current account stays set.
const std::string_view kWipeListTables =
    "SELECT name FROM sqlite_master\n"
    "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'chunks_fts%'\n"
    "AND name NOT LIKE 'code_terms_fts%'";
// Drops the whole index without reading the rows of chunks, a command FTS5 offers for tables that
// keep their content elsewhere, as this one does.
const std::string_view kDeleteAllChunksFts = "INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all')";
const std::string_view kDeleteAllCodeTermsFts = "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('delete-all')";
const std::string_view kVacuum = "VACUUM";
const std::string_view kClearAccount = "DELETE FROM temp.current_account";
const std::string_view kInsertAccount = "INSERT INTO temp.current_account (user_id) VALUES (?1)";
// Gives the signed-in user those consents that have no owner yet. A consent with an owner keeps
// it, so a second account on the same store does not take it over.
const std::string_view kAdoptConsents =
    "UPDATE sources SET cloud_read_user_id = ?1\n"
    "WHERE cloud_read_consent_id IS NOT NULL AND cloud_read_user_id IS NULL";
// The owner is taken from the current account in the same statement, so a consent is not stored
// under a wrong user. Without an account a new consent matches no row, while a NULL one still goes
// through. A replaced consent leaves the cloud_reading switch as it was.
const std::string_view kSetConsent =
    "UPDATE sources SET cloud_read_consent_id = ?2,\n"
    "cloud_read_user_id = CASE WHEN ?2 IS NULL THEN NULL ELSE (SELECT user_id FROM temp.current_account) END,\n"
    "cloud_reading = CASE WHEN ?2 IS NULL THEN 0 ELSE cloud_reading END\n"
    "WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL\n"
    "AND (?2 IS NULL OR EXISTS (SELECT 1 FROM temp.current_account))";
// With nobody signed in the subquery is NULL and the comparison fails, so the switch cannot be
// turned on; ?2 = 0 passes before that test matters.
const std::string_view kSetCloudReading =
    "UPDATE sources SET cloud_reading = ?2\n"
    "WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL\n"
    "AND (?2 = 0 OR (cloud_read_consent_id IS NOT NULL AND cloud_read_user_id = "
    "(SELECT user_id FROM temp.current_account)))";
const std::string_view kCloudReadingRow =
    "SELECT cloud_reading, cloud_read_consent_id, cloud_read_user_id, (SELECT user_id FROM temp.current_account)"
    " FROM sources\n"
    "WHERE id = ?1 AND sync_mode <> 'full' AND revoked_at IS NULL";
// Lists the consents of the current account, whether or not cloud reading is switched on. Without
// an account it returns nothing.
const std::string_view kConsentMap =
    "SELECT id, cloud_read_consent_id FROM sources\n"
    "WHERE cloud_read_consent_id IS NOT NULL AND sync_mode <> 'full' AND revoked_at IS NULL\n"
    "AND cloud_read_user_id = (SELECT user_id FROM temp.current_account)";
// The CASE has no ELSE, so a consent of another account reads as NULL: the folder is listed, but
// as one without consent.
const std::string_view kLocalSourceSummaries =
    "SELECT id, display_path, file_count, chunk_count,\n"
    "CASE WHEN cloud_read_user_id = (SELECT user_id FROM temp.current_account) THEN cloud_read_consent_id END,\n"
    "last_scan_at, pipeline_version IS NOT NULL FROM sources\n"
    "WHERE sync_mode <> 'full' AND revoked_at IS NULL\n"
    "ORDER BY display_path";
// Takes in synced bases. These never show a consent and always count as having done their first
// pass, since they have no pipeline version to go by.
const std::string_view kSourceSummaries =
    "SELECT id, display_path, file_count, chunk_count,\n"
    "CASE WHEN sync_mode <> 'full' AND cloud_read_user_id = (SELECT user_id FROM temp.current_account) "
    "THEN cloud_read_consent_id END,\n"
    "last_scan_at, sync_mode = 'full' OR pipeline_version IS NOT NULL FROM sources\n"
    "WHERE revoked_at IS NULL\n"
    "ORDER BY display_path";

// =============================================================== egress ledger

const std::string_view kRecordEgress =
    "INSERT INTO egress_ledger (destination, direction, byte_count, purpose, category) VALUES (?1, ?2, ?3, ?4, ?5)";
// Orders by id, not by time, because entries written within the same second share one occurred_at.
const std::string_view kEgressLedger =
    "SELECT occurred_at, destination, direction, byte_count, purpose, category\n"
    "FROM egress_ledger ORDER BY id DESC LIMIT ?1";
// Both ends are inclusive. The bounds are turned from Unix seconds into the text form that
// datetime('now') stores, so comparing text compares time: 0 becomes 1970-01-01 00:00:00. A
// category and direction without entries has no row, not a zero.
const std::string_view kEgressSummary =
    "SELECT category, direction, COALESCE(SUM(byte_count), 0), COUNT(*) FROM egress_ledger\n"
    "WHERE occurred_at BETWEEN datetime(?1, 'unixepoch') AND datetime(?2, 'unixepoch')\n"
    "GROUP BY category, direction ORDER BY category, direction";

// =============================================================== chunk pages for practice

const std::string_view kChunksPage =
    "SELECT c.source_id, c.relative_path, c.ordinal, c.text, c.context_header, c.code_language IS NOT NULL\n"
    "FROM chunks c JOIN sources s ON s.id = c.source_id\n"
    "WHERE s.revoked_at IS NULL AND c.version_removed IS NULL\n"
    "AND (?1 IS NULL OR c.source_id = ?1)\n"
    "AND (?2 IS NULL OR (c.source_id, c.relative_path, c.ordinal) > (?2, ?3, ?4))\n"
    "ORDER BY c.source_id, c.relative_path, c.ordinal\n"
    "LIMIT ?5";
// Filters out soft-removed chunks, so the ordinals of one file's live chunks give the reading
// order.
const std::string_view kFileChunks =
    "SELECT c.source_id, c.relative_path, c.ordinal, c.text, c.context_header, c.code_language IS NOT NULL,"
    " c.origin\n"
    "FROM chunks c JOIN sources s ON s.id = c.source_id\n"
    "WHERE s.revoked_at IS NULL AND c.version_removed IS NULL AND c.source_id = ?1 AND c.relative_path = ?2\n"
    "ORDER BY c.ordinal\n"
    "LIMIT ?3";

// =============================================================== file bookkeeping

#define VELMORRITH_ISSUE_GROUP                                                                                   \
  "CASE WHEN kind = 'failed' THEN 'failed' WHEN category IN ('too_large', 'no_text', 'encrypted', 'corrupt', " \
  "'unsupported_type', 'not_english', 'not_text', 'git_ignored', 'denylisted', 'binary', 'secret_pattern', "   \
  "'user_excluded', 'not_regular_file', 'folder_missing', 'disk_full') THEN category ELSE 'other' END"

const std::string_view kFileHashes =
    "SELECT relative_path, content_hash FROM file_hashes WHERE source_id = ?1 ORDER BY relative_path";
const std::string_view kPutFileHash =
    "INSERT INTO file_hashes (source_id, relative_path, content_hash) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(source_id, relative_path) DO UPDATE SET content_hash = excluded.content_hash";
const std::string_view kDeleteFileHash = "DELETE FROM file_hashes WHERE source_id = ?1 AND relative_path = ?2";
const std::string_view kFileIssues =
    "SELECT relative_path, kind, reason, category FROM file_issues WHERE source_id = ?1 ORDER BY relative_path";
// A file has one issue at most: a new one replaces the kind, reason and category of the last.
const std::string_view kRecordFileIssue =
    "INSERT INTO file_issues (source_id, relative_path, kind, reason, category) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(source_id, relative_path) DO UPDATE SET\n"
    "kind = excluded.kind, reason = excluded.reason, category = excluded.category";
const std::string_view kClearFileIssue = "DELETE FROM file_issues WHERE source_id = ?1 AND relative_path = ?2";
// The group is worked out from kind first: a failed file counts as 'failed' whatever its category.
// A skipped one goes under its category if that is in the list. An unknown or NULL category falls
// to 'other', since NULL IN (...) is not true.
const std::string_view kIssueGroupCounts =
    "SELECT " VELMORRITH_ISSUE_GROUP " AS grp, COUNT(*) FROM file_issues WHERE source_id = ?1 GROUP BY grp ORDER BY grp";
// Uses the same grouping expression as the counts, so a group's pages hold as many files as its
// count says. ?3 is the last path of the previous page, or NULL for the first.
const std::string_view kIssuesInGroup =
    "SELECT relative_path FROM file_issues\n"
    "WHERE source_id = ?1 AND " VELMORRITH_ISSUE_GROUP " = ?2 AND (?3 IS NULL OR relative_path > ?3)\n"
    "ORDER BY relative_path LIMIT ?4";
const std::string_view kMaskedFileCount = "SELECT COUNT(*) FROM masked_files WHERE source_id = ?1";
const std::string_view kMaskedFilesPage =
    "SELECT relative_path, kinds FROM masked_files\n"
    "WHERE source_id = ?1 AND (?2 IS NULL OR relative_path > ?2)\n"
    "ORDER BY relative_path LIMIT ?3";
const std::string_view kSetMaskedKinds =
    "INSERT INTO masked_files (source_id, relative_path, kinds) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(source_id, relative_path) DO UPDATE SET kinds = excluded.kinds";

#undef VELMORRITH_ISSUE_GROUP

// =============================================================== text recognition

const std::string_view kOcrStoredHash = "SELECT content_hash FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2";
const std::string_view kOcrDeleteFile = "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2";
// Has no ON CONFLICT, so an older row for the same path must be deleted first or the insert fails.
// That also drops the earlier results, which belonged to other content.
const std::string_view kOcrInsertWaiting =
    "INSERT INTO ocr_files (source_id, relative_path, content_hash, state) VALUES (?1, ?2, ?3, 'waiting')";
// Takes the lowest rowid first. A file put back to waiting keeps its row and with it its old
// place, ahead of files queued later. Files of revoked sources are passed over.
const std::string_view kNextWaitingOcr =
    "SELECT o.source_id, o.relative_path, o.content_hash FROM ocr_files o\n"
    "JOIN sources s ON s.id = o.source_id\n"
    "WHERE s.revoked_at IS NULL AND s.sync_mode <> 'full' AND o.state = 'waiting'\n"
    "ORDER BY o.rowid LIMIT 1";
const std::string_view kAnyOcrRead =
    "SELECT EXISTS (SELECT 1 FROM ocr_files o JOIN sources s ON s.id = o.source_id\n"
    "WHERE s.revoked_at IS NULL AND s.sync_mode <> 'full' AND o.state = 'read')";
const std::string_view kOcrFileExists =
    "SELECT EXISTS(SELECT 1 FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3)";
// The content hash guards against late results: if the file changed while it was being read, its
// row has another hash, and the update matches nothing. cloud_pages is not touched.
const std::string_view kFinishOcr =
    "UPDATE ocr_files SET state = 'read', engine = ?4, hard_pages = ?5, low_confidence_pages = ?6,\n"
    "skipped_pages = ?7, page_texts = ?8\n"
    "WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3";
// Changes the state alone. The earlier page texts and hard pages stay in the row until kFinishOcr
// overwrites them.
const std::string_view kRequeueOcr =
    "UPDATE ocr_files SET state = 'waiting'\n"
    "WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3";
const std::string_view kOcrDeleteAtHash =
    "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3";
// A NULL engine is "another engine" too (IS NOT, not <>).
const std::string_view kRequeueOtherEngines =
    "UPDATE ocr_files SET state = 'waiting' WHERE state = 'read' AND engine IS NOT ?1";
const std::string_view kOcrPathsOfSource = "SELECT relative_path FROM ocr_files WHERE source_id = ?1";
// Does not ask for the state, so a file that waits to be read again still gives its earlier texts
// if the content hash is the same.
const std::string_view kOcrResult =
    "SELECT o.page_texts, o.cloud_pages, o.hard_pages FROM ocr_files o JOIN sources s ON s.id = o.source_id\n"
    "WHERE o.source_id = ?1 AND o.relative_path = ?2 AND o.content_hash = ?3\n"
    "AND s.revoked_at IS NULL AND s.sync_mode <> 'full'";
const std::string_view kOcrCloudPages =
    "SELECT cloud_pages FROM ocr_files\n"
    "WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3";
// Writes the cloud pages and the remaining hard pages in one statement, so the two cannot disagree
// after an interruption.
const std::string_view kSetCloudPages =
    "UPDATE ocr_files SET cloud_pages = ?4, hard_pages = ?5\n"
    "WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3";
const std::string_view kCloudReadPages =
    "SELECT cloud_pages FROM ocr_files WHERE source_id = ?1 AND cloud_pages IS NOT NULL";
// Has the same conditions as kOcrHardFileCount apart from the cursor ?2, so the pages add up to
// that count. A change to one belongs in the other.
const std::string_view kHardFilesPage =
    "SELECT relative_path, hard_pages FROM ocr_files\n"
    "WHERE source_id = ?1 AND state = 'read' AND hard_pages <> '' AND (?2 IS NULL OR relative_path > ?2)\n"
    "ORDER BY relative_path LIMIT ?3";
const std::string_view kOcrWaitingCount = "SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1 AND state = 'waiting'";
const std::string_view kOcrHardFileCount =
    "SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1 AND state = 'read' AND hard_pages <> ''";

// =============================================================== bundle staging and synced bases

const std::string_view kDeleteStaging = "DELETE FROM bundle_staging WHERE source_id = ?1";
const std::string_view kInsertStaging = "INSERT INTO bundle_staging (source_id, manifest_json) VALUES (?1, ?2)";
const std::string_view kStagedBundle = "SELECT manifest_json, next_part FROM bundle_staging WHERE source_id = ?1";
// Advances only if part ?2 is the one expected. With next_part at 4, a repeated part 3 or an early
// part 5 changes no row, which is how the caller can tell.
const std::string_view kAdvanceNextPart =
    "UPDATE bundle_staging SET next_part = next_part + 1 WHERE source_id = ?1 AND next_part = ?2";
// Numbering goes on across parts: after a highest seq of 41 comes 42. With nothing staged, MAX is
// NULL, NULL + 1 is NULL too, and COALESCE gives 0.
const std::string_view kNextStagedSeq = "SELECT COALESCE(MAX(seq) + 1, 0) FROM bundle_staging_chunks WHERE source_id = ?1";
const std::string_view kInsertStagedChunk =
    "INSERT INTO bundle_staging_chunks (source_id, seq, id, relative_path, ordinal, text, context_header, embedding,"
    " page, code_language, code_line_start, code_line_end, read_with_cloud)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
const std::string_view kCountStagedChunks = "SELECT COUNT(*) FROM bundle_staging_chunks WHERE source_id = ?1";
const std::string_view kDeleteChunksOfSource = "DELETE FROM chunks WHERE source_id = ?1";
// Ordering by seq returns the chunks in the order in which they were staged.
const std::string_view kStagedChunks =
    "SELECT id, relative_path, ordinal, text, context_header, embedding, page, code_language, code_line_start,"
    " code_line_end, read_with_cloud FROM bundle_staging_chunks WHERE source_id = ?1 ORDER BY seq";
// Goes further than a revoke: the row in sources is deleted too, and what still refers to it goes
// by cascade. The cache statement has no parameter, unlike the others, so the source id cannot be
// bound to it. The array copies kDeleteEmbeddingCache and has to stay below its definition.
const std::string_view kForgetDeletes[5] = {
    "DELETE FROM chunk_quant WHERE source_id = ?1", "DELETE FROM chunk_vectors WHERE source_id = ?1",
    "DELETE FROM chunks WHERE source_id = ?1",      kDeleteEmbeddingCache,
    "DELETE FROM sources WHERE id = ?1",
};
// Includes revoked bases, which kSyncedBaseIds leaves out.
const std::string_view kSyncedBaseIdsAll = "SELECT id FROM sources WHERE sync_mode = 'full'";
const std::string_view kDeleteAllStaging = "DELETE FROM bundle_staging";
const std::string_view kSyncedBaseIds = "SELECT id FROM sources WHERE sync_mode = 'full' AND revoked_at IS NULL ORDER BY id";
const std::string_view kSyncedFiles =
    "SELECT DISTINCT c.relative_path FROM chunks c JOIN sources s ON s.id = c.source_id\n"
    "WHERE c.source_id = ?1 AND c.version_removed IS NULL AND s.sync_mode = 'full' AND s.revoked_at IS NULL\n"
    "ORDER BY c.relative_path";
// Repeats the joins and conditions of kSyncedFiles, so that the count equals the length of that
// list.
const std::string_view kCountSyncedFiles =
    "SELECT COUNT(DISTINCT c.relative_path) FROM chunks c JOIN sources s ON s.id = c.source_id\n"
    "WHERE c.source_id = ?1 AND c.version_removed IS NULL AND s.sync_mode = 'full' AND s.revoked_at IS NULL";

}  // namespace velmorrith::store::sql
