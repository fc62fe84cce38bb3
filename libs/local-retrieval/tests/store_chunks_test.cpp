// Chunk storage and versions: file writes, soft removal, session pins, purges, quant rows, and a
// write interrupted by SIGKILL.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "store_test_util.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class ChunksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_folder("s1");
  }
  std::int64_t version() { return q("SELECT current_version FROM sources WHERE id = 's1'"); }
  void write(std::string_view path, const std::vector<ChunkRecord>& records, PinnedVersion pin = std::nullopt) {
    ASSERT_OK(s().replace_file_chunks("s1", path, records, pin));
  }
  // The ids a reader sees for the file: unpinned, or pinned at p by the visibility rule.
  std::vector<std::string> visible(std::string_view path, PinnedVersion pin = std::nullopt) {
    if (!pin) {
      return qcol("SELECT id FROM chunks WHERE source_id = 's1' AND relative_path = ?1 AND version_removed IS NULL "
                  "ORDER BY id",
                  path);
    }
    return qcol("SELECT id FROM chunks WHERE source_id = 's1' AND relative_path = ?1 AND version_added <= ?2 AND "
                "(version_removed IS NULL OR version_removed > ?2) ORDER BY id",
                path, *pin);
  }
  std::vector<std::string> versions_of(std::string_view path) {
    return qcol("SELECT id || ':' || version_added || ':' || COALESCE(version_removed, '-') FROM chunks "
                "WHERE relative_path = ?1 ORDER BY id",
                path);
  }
  std::vector<ChunkRecord> file(std::string_view path, std::vector<std::pair<std::string, std::string>> chunks) {
    std::vector<ChunkRecord> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      out.push_back(prose("s1", std::string(path), chunks[i].first, chunks[i].second, i));
    }
    return out;
  }
};

TEST_F(ChunksTest, UnchangedFileKeepsVersionsAndQidsButRefreshesCounts) {
  auto records = file("a.md", {{"p1", "alpha text"}, {"p2", "beta text"}});
  write("a.md", records);
  ASSERT_EQ(version(), 2);
  auto qids = qcol("SELECT chunk_id || '=' || qid FROM chunk_quant ORDER BY chunk_id");
  exec("UPDATE sources SET last_scan_at = NULL, chunk_count = 0, file_count = 0");

  write("a.md", records);
  EXPECT_EQ(version(), 2);
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:-", "p2:2:-"));
  EXPECT_EQ(qcol("SELECT chunk_id || '=' || qid FROM chunk_quant ORDER BY chunk_id"), qids);
  EXPECT_EQ(q("SELECT chunk_count FROM sources"), 2);
  EXPECT_EQ(q("SELECT file_count FROM sources"), 1);
  EXPECT_TRUE(qt("SELECT last_scan_at FROM sources").has_value());
}

TEST_F(ChunksTest, EmptyListRemovesTheFileOnlyWhenItHadLiveChunks) {
  write("a.md", file("a.md", {{"p1", "alpha"}}));
  write("b.md", file("b.md", {{"q1", "beta"}}));
  ASSERT_EQ(version(), 3);
  ASSERT_EQ(q("SELECT file_count FROM sources"), 2);

  write("a.md", {});
  EXPECT_EQ(version(), 4);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE relative_path = 'a.md'"), 0);  // purged: not pinned
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors WHERE chunk_id = 'p1'"), 0);
  EXPECT_EQ(q("SELECT file_count FROM sources"), 1);

  exec("UPDATE sources SET last_scan_at = NULL");
  write("never.md", {});
  EXPECT_EQ(version(), 4);
  EXPECT_TRUE(qt("SELECT last_scan_at FROM sources").has_value());
}

TEST_F(ChunksTest, EditingOneParagraphMovesOneVersion) {
  write("a.md", file("a.md", {{"p1", "one"}, {"p2", "two"}, {"p3", "three"}}));
  write("a.md", file("a.md", {{"p1", "one"}, {"p2b", "two edited"}, {"p3", "three"}}));
  EXPECT_EQ(version(), 3);
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:-", "p2b:3:-", "p3:2:-"));
}

TEST_F(ChunksTest, PinnedReaderKeepsSeeingTheOldRowUntilSessionEnd) {
  write("a.md", file("a.md", {{"p1", "one"}, {"p2", "two"}}));
  SourceVersions pins = must(s().source_versions());
  std::int64_t p = pins.at("s1");
  ASSERT_EQ(p, 2);

  write("a.md", file("a.md", {{"p1", "one"}, {"p2b", "two edited"}}), p);
  EXPECT_THAT(visible("a.md", p), ElementsAre("p1", "p2"));
  EXPECT_THAT(visible("a.md"), ElementsAre("p1", "p2b"));
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:-", "p2:2:3", "p2b:3:-"));

  ASSERT_OK(s().purge_all_removed_chunks());
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:-", "p2b:3:-"));
  EXPECT_EQ(version(), 4);
  // Without removed rows a purge moves no version.
  ASSERT_OK(s().purge_all_removed_chunks());
  EXPECT_EQ(version(), 4);
}

TEST_F(ChunksTest, PinnedWritesPurgeOnlyWhatNoReaderSees) {
  write("a.md", file("a.md", {{"p1", "one"}}));           // v2
  write("a.md", file("a.md", {{"p2", "two"}}), 2);         // v3: p1 removed at 3, kept for the pin
  write("a.md", file("a.md", {{"p3", "three"}}), 3);       // v4: p2 removed at 4; p1 (3 <= 3) purged
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p2:3:4", "p3:4:-"));
}

TEST_F(ChunksTest, RestoredIdRenamesTheRemovedRowToASupersededId) {
  write("a.md", file("a.md", {{"p1", "one"}, {"p2", "two"}}));   // v2
  std::int64_t p = 2;
  write("a.md", file("a.md", {{"p1", "one"}}), p);                // v3: p2 removed at 3
  write("a.md", file("a.md", {{"p1", "one"}, {"p2", "two"}}), p); // v4: p2 back
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:-", "p2:4:-", "p2#superseded-v3:2:3"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors WHERE chunk_id = 'p2#superseded-v3'"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE chunk_id = 'p2#superseded-v3'"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE chunk_id = 'p2'"), 1);
  EXPECT_THAT(visible("a.md", p), ElementsAre("p1", "p2#superseded-v3"));
  EXPECT_TRUE(chunks_fts_consistent());
  EXPECT_EQ(fts_hits("chunks_fts", "two"), 2);  // both rows exist until the session ends
  ASSERT_OK(s().purge_all_removed_chunks());
  EXPECT_EQ(fts_hits("chunks_fts", "two"), 1);
  EXPECT_EQ(q("PRAGMA foreign_key_check"), -999);  // no violation rows
}

TEST_F(ChunksTest, FullTextHoldsEachCurrentTextOnceAfterAnySequenceOfWrites) {
  // Pinned and unpinned edits, restores, removals and re-adds, then the end of the session.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, PinnedVersion>> steps = {
      {{{"a", "apple"}, {"b", "banana"}}, std::nullopt},
      {{{"a", "apple"}}, 2},
      {{{"a", "apple"}, {"b", "banana"}, {"c", "cherry"}}, 2},
      {{{"c", "cherry"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"b", "banana"}, {"d", "damson"}}, 5},
      {{{"b", "banana"}}, 5},
      {{{"b", "banana"}, {"d", "damson"}}, 5},
  };
  for (const auto& [chunks, pin] : steps) {
    write("f.md", file("f.md", chunks), pin);
    ASSERT_TRUE(chunks_fts_consistent());
  }
  ASSERT_OK(s().purge_all_removed_chunks());
  EXPECT_TRUE(chunks_fts_consistent());
  for (const char* word : {"banana", "damson"}) EXPECT_EQ(fts_hits("chunks_fts", word), 1) << word;
  for (const char* word : {"apple", "cherry"}) EXPECT_EQ(fts_hits("chunks_fts", word), 0) << word;
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), 2);
}

TEST_F(ChunksTest, KeptChunksTakeNewMetadataButKeepTextAndVector) {
  ChunkRecord c = code("s1", "m.py", "k1", "def load_user_profile(): pass", 0);
  write("m.py", {c});
  std::string terms = *qt("SELECT code_terms FROM chunks WHERE id = 'k1'");
  std::int64_t qid = q("SELECT qid FROM chunk_quant WHERE chunk_id = 'k1'");

  // Same id, new page: metadata updated, code terms kept, nothing re-embedded.
  c.page = 4;
  c.text = "a different text that must not be written";
  c.embedding = axis_vector(7);
  write("m.py", {c});
  EXPECT_EQ(q("SELECT page FROM chunks WHERE id = 'k1'"), 4);
  EXPECT_EQ(qt("SELECT text FROM chunks WHERE id = 'k1'"), "def load_user_profile(): pass");
  EXPECT_EQ(qt("SELECT code_terms FROM chunks WHERE id = 'k1'"), terms);
  EXPECT_EQ(q("SELECT qid FROM chunk_quant WHERE chunk_id = 'k1'"), qid);
  EXPECT_EQ(version(), 2);

  // Turned into prose: it loses its terms; a code span again takes a fresh candidate.
  c.code.reset();
  write("m.py", {c});
  EXPECT_EQ(qt("SELECT code_terms FROM chunks WHERE id = 'k1'"), std::nullopt);
  c.code = CodeSpan{"python", 1, 1};
  write("m.py", {c});
  EXPECT_TRUE(qt("SELECT code_terms FROM chunks WHERE id = 'k1'").has_value());
}

TEST_F(ChunksTest, AFailedInsertRollsTheWholeFileBack) {
  write("a.md", file("a.md", {{"dup", "first file"}}));
  auto records = file("b.md", {{"fresh", "fresh text"}, {"dup", "same id as a live chunk of a.md"}});
  auto r = s().replace_file_chunks("s1", "b.md", records, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbError::Kind::Engine);
  EXPECT_EQ(r.error().code(), 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(fts_hits("chunks_fts", "fresh"), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(ChunksTest, WritesForARevokedOrMissingSourceAreRefused) {
  write("a.md", file("a.md", {{"p1", "one"}}));
  ASSERT_OK(s().revoke_source("s1"));
  for (const char* source : {"s1", "never-granted"}) {
    std::vector<ChunkRecord> records = {prose(source, "a.md", "p9", "late result")};
    auto r = s().replace_file_chunks(source, "a.md", records, std::nullopt);
    ASSERT_FALSE(r.has_value()) << source;
    EXPECT_EQ(r.error().kind(), DbError::Kind::SourceNotLive);
    EXPECT_EQ(IndexError(r.error()).kind(), IndexError::Kind::Revoked);
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(ChunksTest, RemoveFileBumpsOnlyForLiveChunksAndAlwaysDropsTheMaskedRow) {
  write("a.md", file("a.md", {{"p1", "one"}}));
  ASSERT_OK(s().set_masked_kinds("s1", "a.md", std::vector<std::string>{"api key"}));
  ASSERT_OK(s().set_masked_kinds("s1", "gone.md", std::vector<std::string>{"token"}));

  ASSERT_OK(s().remove_file("s1", "gone.md", std::nullopt));
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(must(s().masked_file_count("s1")), 1u);

  ASSERT_OK(s().remove_file("s1", "a.md", 2));
  EXPECT_EQ(version(), 3);
  EXPECT_THAT(versions_of("a.md"), ElementsAre("p1:2:3"));  // pinned: kept until session end
  EXPECT_EQ(q("SELECT file_count FROM sources"), 0);
  EXPECT_EQ(must(s().masked_file_count("s1")), 0u);
  EXPECT_THAT(must(s().live_paths("s1")), ::testing::IsEmpty());
}

TEST_F(ChunksTest, LivePathsAndSourceVersions) {
  write("a.md", file("a.md", {{"p1", "one"}}));
  write("b.md", file("b.md", {{"q1", "two"}}));
  add_folder("s2");
  add_folder("s3");
  ASSERT_OK(s().revoke_source("s3"));
  EXPECT_THAT(must(s().live_paths("s1")), UnorderedElementsAre("a.md", "b.md"));
  SourceVersions versions = must(s().source_versions());
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.at("s1"), 3);
  EXPECT_EQ(versions.at("s2"), 1);
  EXPECT_FALSE(versions.contains("s3"));
}

TEST_F(ChunksTest, BumpVersionOfAMissingSourceIsTheNoRowError) {
  auto r = Store::bump_version(db(), "nobody");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbError::Kind::NoRow);
}

TEST_F(ChunksTest, PutChunkQuantStoresCodesAndReplacesWithANewQid) {
  write("a.md", file("a.md", {{"p1", "one"}}));
  std::int64_t first = q("SELECT qid FROM chunk_quant WHERE chunk_id = 'p1'");
  std::vector<float> zero(384, 0.0f);
  ASSERT_OK(Store::put_chunk_quant(db(), "s1", "p1", zero));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE chunk_id = 'p1'"), 1);
  EXPECT_GT(q("SELECT qid FROM chunk_quant WHERE chunk_id = 'p1'"), first);
  EXPECT_EQ(q("SELECT scale = 1.0 FROM chunk_quant"), 1);
  EXPECT_EQ(q("SELECT length(binary) FROM chunk_quant"), 48);
  EXPECT_EQ(q("SELECT length(int8) FROM chunk_quant"), 384);
  EXPECT_EQ(q("SELECT int8 = zeroblob(384) AND binary = zeroblob(48) FROM chunk_quant"), 1);
}

TEST_F(ChunksTest, QuantCodesFollowTheSignAndInt8Rules) {
  write("a.md", file("a.md", {{"p1", "one"}}));
  ASSERT_OK(Store::put_chunk_quant(db(), "s1", "p1", std::vector<float>{0.5f, -1.0f, 0.25f}));
  EXPECT_EQ(qt("SELECT hex(binary) || ' ' || hex(int8) FROM chunk_quant WHERE chunk_id = 'p1'"), "05 408120");
  EXPECT_EQ(q("SELECT CAST(scale * 127 * 1000000 + 0.5 AS INTEGER) FROM chunk_quant"), 1'000'000);
  // NaN components give 0 in both codes and do not count toward the scale.
  ASSERT_OK(Store::put_chunk_quant(db(), "s1", "p1", std::vector<float>{std::nanf(""), 2.0f, -0.0f, 1e-45f, 0, 0, 0, 0, 0.5f}));
  EXPECT_EQ(qt("SELECT hex(binary) || ' ' || hex(int8) FROM chunk_quant WHERE chunk_id = 'p1'"),
            "0A01 007F00000000000020");
}

// ------------------------------------------------------------------ SIGKILL in the middle of writes

// Each generation g rewrites the whole file with kChunks new ids "g<g>-<i>", so a committed
// write replaces every row and a torn one would leave a mix of generations.
constexpr int kChunks = 120;

std::vector<ChunkRecord> generation(int g) {
  std::vector<ChunkRecord> out;
  for (int i = 0; i < kChunks; ++i) {
    std::string id = "g" + std::to_string(g) + "-" + std::to_string(i);
    out.push_back(prose("s1", "big.md", id, "generation " + std::to_string(g) + " paragraph " + std::to_string(i),
                        static_cast<std::uint64_t>(i)));
  }
  return out;
}

// Forks a writer that rewrites big.md in a loop, lets `commits` writes finish, waits `delay`
// more and kills it with SIGKILL. Returns the number of writes the parent saw commit.
int run_and_kill_writer(const std::filesystem::path& db, int commits, std::chrono::microseconds delay,
                        int first_generation) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto opened = Store::open(db);
    if (!opened) ::_exit(2);
    for (int g = first_generation;; ++g) {
      if (!opened->replace_file_chunks("s1", "big.md", generation(g), std::nullopt)) ::_exit(3);
      char byte = 1;
      if (::write(pipe_fds[1], &byte, 1) != 1) ::_exit(4);
    }
  }
  ::close(pipe_fds[1]);
  int committed = 0;
  char byte;
  while (committed < commits && ::read(pipe_fds[0], &byte, 1) == 1) ++committed;
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  if (!WIFSIGNALED(status)) return -1;
  return committed;
}

TEST_F(ChunksTest, KilledWriterLeavesOldOrNewRowsNeverAMix) {
  int next_generation = 1;
  // Several kills at different points of a write: a write of big.md (120 chunks, each commit
  // synced) usually takes longer than the longest delay, so the kills land inside the write
  // that follows the last commit the parent saw.
  for (int delay_us : {700, 2'300, 4'100, 6'900}) {
    SCOPED_TRACE(delay_us);
    store_.reset();  // the child opens its own connection; nothing is shared across the fork
    int committed = run_and_kill_writer(db_path(), 3, std::chrono::microseconds(delay_us), next_generation);
    ASSERT_GE(committed, 3) << "the writer failed or ended on its own";

    reopen();
    EXPECT_EQ(qt("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(chunks_fts_consistent());
    auto generations =
        qcol("SELECT DISTINCT substr(id, 1, instr(id, '-') - 1) FROM chunks WHERE relative_path = 'big.md'");
    ASSERT_EQ(generations.size(), 1u) << "rows of several writes survive together";
    int g = std::stoi(generations[0].substr(1));
    EXPECT_GE(g, next_generation + committed - 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL"), kChunks);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), kChunks);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors"), kChunks);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), kChunks);
    EXPECT_EQ(q("SELECT chunk_count FROM sources WHERE id = 's1'"), kChunks);
    EXPECT_EQ(fts_hits("chunks_fts", "generation"), kChunks);
    EXPECT_EQ(fts_hits("chunks_fts", "\"generation " + std::to_string(g) + "\""), kChunks);
    next_generation = g + 1;
  }
}

// A file of more chunks than one insert statement takes: every row lands with its own values,
// in order, with its own vector, its text in the full-text index and its own code terms.
TEST_F(ChunksTest, AFileOfManyChunksKeepsEachRowsOwnValues) {
  std::vector<ChunkRecord> records;
  // A word of letters only for each row: "frobab", "frobac", ...
  auto word = [](std::size_t i) { return std::string("frob") + char('a' + i / 26) + char('a' + i % 26); };
  for (std::size_t i = 0; i < 70; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      records.push_back(code("s1", "many.py", "c" + n, "def " + word(i) + "(): pass", i));
    } else {
      records.push_back(prose("s1", "many.py", "p" + n, "paragraph word" + n, i));
    }
  }
  write("many.py", records);
  const auto rows = qcol("SELECT id || ':' || ordinal FROM chunks ORDER BY rowid");
  ASSERT_EQ(rows.size(), 70u);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(rows[i], records[i].id + ":" + std::to_string(i));
    EXPECT_EQ(qt("SELECT text FROM chunks WHERE id = ?1", records[i].id), records[i].text);
    EXPECT_EQ(q("SELECT embedding = ?2 FROM chunk_vectors WHERE chunk_id = ?1", records[i].id,
                encode_embedding(records[i].embedding)),
              1);
    if (i % 3 == 0) {
      EXPECT_EQ(qt("SELECT code_terms FROM chunks WHERE id = ?1", records[i].id),
                code_terms::code_index_terms("many.py", records[i].text));
      EXPECT_EQ(fts_hits("code_terms_fts", word(i).substr(0, 4) + "*"), 24) << i;
    } else {
      EXPECT_EQ(fts_hits("chunks_fts", "word" + std::to_string(i)), 1) << i;
    }
  }
  EXPECT_TRUE(chunks_fts_consistent());
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), 70);
  EXPECT_EQ(q("SELECT chunk_count FROM sources WHERE id = 's1'"), 70);
}

}  // namespace
}  // namespace velmorrith::store::testing
