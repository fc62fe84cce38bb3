// Bundle staging and synced bases: part order, atomic swaps, forgetting, and the embedding
// text of a bundle chunk.

#include "store_test_util.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/support/base64.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BundlesTest : public StoreTest {
 protected:
  static std::vector<ChunkRecord> part(int first, int count, std::string path = "doc.md") {
    std::vector<ChunkRecord> out;
    for (int i = first; i < first + count; ++i) {
      ChunkRecord r = prose("kb", path, "b" + std::to_string(i), "bundle text number" + std::to_string(i), i);
      r.origin = "synced_bundle";
      out.push_back(std::move(r));
    }
    return out;
  }
  bool stage(std::uint32_t ordinal, const std::vector<ChunkRecord>& records, std::string_view id = "kb") {
    return must(s().stage_bundle_part(id, ordinal, records));
  }
  std::int64_t next_part() { return q("SELECT next_part FROM bundle_staging WHERE source_id = 'kb'"); }
  // A fingerprint of everything a swap may change.
  std::vector<std::string> snapshot() {
    auto rows = qcol("SELECT 'src ' || id || ' ' || display_path || ' ' || sync_mode || ' v' || current_version || "
                     "' n' || chunk_count FROM sources ORDER BY id");
    auto chunks = qcol("SELECT 'chunk ' || source_id || ' ' || id || ' v' || version_added FROM chunks ORDER BY source_id, id");
    auto staged = qcol("SELECT 'staged ' || source_id || ' ' || seq || ' ' || id FROM bundle_staging_chunks ORDER BY source_id, seq");
    rows.insert(rows.end(), chunks.begin(), chunks.end());
    rows.insert(rows.end(), staged.begin(), staged.end());
    rows.push_back("next " + std::to_string(next_part()));
    return rows;
  }
};

TEST_F(BundlesTest, PartsAreStagedOnlyInOrderAndOnlyOnce) {
  EXPECT_FALSE(stage(0, part(0, 1)));  // no staging row (as after a restart)
  ASSERT_OK(s().begin_bundle_staging("kb", "{\"parts\":3}"));
  EXPECT_FALSE(stage(1, part(0, 1)));  // not the part expected next
  EXPECT_TRUE(stage(0, part(0, 2)));
  EXPECT_FALSE(stage(0, part(0, 2)));  // the same part again
  EXPECT_TRUE(stage(1, {}));           // an empty part only advances
  EXPECT_TRUE(stage(2, part(2, 3)));
  EXPECT_EQ(next_part(), 3);
  EXPECT_THAT(qcol("SELECT seq || ':' || id FROM bundle_staging_chunks ORDER BY seq"),
              ElementsAre("0:b0", "1:b1", "2:b2", "3:b3", "4:b4"));
  auto staged = must(s().staged_bundle("kb"));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->manifest_json, "{\"parts\":3}");
  EXPECT_EQ(staged->next_part, 3u);
  EXPECT_EQ(must(s().staged_bundle("other")), std::nullopt);
}

TEST_F(BundlesTest, AFailedPartCanBeSentAgain) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(0, 1)));
  // The staged-chunk insert fails (a trigger refuses the second row): nothing of the part stays.
  exec("CREATE TEMP TRIGGER refuse_b2 BEFORE INSERT ON bundle_staging_chunks WHEN new.id = 'b2' "
       "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto failed = s().stage_bundle_part("kb", 1, part(1, 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("disk trouble"), std::string::npos);
  EXPECT_EQ(next_part(), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 1);
  exec("DROP TRIGGER refuse_b2");
  EXPECT_TRUE(stage(1, part(1, 2)));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 3);
}

TEST_F(BundlesTest, BeginAgainDiscardsEarlierStaging) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{\"v\":1}"));
  ASSERT_TRUE(stage(0, part(0, 2)));
  ASSERT_TRUE(stage(1, part(2, 2)));
  ASSERT_OK(s().begin_bundle_staging("kb", "{\"v\":2}"));
  EXPECT_EQ(next_part(), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);
  EXPECT_EQ(must(s().staged_bundle("kb"))->manifest_json, "{\"v\":2}");
}

TEST_F(BundlesTest, FirstSwapCreatesTheBaseAndASecondReplacesIt) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  std::vector<ChunkRecord> first = part(0, 2);
  first.push_back(part(2, 1, "other.md")[0]);
  first[0].code = CodeSpan{"go", 3, 9};
  first[1].page = 4;
  ASSERT_TRUE(stage(0, first));
  BundleSwap swapped = must(s().swap_in_staged_bundle("kb", "Team handbook", 3));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped.file_count, 2u);

  EXPECT_EQ(must(s().sync_mode("kb")), "full");
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 'kb'"), 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE source_id = 'kb' AND version_added = 2 AND origin = 'synced_bundle'"), 3);
  EXPECT_EQ(q("SELECT chunk_count * 10 + file_count FROM sources WHERE id = 'kb'"), 32);
  EXPECT_EQ(qt("SELECT code_language || code_line_start || '-' || code_line_end FROM chunks WHERE id = 'b0'"), "go3-9");
  EXPECT_EQ(q("SELECT page FROM chunks WHERE id = 'b1'"), 4);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging") + q("SELECT COUNT(*) FROM bundle_staging_chunks"), 0);
  EXPECT_THAT(must(s().synced_files("kb")), ElementsAre("doc.md", "other.md"));
  EXPECT_THAT(must(s().synced_base_ids()), ElementsAre("kb"));
  std::int64_t highest_qid = q("SELECT MAX(qid) FROM chunk_quant");
  EXPECT_EQ(fts_hits("chunks_fts", "bundle"), 3);

  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(10, 2)));
  ASSERT_TRUE(must(s().swap_in_staged_bundle("kb", "Renamed handbook", 2)));
  EXPECT_EQ(qt("SELECT display_path FROM sources WHERE id = 'kb'"), "Renamed handbook");
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 'kb'"), 3);
  EXPECT_THAT(qcol("SELECT id FROM chunks ORDER BY id"), ElementsAre("b10", "b11"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors"), 2);
  EXPECT_EQ(q("SELECT MIN(qid) > ?1 FROM chunk_quant", highest_qid), 1);
  EXPECT_EQ(fts_hits("chunks_fts", "bundle"), 2);
  EXPECT_TRUE(chunks_fts_consistent());
}

TEST_F(BundlesTest, ACountMismatchLeavesEverythingAsItWas) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(0, 2)));
  ASSERT_TRUE(must(s().swap_in_staged_bundle("kb", "Base", 2)));
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(5, 3)));
  std::vector<std::string> before = snapshot();
  for (std::int64_t wrong : {2, 4}) {
    BundleSwap refused = must(s().swap_in_staged_bundle("kb", "New name", wrong));
    EXPECT_EQ(refused.outcome, BundleSwap::Outcome::CountMismatch) << wrong;
    EXPECT_EQ(refused.staged_chunks, 3u);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_TRUE(must(s().swap_in_staged_bundle("kb", "New name", 3)));
}

TEST_F(BundlesTest, AFailedSwapLeavesTheOldBaseAndTheStaging) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(0, 2)));
  ASSERT_TRUE(must(s().swap_in_staged_bundle("kb", "Base", 2)));
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  std::vector<ChunkRecord> next = part(5, 2);
  ASSERT_TRUE(stage(0, next));
  std::vector<std::string> before = snapshot();
  exec("CREATE TEMP TRIGGER refuse_b6 BEFORE INSERT ON chunks WHEN new.id = 'b6' BEGIN SELECT RAISE(ABORT, 'full disk'); END");
  EXPECT_FALSE(s().swap_in_staged_bundle("kb", "New", 2).has_value());
  EXPECT_EQ(snapshot(), before);
  exec("DROP TRIGGER refuse_b6");
  EXPECT_TRUE(must(s().swap_in_staged_bundle("kb", "New", 2)));  // the finish can be tried again
}

TEST_F(BundlesTest, ASwapNeverReplacesAGrantedFolder) {
  add_folder("kb", "/home/u/work");
  ASSERT_OK(s().replace_file_chunks("kb", "notes.md", std::vector<ChunkRecord>{prose("kb", "notes.md", "n1", "mine")},
                                    std::nullopt));
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(0, 2)));
  std::vector<std::string> before = snapshot();
  BundleSwap refused = must(s().swap_in_staged_bundle("kb", "Remote base", 2));
  EXPECT_EQ(refused.outcome, BundleSwap::Outcome::GrantedFolder);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(must(s().sync_mode("kb")), "local_only");
  EXPECT_THAT(must(s().live_paths("kb")), ElementsAre("notes.md"));
}

TEST_F(BundlesTest, StagedRowsRoundTripTheirColumns) {
  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  std::vector<ChunkRecord> records = part(0, 1);
  records[0].read_with_cloud = true;
  records[0].embedding = {1.0f, 2.0f};
  ASSERT_TRUE(stage(0, records));
  // A row with only some code columns set comes back without a code span; a 6-byte blob is
  // one float.
  exec("INSERT INTO bundle_staging_chunks VALUES ('kb', 1, 'odd', 'doc.md', 1, 't', '', x'0000803f0102', NULL, "
       "'rust', 4, NULL, 0)");
  ASSERT_TRUE(must(s().swap_in_staged_bundle("kb", "Base", 2)));
  EXPECT_EQ(q("SELECT read_with_cloud FROM chunks WHERE id = 'b0'"), 1);
  EXPECT_EQ(q("SELECT code_language IS NULL AND code_line_start IS NULL FROM chunks WHERE id = 'odd'"), 1);
  EXPECT_EQ(q("SELECT length(embedding) FROM chunk_vectors WHERE chunk_id = 'odd'"), 4);
  EXPECT_EQ(q("SELECT length(embedding) FROM chunk_vectors WHERE chunk_id = 'b0'"), 8);
}

TEST_F(BundlesTest, ForgetRemovesOnlySyncedBasesButAlwaysTheirStaging) {
  add_folder("folder");
  ASSERT_OK(s().begin_bundle_staging("folder", "{}"));
  EXPECT_FALSE(must(s().forget_synced_base("folder")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), 0);
  EXPECT_TRUE(must(s().is_live_source("folder")));
  EXPECT_FALSE(must(s().forget_synced_base("unknown")));

  ASSERT_OK(s().begin_bundle_staging("kb", "{}"));
  ASSERT_TRUE(stage(0, part(0, 2)));
  ASSERT_TRUE(must(s().swap_in_staged_bundle("kb", "Base", 2)));
  ASSERT_OK(s().cache_embeddings("folder", kEmbeddingCacheModel, std::vector<CachedEmbedding>{{"h", {1.0f}}}));
  EXPECT_TRUE(must(s().forget_synced_base("kb")));
  EXPECT_EQ(must(s().sync_mode("kb")), std::nullopt);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks") + q("SELECT COUNT(*) FROM chunk_vectors") +
                q("SELECT COUNT(*) FROM chunk_quant") + q("SELECT COUNT(*) FROM embedding_cache"),
            0);
  EXPECT_EQ(fts_hits("chunks_fts", "bundle"), 0);
  EXPECT_EQ(q("PRAGMA secure_delete"), 1);
}

TEST_F(BundlesTest, ForgetAllCountsBasesAndClearsAllStaging) {
  EXPECT_EQ(must(s().forget_all_synced_bases()), 0u);
  for (const char* id : {"kb1", "kb2"}) {
    ASSERT_OK(s().begin_bundle_staging(id, "{}"));
    ASSERT_TRUE(stage(0, part(0, 1), id));
    ASSERT_TRUE(must(s().swap_in_staged_bundle(id, id, 1)));
  }
  ASSERT_OK(s().begin_bundle_staging("half-synced", "{}"));
  exec("UPDATE sources SET revoked_at = datetime('now') WHERE id = 'kb2'");
  EXPECT_THAT(must(s().synced_base_ids()), ElementsAre("kb1"));
  EXPECT_THAT(must(s().synced_files("kb2")), IsEmpty());
  EXPECT_EQ(must(s().forget_all_synced_bases()), 2u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), 0);
  EXPECT_THAT(must(s().synced_files("unknown")), IsEmpty());
}

TEST(BundleEmbedding, StrictBase64OfLittleEndianFloats) {
  Bytes two = encode_embedding(std::vector<float>{1.0f, -2.0f});
  std::string text = support::base64_encode(std::span<const std::uint8_t>(two));
  EXPECT_EQ(bundle_parts::decode_embedding(text), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(bundle_parts::decode_embedding(""), std::vector<float>{});
  std::string six = support::base64_encode(std::string_view("\x00\x00\x80\x3f\x01\x02", 6));
  const std::string refused[] = {
      six,                       // 6 bytes: not whole floats
      "AACAPw",                  // padding missing
      "AACAP w=",                // a character outside the alphabet
      "AACAPx==",                // non-zero trailing bits
      "AACAPw==\n",              // trailing white space
      "AACA-w==",                // the URL-safe alphabet
  };
  for (const std::string& bad : refused) EXPECT_EQ(bundle_parts::decode_embedding(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmorrith::store::testing
