#pragma once
// `Store`: the handle of the local retrieval database "local-retrieval.sqlite3".
//
// It owns exactly one open connection. Every query of the retrieval database is a member of
// `Store` or a static member that takes the connection (so that it runs inside a transaction
// its caller holds).
//
// Thread safety: none of its own. The owner (the retrieval state) keeps the store behind one
// mutex and holds it for the whole of every call; no operation takes a lock itself.
//
// Results: each operation returns its value or the `DbError` of its first failing statement.
// A single-row lookup treats a missing row as an answer (false or none). A refusal that is no
// error (a part out of order, a count that does not match, a source of the wrong kind) is a
// false result.
//
// A missing file is made anew, without a word: SQLite, told to create the file, cannot tell a
// first start from a user who moved the file away on purpose (which the program's stop message
// for a database that does not open invites), and both are answered by a new, empty database.
// A file that is there is never taken as new: one found empty is kept aside by the program's
// start and the user told, and one that does not open stops the start, left where it is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/records.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"

namespace velmorrith::store {

template <class T>
using DbResult = std::expected<T, DbError>;

// The database's file name inside the application data directory.
inline constexpr std::string_view kDatabaseFileName = "local-retrieval.sqlite3";

// The embedding model id every caller of the embedding cache uses.
inline constexpr std::string_view kEmbeddingCacheModel = "all-MiniLM-L6-v2-int8";
// Row cap of the whole embedding cache, all models together.
inline constexpr std::int64_t kEmbeddingCacheMaxRows = 10'000;
// Most row ids or hashes one statement binds.
inline constexpr std::size_t kMaxListParameters = 500;

// The embedding BLOB: each float as its 4 little-endian bytes, back to back.
Bytes encode_embedding(std::span<const float> values);
// Reads 4-byte little-endian floats; 1 to 3 trailing bytes are ignored.
std::vector<float> decode_embedding_blob(ByteView bytes);
// Whether every float the blob decodes to is finite. A vector that holds a NaN or an infinity
// (a damaged row) is refused wherever vectors are read: it has no meaningful score.
[[nodiscard]] bool embedding_blob_is_finite(ByteView bytes);
// The same of a decoded vector.
[[nodiscard]] bool all_finite(std::span<const float> values);

// Everything one finished reading of a file writes, committed together by
// `Store::commit_ocr_finish`, so a failure part-way leaves the file exactly as it was.
// The row's last write: a local reading marks it read with its findings.
struct OcrLocalRead {
  std::string engine = {};  // the engine tag
  std::vector<HardPage> hard_pages = {};
  std::vector<std::string> page_texts = {};  // as the engine read them, cloud pages not laid over
  std::uint32_t low_confidence_pages = 0;
  std::uint32_t skipped_pages = 0;
};
// A cloud reading stores the merged cloud pages and the hard pages they leave.
struct OcrCloudRead {
  CloudPages cloud_pages;
  std::vector<HardPage> hard_pages;
};
struct OcrFinishWrite {
  using LocalRead = OcrLocalRead;
  using CloudRead = OcrCloudRead;

  OcrFileKey key;
  std::vector<CachedEmbedding> new_embeddings;  // for the model kEmbeddingCacheModel
  // With chunks the file's chunks are replaced by these and its issue cleared; without, its
  // chunks are removed and `issue` recorded.
  std::optional<std::vector<ChunkRecord>> chunks;
  std::vector<std::string> masked_kinds;
  FileIssue issue;
  PinnedVersion pinned_version;
  std::variant<LocalRead, CloudRead> row;
  // A cloud reading is written only while the folder still allows it.
  bool require_cloud_consent = false;
};

class Store {
 public:
  // ------------------------------------------------------------ opening and migrations
  // Opens or creates the database and brings it to the current schema.
  [[nodiscard]] static DbResult<Store> open(const std::filesystem::path& path);
  [[nodiscard]] static DbResult<void> migrate(Connection& connection);
  // Adds the column when the table lacks it. The three texts are fixed texts of the schema,
  // never outside input.
  [[nodiscard]] static DbResult<void> add_column_if_missing(Connection& connection, std::string_view table,
                                                            std::string_view column, std::string_view declaration);
  [[nodiscard]] static DbResult<void> widen_egress_category(Connection& connection);
  [[nodiscard]] static DbResult<void> backfill_code_terms(Connection& connection);
  [[nodiscard]] static DbResult<void> clear_bundle_staging(Connection& connection);

  Connection& connection() { return connection_; }
  // The database file's path (empty for an in-memory store).
  [[nodiscard]] std::filesystem::path file_path();

  // Folds the write-ahead log back into the database file and truncates it, so that the peak
  // of a long pass does not stay on disk beside the store. Never waits: when a reader in
  // another process still needs the log, what it holds stays for the next checkpoint, and
  // the call still succeeds. REQUIRES: no transaction open on the connection.
  [[nodiscard]] DbResult<void> checkpoint_wal();

  // ------------------------------------------------------------ chunks and versions
  [[nodiscard]] static DbResult<std::int64_t> bump_version(Connection& connection, std::string_view source_id);
  [[nodiscard]] static DbResult<void> insert_chunk(Connection& connection, const ChunkRecord& record,
                                                   std::int64_t version);
  // The rows of `records` (in order), their vectors and codes, in as few statements as it takes.
  [[nodiscard]] static DbResult<void> insert_chunks(Connection& connection,
                                                    std::span<const ChunkRecord* const> records, std::int64_t version);
  [[nodiscard]] static DbResult<void> put_chunk_quant(Connection& connection, std::string_view source_id,
                                                      std::string_view chunk_id, std::span<const float> vector);
  [[nodiscard]] static DbResult<void> purge_removed_chunks(Connection& connection, std::string_view source_id,
                                                           PinnedVersion pinned_version);
  [[nodiscard]] static DbResult<void> refresh_source_counts(Connection& connection, std::string_view source_id);

  // Writes the chunks of one file in one transaction. Refused with the SourceNotLive error
  // when the source is revoked or gone, so in-flight work never writes a removed folder back.
  [[nodiscard]] DbResult<void> replace_file_chunks(std::string_view source_id, std::string_view relative_path,
                                                   std::span<const ChunkRecord> records,
                                                   PinnedVersion pinned_version);
  [[nodiscard]] DbResult<void> remove_file(std::string_view source_id, std::string_view relative_path,
                                           PinnedVersion pinned_version);
  [[nodiscard]] DbResult<void> purge_all_removed_chunks();

  // Many file writes in one transaction the caller holds (an indexing batch). From
  // `begin_write_batch` on, replace_file_chunks and remove_file write straight into that
  // transaction instead of a savepoint of their own (at every savepoint the full-text tables
  // write out what they hold in memory, so a savepoint per file costs a flush per file; the
  // batch is all or nothing anyway), and they note the sources whose chunk and file counts
  // changed instead of refreshing them after every file (each refresh reads every chunk row of
  // the source, so refreshing per file costs the square of the pass's size).
  // `finish_write_batch` refreshes each noted source once, with the same result: nothing reads
  // the counts in between. `abandon_write_batch` ends the mode without writing (the caller is
  // rolling back); it is a no-op after finish.
  void begin_write_batch();
  [[nodiscard]] DbResult<void> finish_write_batch();
  void abandon_write_batch();
  [[nodiscard]] DbResult<std::vector<std::string>> live_paths(std::string_view source_id);
  [[nodiscard]] DbResult<SourceVersions> source_versions();

  // ------------------------------------------------------------ embedding cache
  [[nodiscard]] DbResult<EmbeddingMap> cached_embeddings(std::string_view model,
                                                         std::span<const std::string> content_hashes);
  // Writes new vectors on behalf of `source_id`'s work and trims the table to
  // kEmbeddingCacheMaxRows. Refused with the SourceNotLive error (nothing written) when that
  // source is revoked or gone, so a revoke or wipe that landed meanwhile is not undone.
  [[nodiscard]] DbResult<void> cache_embeddings(std::string_view source_id, std::string_view model,
                                                std::span<const CachedEmbedding> rows);

  // ------------------------------------------------------------ sources and consent
  // True when the row exists and is revoked; false when live or when there is no row.
  [[nodiscard]] DbResult<bool> is_revoked(std::string_view source_id);
  // True when the row exists and is not revoked. Work in flight for a source checks this,
  // not `is_revoked`, before it writes results back.
  [[nodiscard]] DbResult<bool> is_live_source(std::string_view source_id);
  [[nodiscard]] DbResult<std::optional<std::string>> sync_mode(std::string_view source_id);
  [[nodiscard]] DbResult<std::optional<std::string>> kept_root_path(std::string_view source_id);
  [[nodiscard]] DbResult<std::vector<KeptFolder>> kept_folders();
  [[nodiscard]] DbResult<void> upsert_source(std::string_view id, std::string_view display_path,
                                             std::string_view sync_mode);
  [[nodiscard]] DbResult<void> unrevoke_source(std::string_view source_id);
  [[nodiscard]] DbResult<void> set_root_path(std::string_view source_id, std::string_view root_path);
  [[nodiscard]] DbResult<void> set_pipeline_version(std::string_view source_id, std::string_view version);
  // Marks a local folder's indexing as unfinished: the next launch indexes it in full.
  [[nodiscard]] DbResult<void> clear_pipeline_version(std::string_view source_id);
  [[nodiscard]] DbResult<void> revoke_source(std::string_view source_id);
  [[nodiscard]] DbResult<bool> revoke_local_folder(std::string_view source_id);
  [[nodiscard]] DbResult<void> wipe_all(std::span<const std::string> keep);
  [[nodiscard]] DbResult<void> set_account(std::optional<std::string_view> user_id);
  [[nodiscard]] DbResult<bool> set_cloud_read_consent(std::string_view source_id,
                                                      std::optional<std::string_view> consent_id);
  [[nodiscard]] DbResult<bool> set_cloud_reading(std::string_view source_id, bool on);
  [[nodiscard]] DbResult<bool> cloud_reading_allowed(std::string_view source_id);
  [[nodiscard]] DbResult<ConsentMap> cloud_read_consents();
  [[nodiscard]] DbResult<std::vector<SourceSummary>> local_source_summaries();
  [[nodiscard]] DbResult<std::vector<SourceSummary>> source_summaries();

  // ------------------------------------------------------------ egress ledger
  [[nodiscard]] DbResult<void> record_egress(std::string_view destination, std::string_view direction,
                                             std::int64_t byte_count, std::string_view purpose,
                                             std::string_view category);
  // The newest rows first, at most min(limit, 50).
  [[nodiscard]] DbResult<std::vector<EgressLedgerRow>> egress_ledger(std::uint32_t limit);
  // Sums by (category, direction) over [since, until] in whole seconds since 1970. A bound
  // outside the dates the engine represents (years 0000 to 9999) is the OutOfRange error.
  [[nodiscard]] DbResult<std::vector<EgressSummaryRow>> egress_summary(std::int64_t since, std::int64_t until);

  // ------------------------------------------------------------ chunk pages for practice
  [[nodiscard]] DbResult<std::vector<PageChunk>> chunks_page(std::optional<std::string_view> source_id,
                                                             const std::optional<ChunkCursor>& after,
                                                             std::uint32_t limit);
  [[nodiscard]] DbResult<std::vector<FileChunk>> file_chunks(std::string_view source_id,
                                                             std::string_view relative_path, std::uint32_t limit);

  // ------------------------------------------------------------ file bookkeeping
  [[nodiscard]] DbResult<std::vector<std::pair<std::string, std::string>>> file_hashes(std::string_view source_id);
  // Refused with the SourceNotLive error when the source is revoked or gone.
  [[nodiscard]] DbResult<void> put_file_hash(std::string_view source_id, std::string_view relative_path,
                                             std::string_view content_hash);
  [[nodiscard]] DbResult<void> delete_file_hash(std::string_view source_id, std::string_view relative_path);
  [[nodiscard]] DbResult<std::vector<FileIssue>> file_issues(std::string_view source_id);
  // Refused with the SourceNotLive error when the source is revoked or gone.
  [[nodiscard]] DbResult<void> record_file_issue(std::string_view source_id, const FileIssue& issue);
  [[nodiscard]] DbResult<void> clear_file_issue(std::string_view source_id, std::string_view relative_path);
  [[nodiscard]] DbResult<std::uint64_t> drop_vanished_file_issues(std::string_view source_id,
                                                                  const WalkedSet& walked);
  [[nodiscard]] DbResult<std::vector<IssueGroupCount>> file_issue_group_counts(std::string_view source_id);
  [[nodiscard]] DbResult<std::vector<std::string>> file_issues_in_group(std::string_view source_id,
                                                                        std::string_view group,
                                                                        std::optional<std::string_view> after,
                                                                        std::uint32_t limit);
  [[nodiscard]] DbResult<std::uint64_t> masked_file_count(std::string_view source_id);
  [[nodiscard]] DbResult<std::vector<MaskedFile>> masked_files_page(std::string_view source_id,
                                                                    std::optional<std::string_view> after,
                                                                    std::uint32_t limit);
  // A non-empty list is refused with the SourceNotLive error when the source is revoked or
  // gone; an empty list deletes the row whatever the source's state.
  [[nodiscard]] DbResult<void> set_masked_kinds(std::string_view source_id, std::string_view relative_path,
                                                std::span<const std::string> kinds);

  // ------------------------------------------------------------ text recognition
  [[nodiscard]] DbResult<bool> queue_ocr(std::string_view source_id, std::string_view relative_path,
                                         std::string_view content_hash);
  [[nodiscard]] DbResult<std::optional<OcrFileKey>> next_waiting_ocr();
  [[nodiscard]] DbResult<bool> any_ocr_read();
  [[nodiscard]] DbResult<std::optional<OcrFileKey>> ocr_content_hash(std::string_view source_id,
                                                                     std::string_view relative_path);
  [[nodiscard]] DbResult<bool> ocr_file_exists(const OcrFileKey& key);
  [[nodiscard]] DbResult<bool> finish_ocr(const OcrFileKey& key, const OcrLocalRead& read);
  [[nodiscard]] DbResult<bool> requeue_ocr(const OcrFileKey& key);
  [[nodiscard]] DbResult<void> delete_ocr_file(std::string_view source_id, std::string_view relative_path);
  [[nodiscard]] DbResult<std::uint64_t> prune_ocr_files(std::string_view source_id, const WalkedSet& walked);
  [[nodiscard]] DbResult<std::optional<OcrReading>> ocr_result(const OcrFileKey& key);
  [[nodiscard]] DbResult<std::optional<CloudPages>> ocr_cloud_pages(const OcrFileKey& key);
  [[nodiscard]] DbResult<bool> set_cloud_pages(const OcrFileKey& key, const CloudPages& cloud_pages,
                                               std::span<const HardPage> hard_pages);
  [[nodiscard]] DbResult<std::uint64_t> cloud_read_pages(std::string_view source_id);
  [[nodiscard]] DbResult<std::vector<HardFile>> hard_files_page(std::string_view source_id,
                                                                std::optional<std::string_view> after,
                                                                std::uint32_t limit);
  [[nodiscard]] DbResult<OcrCounts> ocr_counts(std::string_view source_id);
  // Deletes the row only while it still holds that content hash.
  [[nodiscard]] DbResult<void> delete_ocr_row(const OcrFileKey& key);
  // Puts every row read under another engine tag (or none) back into the queue; the count.
  [[nodiscard]] DbResult<std::uint64_t> requeue_other_engines(std::string_view engine_tag);
  // Writes a finished reading in one transaction. False, with nothing written, when the
  // source is no longer live, the row is gone at that content hash, or (when asked) the
  // folder's cloud reading is no longer allowed.
  [[nodiscard]] DbResult<bool> commit_ocr_finish(const OcrFinishWrite& write);

  // ------------------------------------------------------------ bundle staging and synced bases
  [[nodiscard]] DbResult<void> begin_bundle_staging(std::string_view source_id, std::string_view manifest_json);
  [[nodiscard]] DbResult<std::optional<StagedBundle>> staged_bundle(std::string_view source_id);
  [[nodiscard]] DbResult<bool> stage_bundle_part(std::string_view source_id, std::uint32_t part_ordinal,
                                                 std::span<const ChunkRecord> records);
  // Nothing changes when the staged count differs from `expected_chunk_count` or when a source
  // row of that id exists and is not a synced base; the outcome tells the two apart. A swapped
  // outcome carries the base's file count, so the caller never reads after the commit.
  [[nodiscard]] DbResult<BundleSwap> swap_in_staged_bundle(std::string_view source_id, std::string_view display_path,
                                                     std::int64_t expected_chunk_count);
  [[nodiscard]] DbResult<bool> forget_synced_base(std::string_view source_id);
  [[nodiscard]] DbResult<std::uint64_t> forget_all_synced_bases();
  [[nodiscard]] DbResult<std::vector<std::string>> synced_base_ids();
  [[nodiscard]] DbResult<std::vector<std::string>> synced_files(std::string_view source_id);

 private:
  explicit Store(Connection connection) : connection_(std::move(connection)) {}

  // The bodies of replace_file_chunks, remove_file and cache_embeddings, inside a transaction
  // the caller holds.
  // With `deferred`, a source whose counts change is added to it instead of refreshed.
  [[nodiscard]] static DbResult<void> write_file_chunks(Connection& connection, std::string_view source_id,
                                                        std::string_view relative_path,
                                                        std::span<const ChunkRecord> records,
                                                        PinnedVersion pinned_version,
                                                        std::vector<std::string>* deferred = nullptr);
  [[nodiscard]] static DbResult<void> remove_file_chunks(Connection& connection, std::string_view source_id,
                                                         std::string_view relative_path, PinnedVersion pinned_version,
                                                         std::vector<std::string>* deferred = nullptr);
  // Refreshes now, or notes the source in `deferred`.
  [[nodiscard]] static DbResult<void> counts_changed(Connection& connection, std::string_view source_id,
                                                     std::vector<std::string>* deferred);
  [[nodiscard]] static DbResult<void> put_cached_embeddings(Connection& connection, std::string_view model,
                                                            std::span<const CachedEmbedding> rows);

  // Checks liveness and answers the SourceNotLive error when the source is not live.
  [[nodiscard]] DbResult<void> require_live_source(std::string_view source_id);

  Connection connection_;
  // During a write batch: the sources whose counts wait for finish_write_batch, in first-noted
  // order; none outside a batch.
  std::optional<std::vector<std::string>> deferred_counts_;
};

// ---- egress helpers for the callers of the ledger

// Refuses a category other than "content", "account", "model" or "encrypted" with the text
// "unknown egress category: " and the text; the callers check before they take the store lock.
[[nodiscard]] std::expected<void, std::string> check_egress_category(std::string_view category);

// The summary window in whole seconds from millisecond bounds, widened outwards: since =
// floor(since_ms / 1000), until = ceil(until_ms / 1000). Saturates at the 64-bit range
// instead of overflowing (the store then refuses such a window as out of range).
struct EgressWindow {
  std::int64_t since = 0;
  std::int64_t until = 0;
};
[[nodiscard]] EgressWindow egress_window_from_ms(std::int64_t since_ms, std::int64_t until_ms);

}  // namespace velmorrith::store
