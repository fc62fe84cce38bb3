// Sources, the current account, cloud-read consent, revoke and wipe.

#include "store_test_util.hpp"

namespace velmorrith::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// f1 acts as a local folder with a kept root and kb1 as a base synced in full without one. The
// refusals tested below rest on that difference.
class SourcesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_folder("f1", "/home/u/b-folder");
    ASSERT_OK(s().set_root_path("f1", "/home/u/b-folder"));
    ASSERT_OK(s().upsert_source("kb1", "A knowledge base", "full"));
  }
  // Leaves something in each table that holds data derived from a folder, so that a zero after a
  // revoke or wipe means the rows were deleted. The ids carry the folder's id to keep two filled
  // folders apart, and "walrus" is the word the full-text checks look for.
  void fill_folder(std::string_view id) {
    std::string sid(id);
    ASSERT_OK(s().replace_file_chunks(id, "a.md", std::vector<ChunkRecord>{prose(sid, "a.md", sid + "-c", "walrus notes")},
                                      std::nullopt));
    ASSERT_OK(s().put_file_hash(id, "a.md", "hash"));
    ASSERT_OK(s().record_file_issue(id, FileIssue{"bad.pdf", "failed", "unreadable", std::nullopt}));
    ASSERT_OK(s().set_masked_kinds(id, "a.md", std::vector<std::string>{"api key"}));
    ASSERT_TRUE(must(s().queue_ocr(id, "scan.png", "h1")));
    ASSERT_OK(s().cache_embeddings(id, kEmbeddingCacheModel, std::vector<CachedEmbedding>{{sid + "-hash", {1.0f}}}));
  }
  // Gives none both for a source that is not listed and for one listed without a visible consent.
  std::optional<std::string> summary_consent(std::string_view id) {
    for (const SourceSummary& summary : must(s().local_source_summaries())) {
      if (summary.id == id) return summary.cloud_read_consent_id;
    }
    return std::nullopt;
  }
};

// An unknown id is an ordinary answer and not an error: must() would fail the test if one of these
// calls returned an error.
TEST_F(SourcesTest, SingleRowLookupsAnswerMissingRowsWithFalseOrNone) {
  EXPECT_FALSE(must(s().is_revoked("nobody")));
  EXPECT_FALSE(must(s().is_live_source("nobody")));
  EXPECT_EQ(must(s().sync_mode("nobody")), std::nullopt);
  EXPECT_EQ(must(s().kept_root_path("nobody")), std::nullopt);
  EXPECT_FALSE(must(s().cloud_reading_allowed("nobody")));

  EXPECT_EQ(must(s().sync_mode("kb1")), "full");
  EXPECT_EQ(must(s().kept_root_path("f1")), "/home/u/b-folder");
  // A known source without a root gives the same answer as an unknown id, so callers cannot tell
  // the two apart by this call.
  EXPECT_EQ(must(s().kept_root_path("kb1")), std::nullopt);
  EXPECT_TRUE(must(s().is_live_source("f1")));
  EXPECT_TRUE(must(s().is_live_source("kb1")));
}

TEST_F(SourcesTest, UpsertChangesOnlyTheDisplayPath) {
  // The call passes local_only for a source stored as full; the mode of an existing row stays as
  // it was.
  ASSERT_OK(s().upsert_source("kb1", "Renamed", "local_only"));
  EXPECT_EQ(must(s().sync_mode("kb1")), "full");
  EXPECT_EQ(qt("SELECT display_path FROM sources WHERE id = 'kb1'"), "Renamed");
}

TEST_F(SourcesTest, RevokeRemovesEverythingDerivedAndRegrantStartsFromScratch) {
  fill_folder("f1");
  add_folder("f2");
  // The second folder gets the same kinds of rows as a control: the revoke of f1 must leave them
  // alone.
  fill_folder("f2");
  ASSERT_OK(s().set_account("u1"));
  // Needs the account set just before, because a consent is refused while nobody is signed in.
  ASSERT_TRUE(must(s().set_cloud_read_consent("f1", "consent-1")));
  ASSERT_OK(s().set_pipeline_version("f1", "p7"));
  std::int64_t before = q("SELECT current_version FROM sources WHERE id = 'f1'");

  ASSERT_TRUE(must(s().revoke_local_folder("f1")));
  EXPECT_TRUE(must(s().is_revoked("f1")));
  EXPECT_FALSE(must(s().is_live_source("f1")));
  for (const char* table : {"chunks", "chunk_vectors", "chunk_quant", "file_hashes", "file_issues", "masked_files",
                            "ocr_files"}) {
    EXPECT_EQ(q("SELECT COUNT(*) FROM " + std::string(table) + " WHERE source_id = 'f1'"), 0) << table;
    EXPECT_GT(q("SELECT COUNT(*) FROM " + std::string(table) + " WHERE source_id = 'f2'"), 0) << table;
  }
  // The cache has no source_id column, so its rows cannot be told apart by folder.
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), 0);  // every folder's cache goes
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 'f1'"), before + 1);
  // COALESCE returns its first value that is not NULL, so "cleared" comes out only if all three
  // columns are empty.
  EXPECT_EQ(qt("SELECT COALESCE(cloud_read_consent_id, root_path, pipeline_version, 'cleared') FROM sources WHERE id = 'f1'"),
            "cleared");
  // With this setting SQLite overwrites deleted content with zeros instead of leaving it readable
  // in freed space.
  EXPECT_EQ(q("PRAGMA secure_delete"), 1);
  EXPECT_EQ(fts_hits("chunks_fts", "walrus"), 1);  // f2's chunk only
  EXPECT_TRUE(chunks_fts_consistent());
  EXPECT_THAT(must(s().kept_folders()), IsEmpty());  // f1 lost its root; f2 never had one

  // A new grant: display path and unrevoke; the version is the revoke's, and nothing is left.
  ASSERT_OK(s().upsert_source("f1", "/home/u/b-folder", "local_only"));
  ASSERT_OK(s().unrevoke_source("f1"));
  EXPECT_FALSE(must(s().is_revoked("f1")));
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 'f1'"), before + 1);
  // fill_folder had stored a hash for a.md; after the new grant no trace of it may come back.
  EXPECT_THAT(must(s().file_hashes("f1")), IsEmpty());
}

TEST_F(SourcesTest, RevokeLocalFolderRefusesSyncedBasesAndUnknownIds) {
  // A refusal is reported as false and not as an error, and the source stays unrevoked.
  EXPECT_FALSE(must(s().revoke_local_folder("kb1")));
  EXPECT_FALSE(must(s().revoke_local_folder("nobody")));
  EXPECT_FALSE(must(s().is_revoked("kb1")));
  // An already revoked folder is revoked again: its version moves on.
  ASSERT_TRUE(must(s().revoke_local_folder("f1")));
  std::int64_t v = q("SELECT current_version FROM sources WHERE id = 'f1'");
  ASSERT_TRUE(must(s().revoke_local_folder("f1")));
  EXPECT_EQ(q("SELECT current_version FROM sources WHERE id = 'f1'"), v + 1);
}

TEST_F(SourcesTest, KeptFoldersAreLiveLocalSourcesWithARoot) {
  add_folder("f0");
  ASSERT_OK(s().set_root_path("f0", "/r0"));
  ASSERT_OK(s().set_pipeline_version("f0", "v3"));
  // Left out of the list for lack of a root, just as kb1 is left out for its sync mode even after
  // it is given one.
  add_folder("f9");  // no root
  ASSERT_OK(s().set_root_path("kb1", "/ignored"));
  // f0 comes first although "/r0" sorts after "/home/u/b-folder", so the list does not follow the
  // root paths.
  EXPECT_THAT(must(s().kept_folders()),
              ElementsAre(KeptFolder{"f0", "/r0", "v3"}, KeptFolder{"f1", "/home/u/b-folder", std::nullopt}));
}

// Runs one folder through sign-in, a change of account and sign-out. Each step starts from the
// state the one before it left, so the rows cannot be reordered or run alone. A consent stays
// stored while another account is signed in and is merely hidden from it.
TEST_F(SourcesTest, ConsentMatrixAcrossAccounts) {
  add_folder("f2", "/home/u/a-folder");
  // Rows: the account state, then what each call gives for f1.
  struct Step {
    const char* what;
    std::optional<std::string> account;  // set before the step; "-" keeps the previous one
    // False leaves the account as it is and ignores the field above; true with no account signs
    // out.
    bool change_account;
    // An empty value skips the call and does not clear the consent; clearing is tested after the
    // loop.
    std::optional<const char*> set_consent;  // a consent id to set, or none
    std::optional<bool> set_reading;
    // Looked at only in steps that set a consent or the reading switch.
    bool expect_changed;
    bool expect_allowed;
    std::optional<std::string> expect_summary_consent;
  };
  const Step steps[] = {
      {"no account: consent refused", std::nullopt, true, "c-1", std::nullopt, false, false, std::nullopt},
      {"no account: reading on refused", std::nullopt, false, std::nullopt, true, false, false, std::nullopt},
      {"account A: consent set", "user-a", true, "c-1", std::nullopt, true, false, "c-1"},
      {"account A: reading on", std::nullopt, false, std::nullopt, true, true, true, "c-1"},
      {"account B: A's consent hidden", "user-b", true, std::nullopt, std::nullopt, false, false, std::nullopt},
      {"account B: reading on refused", std::nullopt, false, std::nullopt, true, false, false, std::nullopt},
      {"back to A: restored unchanged", "user-a", true, std::nullopt, std::nullopt, false, true, "c-1"},
      {"signed out: hidden again", std::nullopt, true, std::nullopt, std::nullopt, false, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change_account) {
      if (step.account) {
        ASSERT_OK(s().set_account(*step.account));
      } else {
        ASSERT_OK(s().set_account(std::nullopt));
      }
    }
    if (step.set_consent) {
      EXPECT_EQ(must(s().set_cloud_read_consent("f1", *step.set_consent)), step.expect_changed);
    }
    if (step.set_reading) {
      EXPECT_EQ(must(s().set_cloud_reading("f1", *step.set_reading)), step.expect_changed);
    }
    EXPECT_EQ(must(s().cloud_reading_allowed("f1")), step.expect_allowed);
    EXPECT_EQ(summary_consent("f1"), step.expect_summary_consent);
    ConsentMap consents = must(s().cloud_read_consents());
    // The map of consents has to agree with the summaries: a hidden consent is missing from it
    // altogether.
    EXPECT_EQ(consents.contains("f1"), step.expect_summary_consent.has_value());
  }
  // Switching off and clearing always work on a live local source, without an account too.
  EXPECT_TRUE(must(s().set_cloud_reading("f1", false)));
  EXPECT_TRUE(must(s().set_cloud_read_consent("f1", std::nullopt)));
  // The owner goes together with the consent, so no account is left on a row that has nothing to
  // own.
  EXPECT_EQ(qt("SELECT cloud_read_user_id FROM sources WHERE id = 'f1'"), std::nullopt);
}

TEST_F(SourcesTest, ClearingAConsentSwitchesReadingOffAndSyncedBasesNeverTakeOne) {
  ASSERT_OK(s().set_account("user-a"));
  ASSERT_TRUE(must(s().set_cloud_read_consent("f1", "c-1")));
  ASSERT_TRUE(must(s().set_cloud_reading("f1", true)));
  ASSERT_TRUE(must(s().set_cloud_read_consent("f1", std::nullopt)));
  // Reads the column directly, because cloud_reading_allowed would be false here for want of a
  // consent and would not show whether the switch itself was reset.
  EXPECT_EQ(q("SELECT cloud_reading FROM sources WHERE id = 'f1'"), 0);
  ASSERT_TRUE(must(s().set_cloud_read_consent("f1", "c-2")));
  EXPECT_FALSE(must(s().cloud_reading_allowed("f1")));  // reading stays off until switched on

  EXPECT_FALSE(must(s().set_cloud_read_consent("kb1", "c-3")));
  // Even switching off is refused for a synced base, although for a live local folder it works
  // without an account.
  EXPECT_FALSE(must(s().set_cloud_reading("kb1", false)));
  // A revoked folder takes no consent either.
  ASSERT_OK(s().revoke_source("f1"));
  EXPECT_FALSE(must(s().set_cloud_read_consent("f1", "c-4")));
}

TEST_F(SourcesTest, SigningInAdoptsOwnerlessConsents) {
  // Written with plain SQL because the store's own call refuses a consent without an account, and
  // so cannot produce a row that has no owner.
  exec("UPDATE sources SET cloud_read_consent_id = 'old', cloud_reading = 1 WHERE id = 'f1'");
  EXPECT_FALSE(must(s().cloud_reading_allowed("f1")));  // no owner, no account
  ASSERT_OK(s().set_account("user-a"));
  // Signing in writes the new account into the row as its owner; from then on the old consent and
  // the reading switch count for that account.
  EXPECT_EQ(qt("SELECT cloud_read_user_id FROM sources WHERE id = 'f1'"), "user-a");
  EXPECT_TRUE(must(s().cloud_reading_allowed("f1")));
  EXPECT_EQ(must(s().cloud_read_consents()).at("f1"), "old");
}

TEST_F(SourcesTest, SummariesListByDisplayPath) {
  add_folder("f2", "/home/u/a-folder");
  ASSERT_OK(s().upsert_source("kb0", "/home/u/0-base", "full"));
  // There is no WHERE, so the synced bases get a consent too. The dashes expected for kb0 and kb1
  // show that the summaries leave it out for them.
  exec("UPDATE sources SET cloud_read_consent_id = 'c', cloud_read_user_id = 'user-a'");
  ASSERT_OK(s().set_account("user-a"));
  auto ids = [](const std::vector<SourceSummary>& list) {
    std::vector<std::string> out;
    for (const auto& summary : list) out.push_back(summary.id + "=" + summary.cloud_read_consent_id.value_or("-"));
    return out;
  };
  // f2 comes first because its path ends in a-folder; sorted by id it would come second.
  EXPECT_THAT(ids(must(s().local_source_summaries())), ElementsAre("f2=c", "f1=c"));
  // The order is by bytes: "/" sorts before "A", so the three paths come ahead of "A knowledge
  // base".
  EXPECT_THAT(ids(must(s().source_summaries())), ElementsAre("kb0=-", "f2=c", "f1=c", "kb1=-"));
}

TEST_F(SourcesTest, WipeKeepingTheEgressLedgerEmptiesEverythingElse) {
  fill_folder("f1");
  ASSERT_OK(s().set_account("user-a"));
  ASSERT_OK(s().record_egress("api", "outbound", 12, "sync", "account"));
  ASSERT_OK(s().begin_bundle_staging("kb1", "{}"));

  // The list names the tables to keep.
  ASSERT_OK(s().wipe_all(std::vector<std::string>{"egress_ledger"}));
  for (const char* table : {"sources", "chunks", "chunk_vectors", "chunk_quant", "file_hashes", "file_issues",
                            "masked_files", "ocr_files", "embedding_cache", "bundle_staging"}) {
    EXPECT_EQ(q("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM egress_ledger"), 1);
  EXPECT_EQ(fts_hits("chunks_fts", "walrus"), 0);
  EXPECT_TRUE(chunks_fts_consistent());
  EXPECT_EQ(q("SELECT COUNT(*) FROM temp.current_account"), 1);  // the account survives a wipe

  // An empty list keeps nothing, so now the ledger goes as well. This has to be the second wipe,
  // since the first one must still find a ledger row to spare.
  ASSERT_OK(s().wipe_all(std::vector<std::string>{}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM egress_ledger"), 0);
}

}  // namespace
}  // namespace velmorrith::store::testing
