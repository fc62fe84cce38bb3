// Bundle staging and synced bases: a verified manifest and its parts are staged in order, then
// swapped into the store in one transaction, so a search never sees a half-synced base.

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;

namespace {

// Both swap_in_staged_bundle and forget_synced_base branch on this answer: a swap goes ahead on
// Absent or SyncedBase, a forget only on SyncedBase, and Local stops both.
enum class SourceKind { Absent, SyncedBase, Local };

DbResult<SourceKind> source_kind(Connection& connection, std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection, sql::kSyncMode, source_id));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return SourceKind::Absent;
  VEL_ASSIGN_OR_RETURN(auto mode, statement.text(0));
  // The text compared here is the one swap_in_staged_bundle writes through kUpsertSource, so the
  // two must change together. Any other mode counts as Local, which puts an unknown mode on the
  // side that is neither replaced nor forgotten.
  return std::string_view(mode) == "full" ? SourceKind::SyncedBase : SourceKind::Local;
}

}  // namespace

// Dropping the old staging and inserting the new one share a transaction, so an error in between
// returns with nothing committed. The manifest is stored as given; nothing here parses it.
DbResult<void> Store::begin_bundle_staging(std::string_view source_id, std::string_view manifest_json) {
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  VEL_TRY(execute(connection_, sql::kDeleteStaging, source_id));
  VEL_TRY(execute(connection_, sql::kInsertStaging, source_id, manifest_json));
  return tx.commit();
}

// An empty optional in a successful result means nothing is staged under the id; a DbError means
// the read itself failed.
DbResult<std::optional<StagedBundle>> Store::staged_bundle(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kStagedBundle, source_id));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<StagedBundle>{};
  StagedBundle staged;
  VEL_ASSIGN_OR_RETURN(staged.manifest_json, statement.text(0));
  VEL_ASSIGN_OR_RETURN(staged.next_part, statement.uint32(1));
  return std::optional<StagedBundle>(std::move(staged));
}

// The part counter and the part's rows are committed together, so a part that fails halfway is not
// counted as staged and can be sent again. With part 2 due, a repeated 1 or an early 3 returns
// false and writes no record.
DbResult<bool> Store::stage_bundle_part(std::string_view source_id, std::uint32_t part_ordinal,
                                        std::span<const ChunkRecord> records) {
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  // Compare and advance in one step: a part is staged only once, and only in order.
  VEL_ASSIGN_OR_RETURN(std::int64_t advanced, execute(connection_, sql::kAdvanceNextPart, source_id, part_ordinal));
  if (advanced == 0) return false;
  // Rows are numbered on from where the earlier parts stopped: a base of 200 and three records
  // give 200, 201 and 202.
  VEL_ASSIGN_OR_RETURN(std::int64_t base, detail::query_int64(connection_, sql::kNextStagedSeq, source_id));
  VEL_ASSIGN_OR_RETURN(Statement insert, connection_.prepare(sql::kInsertStagedChunk));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChunkRecord& r = records[i];
    Bytes blob = encode_embedding(r.embedding);
    // These stay empty for a record without code. The swap rebuilds a code span only when all
    // three are present, so they are set together or not at all.
    std::optional<std::string_view> language;
    std::optional<std::uint32_t> first_line;
    std::optional<std::uint32_t> last_line;
    if (r.code) {
      language = r.code->language;
      first_line = r.code->line_start;
      last_line = r.code->line_end;
    }
    VEL_TRY(insert.bind_all(source_id, base + static_cast<std::int64_t>(i), r.id, r.relative_path, r.ordinal, r.text,
                              r.context_header, blob, r.page, language, first_line, last_line, r.read_with_cloud));
    VEL_TRY(insert.run());
    // The one prepared statement serves every record; SQLite refuses new bindings on a statement
    // that has been stepped and not reset.
    insert.reset();
  }
  VEL_TRY(tx.commit());
  return true;
}

// Counting, checking, deleting and copying happen in one transaction, so the rows counted are the
// rows swapped in, and an error on the way leaves the former base as it was.
DbResult<BundleSwap> Store::swap_in_staged_bundle(std::string_view source_id, std::string_view display_path,
                                                  std::int64_t expected_chunk_count) {
  Connection& c = connection_;
  BundleSwap swap;
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  VEL_ASSIGN_OR_RETURN(std::int64_t staged, detail::query_int64(c, sql::kCountStagedChunks, source_id));
  swap.staged_chunks = static_cast<std::uint64_t>(staged);
  // With 500 chunks expected and 480 staged, the caller gets staged_chunks = 480 and an outcome
  // other than a swap. The staging rows stay, here and in the granted-folder case below.
  if (staged != expected_chunk_count) return swap;

  // A bundle never replaces a granted folder: the swap below deletes every chunk of the id.
  VEL_ASSIGN_OR_RETURN(SourceKind existing, source_kind(c, source_id));
  if (existing == SourceKind::Local) {
    swap.outcome = BundleSwap::Outcome::GrantedFolder;
    return swap;
  }

  // For an Absent id no source row exists until this line, so it has to come before the version
  // bump and the chunk inserts that refer to the source.
  VEL_TRY(execute(c, sql::kUpsertSource, source_id, display_path, std::string_view("full")));
  VEL_ASSIGN_OR_RETURN(std::int64_t version, bump_version(c, source_id));
  VEL_TRY(execute(c, sql::kDeleteChunksOfSource, source_id));
  {
    // The enclosing block ends this read before kDeleteStaging removes the rows it walks over.
    VEL_ASSIGN_OR_RETURN(Statement rows, prepare_bound(c, sql::kStagedChunks, source_id));
    for (;;) {
      VEL_ASSIGN_OR_RETURN(bool row, rows.step());
      if (!row) break;
      ChunkRecord record;
      record.source_id = std::string(source_id);
      record.origin = "synced_bundle";
      VEL_ASSIGN_OR_RETURN(record.id, rows.text(0));
      VEL_ASSIGN_OR_RETURN(record.relative_path, rows.text(1));
      VEL_ASSIGN_OR_RETURN(std::int64_t ordinal, rows.int64(2));
      // Without this test the cast below would turn -1 into 18,446,744,073,709,551,615.
      if (ordinal < 0) return std::unexpected(DbError::out_of_range("staged chunk has a negative ordinal"));
      record.ordinal = static_cast<std::uint64_t>(ordinal);
      VEL_ASSIGN_OR_RETURN(record.text, rows.text(3));
      VEL_ASSIGN_OR_RETURN(record.context_header, rows.text(4));
      VEL_ASSIGN_OR_RETURN(Bytes blob, rows.blob(5));
      // One NaN or infinity ends the whole swap, before the vector can reach the stored embedding
      // and the codes that insert_chunk derives from it.
      if (!embedding_blob_is_finite(blob)) {
        return std::unexpected(DbError::out_of_range("staged chunk has an embedding that is not finite"));
      }
      record.embedding = decode_embedding_blob(blob);
      VEL_ASSIGN_OR_RETURN(record.page, rows.optional_uint32(6));
      VEL_ASSIGN_OR_RETURN(std::optional<std::string> language, rows.optional_text(7));
      VEL_ASSIGN_OR_RETURN(std::optional<std::uint32_t> first_line, rows.optional_uint32(8));
      VEL_ASSIGN_OR_RETURN(std::optional<std::uint32_t> last_line, rows.optional_uint32(9));
      if (language && first_line && last_line) record.code = CodeSpan{std::move(*language), *first_line, *last_line};
      VEL_ASSIGN_OR_RETURN(std::int64_t cloud, rows.int64(10));
      record.read_with_cloud = cloud != 0;
      // code_terms is left unset on the record, so the terms of a code chunk are computed from its
      // path and text during the insert.
      VEL_TRY(insert_chunk(c, record, version));
    }
  }
  VEL_TRY(execute(c, sql::kDeleteStaging, source_id));
  // The recount reads the live rows, so it must follow the last insert.
  VEL_TRY(refresh_source_counts(c, source_id));
  VEL_ASSIGN_OR_RETURN(std::int64_t files, detail::query_int64(c, sql::kCountSyncedFiles, source_id));
  VEL_TRY(tx.commit());
  swap.outcome = BundleSwap::Outcome::Swapped;
  swap.file_count = static_cast<std::uint64_t>(files);
  return swap;
}

// False means no synced base was deleted, but the id's staging is gone even then. Secure delete is
// switched on first so that it covers the staging rows as well as the base.
DbResult<bool> Store::forget_synced_base(std::string_view source_id) {
  VEL_TRY(detail::secure_delete_on(connection_));
  // Any sync in progress for this id ends here, whatever the id names.
  VEL_TRY(execute(connection_, sql::kDeleteStaging, source_id));
  VEL_ASSIGN_OR_RETURN(SourceKind kind, source_kind(connection_, source_id));
  if (kind != SourceKind::SyncedBase) return false;  // no row, or a granted folder
  {
    VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
    for (std::string_view statement : sql::kForgetDeletes) {
      // Every delete names the base except the one that empties the whole embedding cache.
      if (statement == sql::kDeleteEmbeddingCache) {
        VEL_TRY(execute(connection_, statement));
      } else {
        VEL_TRY(execute(connection_, statement, source_id));
      }
    }
    VEL_TRY(tx.commit());
  }
  // The base is already gone at this point: an error from either optimize step is returned
  // although the deletes are committed.
  VEL_TRY(connection_.execute_batch(sql::kOptimizeChunksFts));
  VEL_TRY(connection_.execute_batch(sql::kOptimizeCodeTermsFts));
  return true;
}

DbResult<std::uint64_t> Store::forget_all_synced_bases() {
  // The ids are collected before the first delete, so the list is not being read while its rows
  // vanish. An error stops the loop, and bases forgotten before it stay forgotten.
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, detail::query_texts(connection_, sql::kSyncedBaseIdsAll));
  for (const std::string& id : ids) VEL_TRY(forget_synced_base(id));
  // This also clears staging for ids that never became a synced base and so were not in the list.
  VEL_TRY(execute(connection_, sql::kDeleteAllStaging));
  return static_cast<std::uint64_t>(ids.size());
}

DbResult<std::vector<std::string>> Store::synced_base_ids() {
  return detail::query_texts(connection_, sql::kSyncedBaseIds);
}

DbResult<std::vector<std::string>> Store::synced_files(std::string_view source_id) {
  return detail::query_texts(connection_, sql::kSyncedFiles, source_id);
}

}  // namespace velmorrith::store
