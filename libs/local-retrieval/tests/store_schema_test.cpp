// Opening, the schema and the migrations of older databases.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads SQLite's own catalog, so the tests compare what the database file holds and not what the
// store says about it.
class SchemaTest : public StoreTest {
 protected:
  // Sorting by cid gives the columns in table order, where a column added by ALTER TABLE comes
  // last.
  std::vector<std::string> columns(std::string_view table) {
    return qcol("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
  }
  // SQLite keeps a NULL sql for the indexes it makes itself for PRIMARY KEY and UNIQUE. Without
  // COALESCE the whole concatenated row would be NULL.
  std::vector<std::string> master() {
    return qcol("SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  }
  // Looks in the main schema only; temporary tables are listed in temp.sqlite_master.
  bool has(std::string_view type, std::string_view name) {
    return q("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2", type, name) == 1;
  }
};

TEST_F(SchemaTest, FreshOpenCreatesEveryTableWithItsColumnsInOrder) {
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"sources",
       {"id", "display_path", "sync_mode", "tier", "file_count", "chunk_count", "last_scan_at", "revoked_at",
        "current_version", "cloud_read_consent_id", "cloud_read_user_id", "root_path", "pipeline_version",
        "cloud_reading"}},
      {"chunks",
       {"id", "source_id", "relative_path", "ordinal", "text", "context_header", "origin", "version_added",
        "version_removed", "page", "code_language", "code_line_start", "read_with_cloud", "code_line_end",
        "code_terms"}},
      {"file_hashes", {"source_id", "relative_path", "content_hash"}},
      {"file_issues", {"source_id", "relative_path", "kind", "reason", "category"}},
      {"masked_files", {"source_id", "relative_path", "kinds"}},
      {"ocr_files",
       {"source_id", "relative_path", "content_hash", "state", "engine", "hard_pages", "low_confidence_pages",
        "skipped_pages", "page_texts", "cloud_pages"}},
      {"chunk_vectors", {"source_id", "chunk_id", "embedding"}},
      {"embedding_cache", {"model", "content_hash", "embedding", "used_at"}},
      {"chunk_quant", {"qid", "source_id", "chunk_id", "binary", "int8", "scale"}},
      {"egress_ledger", {"id", "occurred_at", "destination", "direction", "byte_count", "purpose", "category"}},
      {"bundle_staging", {"source_id", "manifest_json", "next_part"}},
      {"bundle_staging_chunks",
       {"source_id", "seq", "id", "relative_path", "ordinal", "text", "context_header", "embedding", "page",
        "code_language", "code_line_start", "code_line_end", "read_with_cloud"}},
  };
  // Order counts here: the same names in another order fail, for instance when a migration adds
  // its column at a different point from the table above.
  for (const Case& c : cases) EXPECT_THAT(columns(c.table), ElementsAreArray(c.columns)) << c.table;

  for (const char* name : {"chunks_by_path", "chunks_soft_removed", "embedding_cache_by_use", "egress_ledger_by_time"}) {
    EXPECT_TRUE(has("index", name)) << name;
  }
  for (const char* name : {"chunks_ai", "chunks_ad", "chunks_au", "chunks_code_terms_ai", "chunks_code_terms_ad",
                           "chunks_code_terms_au"}) {
    EXPECT_TRUE(has("trigger", name)) << name;
  }
  EXPECT_TRUE(has("table", "chunks_fts"));
  EXPECT_TRUE(has("table", "code_terms_fts"));
  // A temporary table belongs to one connection and is gone when it closes, so the account is not
  // carried over to the next open.
  EXPECT_EQ(q("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'current_account'"), 1);
  // With AUTOINCREMENT SQLite does not give the qid of a deleted row to a later one. A plain
  // INTEGER PRIMARY KEY may reuse the highest one.
  EXPECT_NE(qt("SELECT sql FROM sqlite_master WHERE name = 'chunk_quant'")->find("AUTOINCREMENT"), std::string::npos);
  EXPECT_EQ(qt("PRAGMA journal_mode"), "wal");
  // SQLite keeps this setting per connection, and without it the ON DELETE CASCADE clauses have no
  // effect.
  EXPECT_EQ(q("PRAGMA foreign_keys"), 1);
  // A negative cache_size counts KiB instead of pages, so this is 8000 KiB whatever the page size.
  EXPECT_EQ(q("PRAGMA cache_size"), -8000);
}

TEST_F(SchemaTest, SecondOpenChangesNothing) {
  std::vector<std::string> before = master();
  // Guards the comparison below, which two empty lists would pass as well.
  ASSERT_FALSE(before.empty());
  reopen();
  EXPECT_EQ(master(), before);
}

// Staged bundle parts and the account last no longer than one open store: the first are deleted
// from the file on open, the second lives in a temporary table that starts empty.
TEST_F(SchemaTest, EveryOpenEmptiesStagingAndStartsWithoutAccount) {
  add_folder("s1");
  ASSERT_OK(s().set_account("user-1"));
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(must(s().stage_bundle_part("kb", 0, std::vector<ChunkRecord>{prose("kb", "a.md", "c1", "x")})));
  // Makes sure there is a staged chunk to lose; otherwise the zero after the reopen would prove
  // nothing.
  ASSERT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 1);
  reopen();
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM temp.current_account"), 0);
}

// The second call has to notice the column and do nothing, because SQLite's ALTER TABLE ADD COLUMN
// fails on a name that is already taken.
TEST_F(SchemaTest, AddColumnIfMissingAddsOnceWithItsDeclaration) {
  ASSERT_OK(Store::add_column_if_missing(db(), "masked_files", "extra", "INTEGER NOT NULL DEFAULT 7"));
  ASSERT_OK(Store::add_column_if_missing(db(), "masked_files", "extra", "INTEGER NOT NULL DEFAULT 7"));
  EXPECT_THAT(columns("masked_files"), ElementsAre("source_id", "relative_path", "kinds", "extra"));
  // SQLite writes an added column's declaration into the stored CREATE TABLE text, so the type,
  // NOT NULL and default can be found there word for word.
  EXPECT_NE(qt("SELECT sql FROM sqlite_master WHERE name = 'masked_files'")->find("extra INTEGER NOT NULL DEFAULT 7"),
            std::string::npos);
}

TEST_F(SchemaTest, OpenOfAFileThatIsNoDatabaseFails) {
  store_.reset();
  std::filesystem::path path = dir_ / "garbage.sqlite3";
  {
    // The stream is closed at the end of the block, so all the text is written out before the
    // store opens the file.
    std::ofstream out(path, std::ios::binary);
    // The file needs content that does not start with SQLite's header; an empty file would be
    // accepted as a new database. This makes 200 times 47 bytes, or 9400.
    for (int i = 0; i < 200; ++i) out << "this is certainly not an SQLite database file. ";
  }
  auto opened = Store::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), DbError::Kind::Engine);
  EXPECT_EQ(opened.error().code(), 26);  // SQLITE_NOTADB
}

// A database from before versions, the widened egress categories and the AUTOINCREMENT codes.
constexpr std::string_view kVeryOldSchema = R"sql(
CREATE TABLE sources (
  id TEXT PRIMARY KEY, display_path TEXT NOT NULL,
  sync_mode TEXT NOT NULL CHECK (sync_mode IN ('local_only','metadata','full')),
  tier TEXT NOT NULL DEFAULT 'optimal', file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0, last_scan_at TEXT, revoked_at TEXT);
CREATE TABLE chunks (
  id TEXT NOT NULL, source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, ordinal INTEGER NOT NULL, text TEXT NOT NULL,
  context_header TEXT NOT NULL DEFAULT '', origin TEXT NOT NULL DEFAULT 'local_folder',
  PRIMARY KEY (source_id, id));
CREATE INDEX chunks_by_path ON chunks(source_id, relative_path);
CREATE TABLE chunk_vectors (
  source_id TEXT NOT NULL, chunk_id TEXT NOT NULL, embedding BLOB NOT NULL,
  PRIMARY KEY (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE);
CREATE TABLE chunk_quant (
  qid INTEGER PRIMARY KEY, source_id TEXT NOT NULL, chunk_id TEXT NOT NULL,
  binary BLOB NOT NULL, int8 BLOB NOT NULL, scale REAL NOT NULL, UNIQUE (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE);
CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='rowid');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text); END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text); END;
CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text); END;
CREATE TABLE egress_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
  destination TEXT NOT NULL, direction TEXT NOT NULL CHECK (direction IN ('outbound','inbound')),
  byte_count INTEGER NOT NULL, purpose TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'content' CHECK (category IN ('content','account','model')));
CREATE INDEX egress_ledger_by_time ON egress_ledger(occurred_at);
CREATE TABLE ocr_files (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE, relative_path TEXT NOT NULL,
  content_hash TEXT NOT NULL, state TEXT NOT NULL CHECK (state IN ('waiting', 'read')), engine TEXT,
  hard_pages TEXT NOT NULL DEFAULT '', low_confidence_pages INTEGER NOT NULL DEFAULT 0,
  skipped_pages INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (source_id, relative_path));
INSERT INTO sources (id, display_path, sync_mode) VALUES ('s1', '/home/u/notes', 'local_only');
INSERT INTO chunks (id, source_id, relative_path, ordinal, text) VALUES
  ('c1', 's1', 'a.md', 0, 'migrating aardvarks eat ants'),
  ('c2', 's1', 'a.md', 1, 'second paragraph about badgers');
INSERT INTO chunk_vectors VALUES ('s1', 'c1', x'0000803f'), ('s1', 'c2', x'00000040');
INSERT INTO chunk_quant VALUES (1, 's1', 'c1', x'01', x'7f', 0.5), (2, 's1', 'c2', x'01', x'7f', 0.25);
INSERT INTO egress_ledger (id, occurred_at, destination, direction, byte_count, purpose, category) VALUES
  (5, '2024-01-02 03:04:05', 'api', 'outbound', 10, 'sync', 'account'),
  (7, '2024-01-02 03:04:06', 'models', 'inbound', 2000, 'download', 'model'),
  (9, '2024-01-02 03:04:07', 'api', 'outbound', 30, 'ask', 'content');
INSERT INTO ocr_files (source_id, relative_path, content_hash, state) VALUES ('s1', 'scan.png', 'h', 'waiting');
)sql";

// Builds a database with the old schema and rows, lets the store's open migrate it, and then
// checks table by table what is kept, what is dropped and what is rebuilt.
TEST_F(SchemaTest, VeryOldDatabaseIsUpgradedKeepingItsRows) {
  // The store has to let go of the file before it is deleted. Closing the last connection also
  // folds in and removes the write-ahead log, so no old log is left beside the new file.
  store_.reset();
  std::filesystem::remove(db_path());
  {
    // A bare connection is used so that the old tables can be created before the store sees the
    // file. It closes at the end of the block, ahead of reopen().
    auto raw = Connection::open(db_path());
    ASSERT_TRUE(raw.has_value());
    ASSERT_OK(raw->execute_batch(kVeryOldSchema));
  }
  reopen();

  // Columns added in the order the migrations add them; the soft-removed index exists after version_removed.
  EXPECT_EQ(columns("chunks").size(), 15u);
  // Eight old columns plus six added ones; chunks likewise goes from seven to fifteen.
  EXPECT_EQ(columns("sources").size(), 14u);
  EXPECT_TRUE(has("index", "chunks_soft_removed"));
  // Rows from before versions count as added in version 1 and not removed, which matches the
  // current_version of 1 that their source gets.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_added = 1 AND version_removed IS NULL"), 2);
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 's1'"), 1);
  // The vectors stay even though the chunk_quant rows for the same two chunks are dropped.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors"), 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ocr_files"), 1);

  // chunk_quant without AUTOINCREMENT loses its rows and is recreated with it.
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), 0);
  EXPECT_NE(qt("SELECT sql FROM sqlite_master WHERE name = 'chunk_quant'")->find("AUTOINCREMENT"), std::string::npos);

  // The ledger is rebuilt with every row, id and time kept, and takes the new category.
  EXPECT_THAT(qcol("SELECT id || ' ' || occurred_at || ' ' || category FROM egress_ledger ORDER BY id"),
              ElementsAre("5 2024-01-02 03:04:05 account", "7 2024-01-02 03:04:06 model",
                          "9 2024-01-02 03:04:07 content"));
  EXPECT_TRUE(has("index", "egress_ledger_by_time"));
  // No table of this name may be left over once the ledger has its new form.
  EXPECT_FALSE(has("table", "egress_ledger_widened"));
  // The old CHECK allowed only content, account and model, so this insert would fail if the old
  // constraint were still in force.
  ASSERT_OK(s().record_egress("x", "outbound", 1, "p", "encrypted"));
  // The highest kept id is 9 and the new row gets 10: numbering goes on from the copied rows
  // instead of starting again at 1.
  EXPECT_EQ(q("SELECT MAX(id) FROM egress_ledger"), 10);

  // The old chunks stay searchable and writable.
  EXPECT_EQ(fts_hits("chunks_fts", "aardvarks"), 1);
  // The hit above comes from the text that the old database's insert trigger had put into the
  // index.
  EXPECT_TRUE(chunks_fts_consistent());
  // Replaces the whole file without a pin, so c1 and c2 must leave the full-text index along with
  // their rows. The hit counts for the old and the new word check both halves.
  ASSERT_OK(s().replace_file_chunks("s1", "a.md", std::vector<ChunkRecord>{prose("s1", "a.md", "c3", "zebras now")},
                                    std::nullopt));
  EXPECT_EQ(fts_hits("chunks_fts", "aardvarks"), 0);
  EXPECT_EQ(fts_hits("chunks_fts", "zebras"), 1);
  EXPECT_TRUE(chunks_fts_consistent());

  // Once upgraded, a further open changes nothing.
  std::vector<std::string> upgraded = master();
  // A migration step that ran again, or rebuilt a table in a slightly different form, would show
  // up as a changed entry in the catalog.
  reopen();
  EXPECT_EQ(master(), upgraded);
}

// A new file gets pages of 16 KiB; a file made with the engine's default 4 KiB pages (every
// store written before) keeps them, opens, takes writes and answers every search as a new
// one does.
TEST_F(SchemaTest, AStoreMadeWithSmallPagesKeepsThemAndAnswersAsANewOne) {
  // This is the fixture's own store, which was created as a new file.
  EXPECT_EQ(q("PRAGMA page_size"), 16384);
  const std::filesystem::path old_path = dir_ / "old.sqlite3";
  {
    auto raw = Connection::open(old_path);
    ASSERT_TRUE(raw.has_value());
    ASSERT_OK(raw->execute_batch("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t (x); DROP TABLE t;"));
  }
  auto old_store = Store::open(old_path);
  ASSERT_TRUE(old_store.has_value()) << old_store.error().to_string();
  // The second pointer refers to the store inside old_store, which therefore has to outlive this
  // list.
  std::vector<Store*> stores = {&s(), &*old_store};
  std::vector<ChunkRecord> records;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    std::string text = "Chunk " + n + " of the release plan:";
    // Adds the phrase one to nine times, so the chunks differ in length and in how often they hold
    // the searched words: i = 8 gets nine, i = 9 gets one again.
    for (int w = 0; w <= i % 9; ++w) text += " budget review latency index";
    // Every third record is code and the rest are prose, so the questions below meet both kinds in
    // both stores.
    records.push_back(i % 3 ? prose("s1", "notes/n" + std::to_string(i % 5) + ".md", "p" + n, text, i)
                            : code("s1", "src/m" + std::to_string(i % 4) + ".py", "c" + n,
                                   "def release_budget_" + n + "():\n    return review_index(" + n + ")", i));
    // The raised element is number 7 * i, at most 273 for i = 39, so the remainder never wraps and
    // no two records raise the same one.
    records.back().embedding[(i * 7) % 384] = 0.5f;  // vectors that score apart from each other
  }
  for (Store* st : stores) {
    ASSERT_OK(st->upsert_source("s1", "S1", "local_only"));
    for (int f = 0; f < 9; ++f) {
      std::vector<ChunkRecord> file;
      for (const auto& r : records) {
        // The records of one path are gathered into a single call, since a second call for the
        // path replaces what the first one wrote.
        if (r.relative_path == records[static_cast<std::size_t>(f)].relative_path) file.push_back(r);
      }
      ASSERT_OK(st->replace_file_chunks("s1", file.front().relative_path, file, std::nullopt));
    }
  }
  {
    auto page = old_store->connection().prepare("PRAGMA page_size");
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->step(), true);
    EXPECT_EQ(page->int64(0), 4096);
  }
  support::ManualClock clock;
  for (const char* question : {"release budget", "review_index", "latency index chunk 7", "def release_budget_3"}) {
    // The question's length is just a handy way to get a different argument each time: 14, 12, 21
    // and 20.
    std::vector<float> vector = axis_vector(static_cast<std::size_t>(std::string_view(question).size()));
    std::vector<std::vector<search::SearchHit>> answers;
    for (Store* st : stores) {
      // A new cache for each search keeps vectors loaded from one store out of the other store's
      // answer.
      dense_index::DenseCache cache(clock);
      answers.push_back(must(search::hybrid_search(st->connection(), cache, question, vector, 10, std::nullopt)));
    }
    // Two empty answers would be equal too, so the comparison below needs at least one hit.
    ASSERT_FALSE(answers[0].empty()) << question;
    EXPECT_EQ(answers[0], answers[1]) << question;
  }
}

// One transaction larger than the log's limit grows it past the limit; once the log restarts,
// the next commit cuts the file back to the limit instead of keeping the peak.
TEST_F(SchemaTest, TheLogIsCutBackToItsLimitAfterALargeTransaction) {
  // SQLite keeps the write-ahead log beside the database, under the same name with "-wal" added.
  const std::filesystem::path wal = dir_ / (std::string(kDatabaseFileName) + "-wal");
  add_folder("s1");
  std::vector<ChunkRecord> records;
  const std::string words(1500, 'w');
  // Sized to pass the limit in one transaction: 6000 texts of 1500 bytes are 9,000,000 bytes, and
  // 6000 vectors of 384 four-byte floats add 9,216,000. Together that exceeds 16,777,216 even
  // before any index. Fewer or shorter chunks could leave the log under the limit and the test
  // without a peak to cut.
  for (int i = 0; i < 6000; ++i) records.push_back(prose("s1", "big.md", "b" + std::to_string(i), words, i));
  ASSERT_OK(s().replace_file_chunks("s1", "big.md", records, std::nullopt));
  // The limit is 16 MiB, written as 16 shifted left by 20 bits. The file is measured while the
  // store is open, because closing the last connection would remove the log.
  EXPECT_GT(std::filesystem::file_size(wal), 16u << 20);
  // The commit's automatic checkpoint folded the log back; the next writer restarts it.
  ASSERT_OK(s().replace_file_chunks("s1", "small.md", std::vector<ChunkRecord>{prose("s1", "small.md", "s", "small")},
                                    std::nullopt));
  EXPECT_LE(std::filesystem::file_size(wal), 16u << 20);
}

// A stop cuts the engine's long work short: a statement that would run for minutes fails as
// interrupted soon after the stop, and the connection's next statement runs as usual. Without
// the guard the statement runs on (the stop is a flag nobody tells the engine).
TEST_F(SchemaTest, AStopInterruptsTheEnginesWorkUnderWay) {
  std::stop_source stop;
  // The stop comes from a second thread because this one is blocked inside the engine until the
  // statement ends.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::expected<void, DbError> ran;
  {
    // The guard lives only in this block, so the later query on the same connection runs without
    // it.
    InterruptOnStop interrupt(s().connection(), stop.get_token());
    // Counting to 100,000,000,000 row by row cannot finish within the time allowed below, so an
    // early return can only come from the interrupt.
    ran = s().connection().execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000000) SELECT COUNT(*) FROM n");
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, which returns from the test when it fails; destroying a thread
  // that is still joinable would end the whole program.
  stopper.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(is_interrupt(ran.error())) << ran.error().to_string();
  // The stop comes after about 100 ms; the rest of the two seconds is room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(2));
  // An interrupt ends the statement under way and leaves the connection usable.
  EXPECT_EQ(q("SELECT 41 + 1"), 42);
}

// Takes a current database back to the state before code terms, then checks that the next open
// fills them in. The triggers are dropped ahead of the column because SQLite refuses to drop a
// column that a trigger still names.
TEST_F(SchemaTest, CodeChunksWrittenBeforeTermsExistedAreBackfilledAndSearchable) {
  add_folder("s1");
  std::vector<ChunkRecord> records = {
      code("s1", "src/parser.py", "k1", "def parse_config_file(path):\n    return load(path)", 0),
      prose("s1", "src/parser.py", "k2", "The parser reads configuration.", 1),
  };
  ASSERT_OK(s().replace_file_chunks("s1", "src/parser.py", records, std::nullopt));
  // Turn the file into one written before the code_terms column and its triggers existed.
  exec("DROP TRIGGER chunks_code_terms_ai; DROP TRIGGER chunks_code_terms_ad; DROP TRIGGER chunks_code_terms_au;"
       "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('delete-all');"
       "ALTER TABLE chunks DROP COLUMN code_terms;");
  // The index is empty at this point, so the hit found later can only come from the backfill
  // during the open.
  ASSERT_EQ(fts_hits("code_terms_fts", "parse"), 0);

  reopen();
  // Calls the term function directly instead of spelling the terms out, so the test still holds
  // when the way terms are made changes.
  std::string expected = code_terms::code_index_terms(records[0].relative_path, records[0].text);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(qt("SELECT code_terms FROM chunks WHERE id = 'k1'"), expected);
  // Only code chunks get terms; the prose chunk keeps NULL although it lies in the same .py file.
  EXPECT_EQ(qt("SELECT code_terms FROM chunks WHERE id = 'k2'"), std::nullopt);
  // With a single term find() returns npos, and substr then takes the whole string.
  std::string first_term = expected.substr(0, expected.find(' '));
  // The double quotes make FTS5 read the term as plain text, so no character or keyword in it is
  // taken for query syntax.
  EXPECT_EQ(fts_hits("code_terms_fts", "\"" + first_term + "\""), 1);
  EXPECT_TRUE(has("trigger", "chunks_code_terms_au"));
  EXPECT_TRUE(chunks_fts_consistent());
}

// Follows one chunk through updates of other columns, a renamed id, changed terms, cleared terms
// and deletion. The steps build on each other, so their order matters.
TEST_F(SchemaTest, UpdatesKeepTheFullTextIndexesInStep) {
  add_folder("s1");
  ASSERT_OK(s().replace_file_chunks(
      "s1", "f.py", std::vector<ChunkRecord>{code("s1", "f.py", "k1", "def open_socket_pool(): pass", 0)},
      std::nullopt));
  // Takes a term the store itself made, so the test does not depend on how a function name is
  // split.
  std::string terms = *qt("SELECT code_terms FROM chunks WHERE id = 'k1'");
  std::string term = "\"" + terms.substr(0, terms.find(' ')) + "\"";
  ASSERT_EQ(fts_hits("code_terms_fts", term), 1);

  // Updates of any other column re-index the text once and leave the code terms alone.
  exec("UPDATE chunks SET context_header = 'h', page = 3, ordinal = 9 WHERE id = 'k1'");
  exec("BEGIN; PRAGMA defer_foreign_keys = ON; UPDATE chunks SET id = 'k1-renamed' WHERE id = 'k1';"
       "UPDATE chunk_vectors SET chunk_id = 'k1-renamed'; UPDATE chunk_quant SET chunk_id = 'k1-renamed'; COMMIT;");
  // The word is only part of open_socket_pool, so this hit also relies on the index splitting the
  // name at its underscores.
  EXPECT_EQ(fts_hits("chunks_fts", "socket"), 1);
  EXPECT_EQ(fts_hits("code_terms_fts", term), 1);
  EXPECT_TRUE(chunks_fts_consistent());

  // Setting code_terms moves its entry; NULL removes it and adds nothing.
  exec("UPDATE chunks SET code_terms = 'alpha beta' WHERE id = 'k1-renamed'");
  // The old term has to go when the new ones come in; an index that only added entries would still
  // find it here.
  EXPECT_EQ(fts_hits("code_terms_fts", term), 0);
  EXPECT_EQ(fts_hits("code_terms_fts", "alpha"), 1);
  exec("UPDATE chunks SET code_terms = NULL WHERE id = 'k1-renamed'");
  EXPECT_EQ(fts_hits("code_terms_fts", "alpha"), 0);
  // The chunk's code_terms is NULL by now, so this also covers deleting a row that has no entry in
  // the code term index.
  exec("DELETE FROM chunks");
  EXPECT_EQ(fts_hits("chunks_fts", "socket"), 0);
  EXPECT_TRUE(chunks_fts_consistent());
}

// The statement cache hands a prepared statement back out after use, reset and unbound, and
// prepares another when the same text is in use twice at once.
TEST_F(SchemaTest, CachedStatementsComeBackResetAndUnbound) {
  // Walks the connection's list of prepared statements and compares addresses only. The handle is
  // never used, so asking about one that has been finalized does no harm.
  auto is_prepared = [&](sqlite3_stmt* wanted) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db().raw(), nullptr); st != nullptr; st = sqlite3_next_stmt(db().raw(), st)) {
      if (st == wanted) return true;
    }
    return false;
  };
  const std::string text = "SELECT ?1 + 1";
  sqlite3_stmt* first_handle = nullptr;
  {
    // Still held when the second request for the same text comes, so the cache cannot give out
    // this statement again; a shared one would lose its binding of 41.
    auto first = db().cached(text);
    ASSERT_TRUE(first.has_value());
    ASSERT_OK(first->bind(1, std::int64_t{41}));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->int64(0), 42);
    // The same text while the first is held: a second statement of its own.
    auto second = db().cached(text);
    ASSERT_TRUE(second.has_value());
    ASSERT_OK(second->bind(1, std::int64_t{1}));
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(*second->int64(0), 2);
    first_handle = sqlite3_next_stmt(db().raw(), nullptr);
  }
  // Both went back to the cache, still prepared; the next use starts unbound (NULL + 1).
  EXPECT_TRUE(is_prepared(first_handle));
  // This is the same text as before, so one of the two returned statements can be used again.
  auto again = db().cached(text);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(*again->step());
  // A binding left over from earlier would give 42 or 2; only a cleared parameter makes the sum
  // NULL.
  EXPECT_TRUE(again->is_null(0));
  // A text the engine keeps differently (a trailing ";") is handed out but never cached.
  auto uncached = db().cached("SELECT 7;");
  ASSERT_TRUE(uncached.has_value());
  ASSERT_TRUE(*uncached->step());
  EXPECT_EQ(*uncached->int64(0), 7);
}

TEST(EmbeddingBlob, LittleEndianFloatsAndTrailingBytesIgnored) {
  Bytes blob = encode_embedding(std::vector<float>{1.0f, -2.5f});
  // 1.0 has the bits 3f800000 and -2.5 has c0200000; each is stored with its lowest byte first,
  // whatever the machine's own byte order.
  EXPECT_THAT(blob, ElementsAre(0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0));
  EXPECT_THAT(decode_embedding_blob(blob), ElementsAre(1.0f, -2.5f));

  std::vector<float> v(384, 0.25f);
  Bytes longer = encode_embedding(v);
  // 384 floats of 4 bytes each.
  ASSERT_EQ(longer.size(), 1536u);
  // Makes 1537 bytes: 384 whole floats and one byte over, which decoding drops.
  longer.push_back(0xAB);
  EXPECT_EQ(decode_embedding_blob(longer), v);
  // Three bytes do not make up one float, so the result is empty and not an error.
  EXPECT_TRUE(decode_embedding_blob(Bytes{1, 2, 3}).empty());
}

TEST(IndexErrorText, EachVariantDisplaysItsText) {
  struct Case {
    IndexError error;
    IndexError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {IndexError(DbError::no_row()), IndexError::Kind::Sql, "query returned no rows"},
      {IndexError::message("chunking failed"), IndexError::Kind::Message, "chunking failed"},
      {IndexError::lock_poisoned(), IndexError::Kind::LockPoisoned, "local index lock poisoned by a prior panic"},
      {IndexError::read("/tmp/a b.txt", std::make_error_code(std::errc::no_such_file_or_directory)),
       IndexError::Kind::Read, "could not read /tmp/a b.txt: No such file or directory"},
      {IndexError::revoked(), IndexError::Kind::Revoked, "the folder was revoked while it was being indexed"},
      {IndexError::embedding_model_unavailable("not downloaded"), IndexError::Kind::EmbeddingModelUnavailable,
       "the embedding model is not available: not downloaded"},
      // A write refused because its source went away is the revoked case of indexing work.
      {IndexError(DbError::source_not_live("s1")), IndexError::Kind::Revoked,
       "the folder was revoked while it was being indexed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    // The Read row ends with the system's own message for the error code, so its wording depends
    // on the platform's C library.
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // An error built from a DbError still gives access to it, while one built from a message has
  // none. The rows are picked by position, so new cases belong after these two.
  EXPECT_NE(cases[0].error.db_error(), nullptr);
  EXPECT_EQ(cases[1].error.db_error(), nullptr);
}

}  // namespace
}  // namespace velmorrith::store::testing
