#pragma once
// Every SQL text of the retrieval store, in one place. Statements are fixed texts; the only
// texts built at run time are the placeholder lists of the embedding cache, the ALTER TABLE of
// a missing column (from the fixed column table below) and the quoted table names of a wipe.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorrith::store::sql {

// ---- schema and migrations
extern const std::string_view kChunkQuantDefinition;
extern const std::string_view kDropChunkQuant;
extern const std::string_view kBaseSchema;
extern const std::string_view kColumnExists;
extern const std::string_view kCreateChunksSoftRemoved;
extern const std::string_view kCreateCurrentAccount;
extern const std::string_view kCreateCodeTermsTriggers;
extern const std::string_view kBackfillSelect;
extern const std::string_view kBackfillUpdate;
extern const std::string_view kEgressLedgerDefinition;
extern const std::string_view kWidenEgressCategory;
extern const std::string_view kClearBundleStaging;
extern const std::string_view kCheckpointWal;

// A column that the migration adds when missing, or a statement run between two of them.
struct MigrationStep {
  std::string_view table;        // empty for a statement step
  std::string_view column;
  std::string_view declaration;  // the statement for a statement step
};
extern const MigrationStep kMigrationSteps[];
extern const std::size_t kMigrationStepCount;

// ---- chunks and versions
extern const std::string_view kBumpVersion;
extern const std::string_view kCurrentVersion;
extern const std::string_view kInsertChunk;
// kInsertChunk for `rows` chunks in one statement (1 to kMaxChunksPerInsert), the parameters of
// row r being ?(14r + 1) to ?(14r + 14) in kInsertChunk's order. One statement for many rows:
// each statement that fires the full-text triggers writes the full-text tables' pending terms
// out when it starts.
inline constexpr std::size_t kInsertChunkColumns = 14;
inline constexpr std::size_t kMaxChunksPerInsert = 32;
const std::string& insert_chunks_sql(std::size_t rows);
extern const std::string_view kInsertChunkVector;
extern const std::string_view kPutChunkQuant;
extern const std::string_view kPurgeRemoved;
extern const std::string_view kPurgeRemovedPinned;
extern const std::string_view kCountLiveChunks;
extern const std::string_view kCountLiveFiles;
extern const std::string_view kUpdateSourceCounts;
extern const std::string_view kLiveIdsOfFile;
extern const std::string_view kSoftRemoveChunk;
extern const std::string_view kRemovedVersionOfId;
extern const std::string_view kDeferForeignKeys;
extern const std::string_view kRenameChunk;
extern const std::string_view kRenameChunkVector;
extern const std::string_view kRenameChunkQuant;
extern const std::string_view kUpdateKeptMetadata;
extern const std::string_view kFileHasLiveChunks;
extern const std::string_view kSoftRemoveFile;
extern const std::string_view kDeleteMaskedFile;
extern const std::string_view kBumpSourcesWithRemoved;
extern const std::string_view kDeleteAllRemoved;
extern const std::string_view kLivePaths;
extern const std::string_view kSourceVersions;

// ---- embedding cache (the IN lists are appended at run time)
extern const std::string_view kCacheLookupHead;
extern const std::string_view kCacheNextStamp;
extern const std::string_view kCacheStampHead;
extern const std::string_view kCacheUpsert;
extern const std::string_view kCacheTrim;

// ---- sources and consent
extern const std::string_view kIsRevoked;
extern const std::string_view kIsLiveSource;
extern const std::string_view kSyncMode;
extern const std::string_view kKeptRootPath;
extern const std::string_view kKeptFolders;
extern const std::string_view kUpsertSource;
extern const std::string_view kUnrevokeSource;
extern const std::string_view kSetRootPath;
extern const std::string_view kSetPipelineVersion;
extern const std::string_view kClearPipelineVersion;
extern const std::string_view kSecureDeleteOn;
extern const std::string_view kRevokeDeletes[7];
extern const std::string_view kDeleteEmbeddingCache;
extern const std::string_view kMarkRevoked;
extern const std::string_view kOptimizeChunksFts;
extern const std::string_view kOptimizeCodeTermsFts;
extern const std::string_view kWipeListTables;
extern const std::string_view kDeleteAllChunksFts;
extern const std::string_view kDeleteAllCodeTermsFts;
extern const std::string_view kVacuum;
extern const std::string_view kClearAccount;
extern const std::string_view kInsertAccount;
extern const std::string_view kAdoptConsents;
extern const std::string_view kSetConsent;
extern const std::string_view kSetCloudReading;
extern const std::string_view kCloudReadingRow;
extern const std::string_view kConsentMap;
extern const std::string_view kLocalSourceSummaries;
extern const std::string_view kSourceSummaries;

// ---- egress ledger
extern const std::string_view kRecordEgress;
extern const std::string_view kEgressLedger;
extern const std::string_view kEgressSummary;

// ---- chunk pages for practice
extern const std::string_view kChunksPage;
extern const std::string_view kFileChunks;

// ---- file bookkeeping
extern const std::string_view kFileHashes;
extern const std::string_view kPutFileHash;
extern const std::string_view kDeleteFileHash;
extern const std::string_view kFileIssues;
extern const std::string_view kRecordFileIssue;
extern const std::string_view kClearFileIssue;
extern const std::string_view kIssueGroupCounts;
extern const std::string_view kIssuesInGroup;
extern const std::string_view kMaskedFileCount;
extern const std::string_view kMaskedFilesPage;
extern const std::string_view kSetMaskedKinds;

// ---- text recognition
extern const std::string_view kOcrStoredHash;
extern const std::string_view kOcrDeleteFile;
extern const std::string_view kOcrInsertWaiting;
extern const std::string_view kNextWaitingOcr;
extern const std::string_view kAnyOcrRead;
extern const std::string_view kOcrFileExists;
extern const std::string_view kFinishOcr;
extern const std::string_view kRequeueOcr;
extern const std::string_view kRequeueOtherEngines;
extern const std::string_view kOcrDeleteAtHash;
extern const std::string_view kOcrPathsOfSource;
extern const std::string_view kOcrResult;
extern const std::string_view kOcrCloudPages;
extern const std::string_view kSetCloudPages;
extern const std::string_view kCloudReadPages;
extern const std::string_view kHardFilesPage;
extern const std::string_view kOcrWaitingCount;
extern const std::string_view kOcrHardFileCount;

// ---- bundle staging and synced bases
extern const std::string_view kDeleteStaging;
extern const std::string_view kInsertStaging;
extern const std::string_view kStagedBundle;
extern const std::string_view kAdvanceNextPart;
extern const std::string_view kNextStagedSeq;
extern const std::string_view kInsertStagedChunk;
extern const std::string_view kCountStagedChunks;
extern const std::string_view kDeleteChunksOfSource;
extern const std::string_view kStagedChunks;
extern const std::string_view kForgetDeletes[5];
extern const std::string_view kSyncedBaseIdsAll;
extern const std::string_view kDeleteAllStaging;
extern const std::string_view kSyncedBaseIds;
extern const std::string_view kSyncedFiles;
extern const std::string_view kCountSyncedFiles;

}  // namespace velmorrith::store::sql
