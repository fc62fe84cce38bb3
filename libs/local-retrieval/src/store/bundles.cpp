// Bundle staging and synced bases: a verified manifest and its parts are staged in order, then
// swapped into the store in one transaction, so a search never sees a half-synced base.

#include "store/internal.hpp"
#include "store/sql.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;

namespace {

enum class SourceKind { Absent, SyncedBase, Local };

DbResult<SourceKind> source_kind(Connection& connection, std::string_view source_id) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection, sql::kSyncMode, source_id));
  STORE_ASSIGN(bool row, statement.step());
  if (!row) return SourceKind::Absent;
  auto mode = statement.text(0);
  if (!mode) return std::unexpected(mode.error());
  return std::string_view(*mode) == "full" ? SourceKind::SyncedBase : SourceKind::Local;
}

}  // namespace

DbResult<void> Store::begin_bundle_staging(std::string_view source_id, std::string_view manifest_json) {
  STORE_ASSIGN(Transaction tx, Transaction::begin(connection_));
  STORE_TRY(execute(connection_, sql::kDeleteStaging, source_id));
  STORE_TRY(execute(connection_, sql::kInsertStaging, source_id, manifest_json));
  return tx.commit();
}

DbResult<std::optional<StagedBundle>> Store::staged_bundle(std::string_view source_id) {
  STORE_ASSIGN(Statement statement, prepare_bound(connection_, sql::kStagedBundle, source_id));
  STORE_ASSIGN(bool row, statement.step());
  if (!row) return std::optional<StagedBundle>{};
  StagedBundle staged;
  STORE_ASSIGN(staged.manifest_json, statement.text(0));
  STORE_ASSIGN(staged.next_part, statement.uint32(1));
  return std::optional<StagedBundle>(std::move(staged));
}

DbResult<bool> Store::stage_bundle_part(std::string_view source_id, std::uint32_t part_ordinal,
                                        std::span<const ChunkRecord> records) {
  STORE_ASSIGN(Transaction tx, Transaction::begin(connection_));
  // Compare and advance in one step: a part is staged only once, and only in order.
  STORE_ASSIGN(std::int64_t advanced, execute(connection_, sql::kAdvanceNextPart, source_id, part_ordinal));
  if (advanced == 0) return false;
  STORE_ASSIGN(std::int64_t base, detail::query_int64(connection_, sql::kNextStagedSeq, source_id));
  STORE_ASSIGN(Statement insert, connection_.prepare(sql::kInsertStagedChunk));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChunkRecord& r = records[i];
    Bytes blob = encode_embedding(r.embedding);
    std::optional<std::string_view> language;
    std::optional<std::uint32_t> first_line;
    std::optional<std::uint32_t> last_line;
    if (r.code) {
      language = r.code->language;
      first_line = r.code->line_start;
      last_line = r.code->line_end;
    }
    STORE_TRY(insert.bind_all(source_id, base + static_cast<std::int64_t>(i), r.id, r.relative_path, r.ordinal, r.text,
                              r.context_header, blob, r.page, language, first_line, last_line, r.read_with_cloud));
    STORE_TRY(insert.run());
    insert.reset();
  }
  STORE_TRY(tx.commit());
  return true;
}

DbResult<BundleSwap> Store::swap_in_staged_bundle(std::string_view source_id, std::string_view display_path,
                                                  std::int64_t expected_chunk_count) {
  Connection& c = connection_;
  BundleSwap swap;
  STORE_ASSIGN(Transaction tx, Transaction::begin(c));
  STORE_ASSIGN(std::int64_t staged, detail::query_int64(c, sql::kCountStagedChunks, source_id));
  swap.staged_chunks = static_cast<std::uint64_t>(staged);
  if (staged != expected_chunk_count) return swap;

  // A bundle never replaces a granted folder: the swap below deletes every chunk of the id.
  STORE_ASSIGN(SourceKind existing, source_kind(c, source_id));
  if (existing == SourceKind::Local) {
    swap.outcome = BundleSwap::Outcome::GrantedFolder;
    return swap;
  }

  STORE_TRY(execute(c, sql::kUpsertSource, source_id, display_path, std::string_view("full")));
  STORE_ASSIGN(std::int64_t version, bump_version(c, source_id));
  STORE_TRY(execute(c, sql::kDeleteChunksOfSource, source_id));
  {
    STORE_ASSIGN(Statement rows, prepare_bound(c, sql::kStagedChunks, source_id));
    for (;;) {
      STORE_ASSIGN(bool row, rows.step());
      if (!row) break;
      ChunkRecord record;
      record.source_id = std::string(source_id);
      record.origin = "synced_bundle";
      STORE_ASSIGN(record.id, rows.text(0));
      STORE_ASSIGN(record.relative_path, rows.text(1));
      STORE_ASSIGN(std::int64_t ordinal, rows.int64(2));
      if (ordinal < 0) return std::unexpected(DbError::out_of_range("staged chunk has a negative ordinal"));
      record.ordinal = static_cast<std::uint64_t>(ordinal);
      STORE_ASSIGN(record.text, rows.text(3));
      STORE_ASSIGN(record.context_header, rows.text(4));
      STORE_ASSIGN(Bytes blob, rows.blob(5));
      record.embedding = decode_embedding_blob(blob);
      STORE_ASSIGN(record.page, rows.optional_uint32(6));
      STORE_ASSIGN(std::optional<std::string> language, rows.optional_text(7));
      STORE_ASSIGN(std::optional<std::uint32_t> first_line, rows.optional_uint32(8));
      STORE_ASSIGN(std::optional<std::uint32_t> last_line, rows.optional_uint32(9));
      if (language && first_line && last_line) record.code = CodeSpan{std::move(*language), *first_line, *last_line};
      STORE_ASSIGN(std::int64_t cloud, rows.int64(10));
      record.read_with_cloud = cloud != 0;
      STORE_TRY(insert_chunk(c, record, version));
    }
  }
  STORE_TRY(execute(c, sql::kDeleteStaging, source_id));
  STORE_TRY(refresh_source_counts(c, source_id));
  STORE_ASSIGN(std::int64_t files, detail::query_int64(c, sql::kCountSyncedFiles, source_id));
  STORE_TRY(tx.commit());
  swap.outcome = BundleSwap::Outcome::Swapped;
  swap.file_count = static_cast<std::uint64_t>(files);
  return swap;
}

DbResult<bool> Store::forget_synced_base(std::string_view source_id) {
  STORE_TRY(detail::secure_delete_on(connection_));
  // Any sync in progress for this id ends here, whatever the id names.
  STORE_TRY(execute(connection_, sql::kDeleteStaging, source_id));
  STORE_ASSIGN(SourceKind kind, source_kind(connection_, source_id));
  if (kind != SourceKind::SyncedBase) return false;  // no row, or a granted folder
  {
    STORE_ASSIGN(Transaction tx, Transaction::begin(connection_));
    for (std::string_view statement : sql::kForgetDeletes) {
      // Every delete names the base except the one that empties the whole embedding cache.
      if (statement == sql::kDeleteEmbeddingCache) {
        STORE_TRY(execute(connection_, statement));
      } else {
        STORE_TRY(execute(connection_, statement, source_id));
      }
    }
    STORE_TRY(tx.commit());
  }
  STORE_TRY(connection_.execute_batch(sql::kOptimizeChunksFts));
  STORE_TRY(connection_.execute_batch(sql::kOptimizeCodeTermsFts));
  return true;
}

DbResult<std::uint64_t> Store::forget_all_synced_bases() {
  STORE_ASSIGN(std::vector<std::string> ids, detail::query_texts(connection_, sql::kSyncedBaseIdsAll));
  for (const std::string& id : ids) STORE_TRY(forget_synced_base(id));
  STORE_TRY(execute(connection_, sql::kDeleteAllStaging));
  return static_cast<std::uint64_t>(ids.size());
}

DbResult<std::vector<std::string>> Store::synced_base_ids() {
  return detail::query_texts(connection_, sql::kSyncedBaseIds);
}

DbResult<std::vector<std::string>> Store::synced_files(std::string_view source_id) {
  return detail::query_texts(connection_, sql::kSyncedFiles, source_id);
}

}  // namespace velmorrith::store
