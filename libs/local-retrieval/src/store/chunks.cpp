// Chunk storage and versions.
//
// A per-source version counter moves on with every write that changes a source's chunk set.
// Rows are soft-removed by version and purged once no pinned session can see them; a
// superseded id keeps a removed row visible to a pinned reader when its id comes back.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"
#include "velmorrith/local-retrieval/quant.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;
using detail::query_bool;
using detail::query_int64;

namespace {

// Terms supplied with the record win over computed ones, and a chunk without code has none.
// Inserts and the metadata update of kept chunks both come through here, so new and kept rows
// follow the same rule.
std::optional<std::string> code_terms_of(const ChunkRecord& record) {
  if (!record.code) return std::nullopt;
  if (record.code_terms) return record.code_terms;
  return code_terms::code_index_terms(record.relative_path, record.text);
}

// The view points into the record, which must outlive its use.
std::optional<std::string_view> code_language_of(const ChunkRecord& record) {
  if (!record.code) return std::nullopt;
  return std::string_view(record.code->language);
}

std::optional<std::uint32_t> line_start_of(const ChunkRecord& record) {
  if (!record.code) return std::nullopt;
  return record.code->line_start;
}

std::optional<std::uint32_t> line_end_of(const ChunkRecord& record) {
  if (!record.code) return std::nullopt;
  return record.code->line_end;
}

}  // namespace

// Advances the counter, then reads it back. The caller stamps the result on the rows it adds or
// removes, so both steps belong in the same transaction as those writes.
DbResult<std::int64_t> Store::bump_version(Connection& connection, std::string_view source_id) {
  VEL_TRY(execute(connection, sql::kBumpVersion, source_id));
  return query_int64(connection, sql::kCurrentVersion, source_id);
}

// Wraps the record in a one-element array so that a single insert takes the same path as a batch
// and also writes the vector and codes.
DbResult<void> Store::insert_chunk(Connection& connection, const ChunkRecord& record, std::int64_t version) {
  const ChunkRecord* const one[] = {&record};
  return insert_chunks(connection, one, version);
}

namespace {

// Binds one chunk row's 14 values from parameter `base` + 1 on, in kInsertChunk's order.
DbResult<void> bind_chunk_row(Statement& st, int base, const ChunkRecord& record, std::int64_t version,
                              const std::optional<std::string>& terms) {
  // The positions are fixed by the column order of the insert statement. A new column needs a bind
  // here, a place in that SQL and a matching kInsertChunkColumns; otherwise the later rows of a
  // batch shift.
  VEL_TRY(st.bind(base + 1, record.id));
  VEL_TRY(st.bind(base + 2, record.source_id));
  VEL_TRY(st.bind(base + 3, record.relative_path));
  VEL_TRY(st.bind(base + 4, record.ordinal));
  VEL_TRY(st.bind(base + 5, record.text));
  VEL_TRY(st.bind(base + 6, record.context_header));
  VEL_TRY(st.bind(base + 7, record.origin));
  VEL_TRY(st.bind(base + 8, version));
  VEL_TRY(st.bind(base + 9, record.page));
  VEL_TRY(st.bind(base + 10, code_language_of(record)));
  VEL_TRY(st.bind(base + 11, line_start_of(record)));
  VEL_TRY(st.bind(base + 12, line_end_of(record)));
  VEL_TRY(st.bind(base + 13, record.read_with_cloud));
  VEL_TRY(st.bind(base + 14, terms));
  return {};
}

}  // namespace

// The caller chooses the version and holds the transaction, since a failure partway leaves earlier
// statements executed. An empty span writes nothing.
DbResult<void> Store::insert_chunks(Connection& connection, std::span<const ChunkRecord* const> records,
                                    std::int64_t version) {
  // The rows go in with as few statements as possible, in order (so they take the row ids that
  // one statement per row would give them); then each row's vector and codes.
  for (std::size_t start = 0; start < records.size(); start += sql::kMaxChunksPerInsert) {
    // The last group may be shorter: with a limit of 100, 250 records would go in as 100, 100 and
    // 50. Full groups share one SQL text, which suits the statement cache.
    const std::size_t n = std::min(sql::kMaxChunksPerInsert, records.size() - start);
    VEL_ASSIGN_OR_RETURN(Statement st, connection.cached(sql::insert_chunks_sql(n)));
    for (std::size_t r = 0; r < n; ++r) {
      const ChunkRecord& record = *records[start + r];
      // Row r starts after the parameters of the r rows before it: with 14 columns, row 0 fills 1
      // to 14 and row 1 fills 15 to 28.
      VEL_TRY(bind_chunk_row(st, static_cast<int>(r * sql::kInsertChunkColumns), record, version,
                               code_terms_of(record)));
    }
    VEL_TRY(st.run());
  }
  // This second pass starts once every chunk row is in, so each vector and code row finds its
  // chunk already stored.
  for (const ChunkRecord* record : records) {
    Bytes blob = encode_embedding(record->embedding);
    VEL_TRY(execute(connection, sql::kInsertChunkVector, record->source_id, record->id, blob));
    VEL_TRY(put_chunk_quant(connection, record->source_id, record->id, record->embedding));
  }
  return {};
}

// Both codes are derived from the float vector alone, so code that stores a different vector for a
// chunk must call this again or the codes describe the old one. The scale is stored beside the
// int8 code because it belongs to that code.
DbResult<void> Store::put_chunk_quant(Connection& connection, std::string_view source_id, std::string_view chunk_id,
                                      std::span<const float> vector) {
  quant::Int8Code int8 = quant::int8_code(vector);
  std::vector<std::uint8_t> sign = quant::sign_code(vector);
  // This is a view of int8's own buffer, not a copy, so int8 must live until the execute below
  // returns.
  ByteView int8_bytes(reinterpret_cast<const std::uint8_t*>(int8.code.data()), int8.code.size());
  VEL_TRY(execute(connection, sql::kPutChunkQuant, source_id, chunk_id, ByteView(sign), int8_bytes,
                    static_cast<double>(int8.scale)));
  return {};
}

// With a pinned version, only removed rows that this version can no longer see are deleted;
// without one, no reader is left to protect and all removed rows of the source go.
DbResult<void> Store::purge_removed_chunks(Connection& connection, std::string_view source_id,
                                           PinnedVersion pinned_version) {
  if (pinned_version) {
    VEL_TRY(execute(connection, sql::kPurgeRemovedPinned, source_id, *pinned_version));
  } else {
    VEL_TRY(execute(connection, sql::kPurgeRemoved, source_id));
  }
  return {};
}

// Counts are taken afresh from the live rows rather than adjusted by a difference, so running this
// twice does no harm and a later run corrects a stale count.
DbResult<void> Store::refresh_source_counts(Connection& connection, std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(std::int64_t chunk_count, query_int64(connection, sql::kCountLiveChunks, source_id));
  VEL_ASSIGN_OR_RETURN(std::int64_t file_count, query_int64(connection, sql::kCountLiveFiles, source_id));
  VEL_TRY(execute(connection, sql::kUpdateSourceCounts, source_id, chunk_count, file_count));
  return {};
}

// A null list means recount now. Otherwise the source is noted once, so a batch that writes 300
// files of one source ends in a single recount.
DbResult<void> Store::counts_changed(Connection& connection, std::string_view source_id,
                                     std::vector<std::string>* deferred) {
  if (deferred == nullptr) return refresh_source_counts(connection, source_id);
  if (std::find(deferred->begin(), deferred->end(), source_id) == deferred->end()) deferred->emplace_back(source_id);
  return {};
}

// While the optional holds a list, replace_file_chunks and remove_file open no transaction of
// their own and only note the sources they touch. The caller's transaction has to cover the batch,
// which ends with finish_write_batch or abandon_write_batch.
void Store::begin_write_batch() { deferred_counts_.emplace(); }

DbResult<void> Store::finish_write_batch() {
  // The list is moved out and the batch closed before the recounts, so batch mode is over even if
  // one of them fails. Without an open batch the list is empty and nothing happens.
  std::vector<std::string> sources = deferred_counts_ ? std::move(*deferred_counts_) : std::vector<std::string>{};
  deferred_counts_.reset();
  for (const std::string& id : sources) VEL_TRY(refresh_source_counts(connection_, id));
  return {};
}

// Drops the noted sources without recounting, which fits a batch whose writes are rolled back, as
// the stored counts then still match the rows.
void Store::abandon_write_batch() { deferred_counts_.reset(); }

DbResult<void> Store::replace_file_chunks(std::string_view source_id, std::string_view relative_path,
                                          std::span<const ChunkRecord> records, PinnedVersion pinned_version) {
  if (deferred_counts_) {
    return write_file_chunks(connection_, source_id, relative_path, records, pinned_version, &*deferred_counts_);
  }
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  VEL_TRY(write_file_chunks(connection_, source_id, relative_path, records, pinned_version));
  return tx.commit();
}

// Compares the file's chunks by id only. With a, b, c stored and b, c, d incoming, a is softly
// removed, d is inserted, and b and c get new metadata but keep their text and vector. Changed
// text must therefore arrive under a new id.
DbResult<void> Store::write_file_chunks(Connection& c, std::string_view source_id, std::string_view relative_path,
                                        std::span<const ChunkRecord> records, PinnedVersion pinned_version,
                                        std::vector<std::string>* deferred) {

  // Work in flight must not write a revoked or removed source back.
  VEL_ASSIGN_OR_RETURN(bool live, detail::query_optional_bool(c, sql::kIsLiveSource, source_id));
  if (!live) return std::unexpected(DbError::source_not_live(std::string(source_id)));

  // The file's live ids as stored, against the ids it has now.
  std::unordered_set<std::string> existing;
  {
    VEL_ASSIGN_OR_RETURN(Statement ids, prepare_bound(c, sql::kLiveIdsOfFile, source_id, relative_path));
    for (;;) {
      VEL_ASSIGN_OR_RETURN(bool row, ids.step());
      if (!row) break;
      VEL_ASSIGN_OR_RETURN(std::string id, ids.text(0));
      existing.insert(std::move(id));
    }
  }
  std::unordered_set<std::string_view> incoming;
  incoming.reserve(records.size());
  // Two tests are needed to spot a change: an added id shows up only here, while a dropped id
  // shows up only in to_remove.
  bool all_existing = true;
  for (const ChunkRecord& record : records) {
    incoming.insert(record.id);
    if (!existing.contains(record.id)) all_existing = false;
  }
  // These views point into the strings of `existing`, which must stay unchanged until the removals
  // are done.
  std::vector<std::string_view> to_remove;
  for (const std::string& id : existing) {
    if (!incoming.contains(id)) to_remove.push_back(id);
  }

  // An unchanged file moves no version and writes no chunk.
  if (!all_existing || !to_remove.empty()) {
    // A change moves the source to a new version, which the removals and insertions carry.
    VEL_ASSIGN_OR_RETURN(std::int64_t version, bump_version(c, source_id));
    // Ids the file no longer has are removed softly: a pinned session may still read them.
    for (std::string_view id : to_remove) {
      VEL_TRY(execute(c, sql::kSoftRemoveChunk, source_id, relative_path, id, version));
    }
    // Ids a removed row still holds are moved aside first, then the new rows go in together.
    std::vector<const ChunkRecord*> fresh;
    // Holds pointers into `records`, in the caller's order, for the joint insert after the loop.
    fresh.reserve(records.size());
    for (const ChunkRecord& record : records) {
      if (existing.contains(record.id)) continue;
      fresh.push_back(&record);
      // An id that left the file and came back may still be held by its removed row, which would
      // clash with the new one. If that row was removed at version 7, id abc becomes
      // abc#superseded-v7. The version in the suffix keeps apart several removals of the same id.
      VEL_ASSIGN_OR_RETURN(Statement removed, prepare_bound(c, sql::kRemovedVersionOfId, source_id, record.id));
      VEL_ASSIGN_OR_RETURN(bool has_removed, removed.step());
      if (has_removed) {
        VEL_ASSIGN_OR_RETURN(std::int64_t removed_at, removed.int64(0));
        // Ends the read of the row before the statements below rename it.
        removed.reset();
        std::string superseded = record.id + "#superseded-v" + std::to_string(removed_at);
        // The three tables are renamed one after another, so vector and code rows briefly name a
        // chunk id that no longer exists. Deferring the foreign key check to the commit lets the
        // renames pass.
        VEL_TRY(c.execute_batch(sql::kDeferForeignKeys));
        VEL_TRY(execute(c, sql::kRenameChunk, source_id, record.id, superseded));
        VEL_TRY(execute(c, sql::kRenameChunkVector, source_id, record.id, superseded));
        VEL_TRY(execute(c, sql::kRenameChunkQuant, source_id, record.id, superseded));
      }
    }
    VEL_TRY(insert_chunks(c, fresh, version));
    // Removed rows no pinned version can still read are purged.
    VEL_TRY(purge_removed_chunks(c, source_id, pinned_version));
  }

  // Metadata of kept chunks; their text, ordinal, header, origin and vector stay.
  for (const ChunkRecord& record : records) {
    // Rows inserted above already carry this metadata. The loop runs even when the set of ids is
    // unchanged, so new metadata reaches the store without moving the version.
    if (!existing.contains(record.id)) continue;
    std::optional<std::string> candidate = code_terms_of(record);
    VEL_TRY(execute(c, sql::kUpdateKeptMetadata, source_id, record.id, record.page, code_language_of(record),
                      line_start_of(record), line_end_of(record), record.read_with_cloud, candidate));
  }

  // The source's counts follow the change, now or once the deferred batch ends.
  return counts_changed(c, source_id, deferred);
}

// Follows the same two modes as replace_file_chunks: part of an open batch, or a transaction of
// its own.
DbResult<void> Store::remove_file(std::string_view source_id, std::string_view relative_path,
                                  PinnedVersion pinned_version) {
  if (deferred_counts_) return remove_file_chunks(connection_, source_id, relative_path, pinned_version, &*deferred_counts_);
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  VEL_TRY(remove_file_chunks(connection_, source_id, relative_path, pinned_version));
  return tx.commit();
}

DbResult<void> Store::remove_file_chunks(Connection& c, std::string_view source_id, std::string_view relative_path,
                                         PinnedVersion pinned_version, std::vector<std::string>* deferred) {
  // Without live chunks there is nothing to remove, so the version and counts stay put, and
  // repeating the call does not make the source look changed.
  VEL_ASSIGN_OR_RETURN(bool has_live, query_bool(c, sql::kFileHasLiveChunks, source_id, relative_path));
  if (has_live) {
    VEL_ASSIGN_OR_RETURN(std::int64_t version, bump_version(c, source_id));
    VEL_TRY(execute(c, sql::kSoftRemoveFile, source_id, relative_path, version));
    VEL_TRY(purge_removed_chunks(c, source_id, pinned_version));
    VEL_TRY(counts_changed(c, source_id, deferred));
  }
  // Runs for files without live chunks too, so a masked file's entry goes in either case.
  VEL_TRY(execute(c, sql::kDeleteMaskedFile, source_id, relative_path));
  return {};
}

DbResult<void> Store::purge_all_removed_chunks() {
  // The bump has to come first: it picks its sources by their removed rows, which the next
  // statement deletes. Unlike purge_removed_chunks, this takes no account of pinned versions.
  VEL_TRY(execute(connection_, sql::kBumpSourcesWithRemoved));
  VEL_TRY(execute(connection_, sql::kDeleteAllRemoved));
  return {};
}

DbResult<std::vector<std::string>> Store::live_paths(std::string_view source_id) {
  return detail::query_texts(connection_, sql::kLivePaths, source_id);
}

// Since every change of a chunk set moves the counter, a caller can compare two of these maps and
// see which sources changed in between.
DbResult<SourceVersions> Store::source_versions() {
  VEL_ASSIGN_OR_RETURN(Statement statement, connection_.prepare(sql::kSourceVersions));
  SourceVersions out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(std::string id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(std::int64_t version, statement.int64(1));
    out.emplace(std::move(id), version);
  }
  return out;
}

}  // namespace velmorrith::store
