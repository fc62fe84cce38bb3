// Text-recognition rows: the queue of files waiting for a local reading, their findings and
// the pages a cloud model read. Rows are addressed by file key, so a reading of old content is
// never stored over a file that was queued again at a new hash.

#include <algorithm>

#include "store/internal.hpp"
#include "store/ocr_formats.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;

// Puts a file in line for a local reading and tells whether it did. The stored content hash
// decides: the same hash returns false and leaves the row with its findings alone, so unchanged
// files are not read again.
DbResult<bool> Store::queue_ocr(std::string_view source_id, std::string_view relative_path,
                                std::string_view content_hash) {
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> stored,
               detail::query_optional_text(connection_, sql::kOcrStoredHash, source_id, relative_path));
  if (stored && *stored == content_hash) return false;
  // New content drops the old row first, and the findings of the old content go with it. A key
  // that still carries the old hash then matches no row, so a reading in progress cannot land on
  // the new one.
  VEL_TRY(execute(connection_, sql::kOcrDeleteFile, source_id, relative_path));
  VEL_TRY(execute(connection_, sql::kOcrInsertWaiting, source_id, relative_path, content_hash));
  return true;
}

DbResult<std::optional<OcrFileKey>> Store::next_waiting_ocr() {
  VEL_ASSIGN_OR_RETURN(Statement statement, connection_.prepare(sql::kNextWaitingOcr));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  // No row means the queue is empty, which is a normal result and not an error.
  if (!row) return std::optional<OcrFileKey>{};
  OcrFileKey key;
  VEL_ASSIGN_OR_RETURN(key.source_id, statement.text(0));
  VEL_ASSIGN_OR_RETURN(key.relative_path, statement.text(1));
  VEL_ASSIGN_OR_RETURN(key.content_hash, statement.text(2));
  return std::optional<OcrFileKey>(std::move(key));
}

DbResult<bool> Store::any_ocr_read() { return detail::query_bool(connection_, sql::kAnyOcrRead); }

// Returns the whole key, not just the hash, so that the caller can hand it straight to the methods
// that address a row by key.
DbResult<std::optional<OcrFileKey>> Store::ocr_content_hash(std::string_view source_id,
                                                            std::string_view relative_path) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kOcrStoredHash, source_id, relative_path));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<OcrFileKey>{};
  VEL_ASSIGN_OR_RETURN(std::string hash, statement.text(0));
  return std::optional<OcrFileKey>(OcrFileKey{std::string(source_id), std::string(relative_path), std::move(hash)});
}

// The hash is part of the match: once a file is queued again at new content, its old key gives
// false although the path still has a row.
DbResult<bool> Store::ocr_file_exists(const OcrFileKey& key) {
  return detail::query_bool(connection_, sql::kOcrFileExists, key.source_id, key.relative_path, key.content_hash);
}

// Stores a local reading on the row that matches the key. False means no row matched, because the
// file was deleted or queued again meanwhile; commit_ocr_finish then gives up its whole
// transaction.
DbResult<bool> Store::finish_ocr(const OcrFileKey& key, const OcrLocalRead& read) {
  // Encoding keeps only the page reasons the format knows, so hard pages with other reasons are
  // not stored.
  std::string hard = ocr_format::encode_hard_pages(read.hard_pages);
  std::string texts = ocr_format::encode_page_texts(read.page_texts);
  VEL_ASSIGN_OR_RETURN(std::int64_t changed,
               execute(connection_, sql::kFinishOcr, key.source_id, key.relative_path, key.content_hash, read.engine,
                       hard, read.low_confidence_pages, read.skipped_pages, texts));
  return changed > 0;
}

// The key's hash is bound here too, so an outdated key changes nothing and gives false.
DbResult<bool> Store::requeue_ocr(const OcrFileKey& key) {
  VEL_ASSIGN_OR_RETURN(std::int64_t changed,
               execute(connection_, sql::kRequeueOcr, key.source_id, key.relative_path, key.content_hash));
  return changed > 0;
}

// Removes the file's row whatever its content hash is, while delete_ocr_row binds the hash as well
// and spares a row queued at newer content.
DbResult<void> Store::delete_ocr_file(std::string_view source_id, std::string_view relative_path) {
  VEL_TRY(execute(connection_, sql::kOcrDeleteFile, source_id, relative_path));
  return {};
}

// Deletes the rows of files that the walk did not meet and returns how many paths that was. An
// empty walked set therefore deletes all rows of the source.
DbResult<std::uint64_t> Store::prune_ocr_files(std::string_view source_id, const WalkedSet& walked) {
  // Paths are collected before the deletes start, so the query is finished when its rows begin to
  // go.
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> paths, detail::query_texts(connection_, sql::kOcrPathsOfSource, source_id));
  std::uint64_t deleted = 0;
  for (const std::string& path : paths) {
    if (walked.contains(path)) continue;
    VEL_TRY(execute(connection_, sql::kOcrDeleteFile, source_id, path));
    ++deleted;
  }
  return deleted;
}

// No result means that no row matches the key. A row whose texts are NULL or cannot be decoded
// still gives a reading, with page_texts empty or cloud_pages unset.
DbResult<std::optional<OcrReading>> Store::ocr_result(const OcrFileKey& key) {
  VEL_ASSIGN_OR_RETURN(Statement statement,
               prepare_bound(connection_, sql::kOcrResult, key.source_id, key.relative_path, key.content_hash));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<OcrReading>{};
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> page_texts, statement.optional_text(0));
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> cloud_pages, statement.optional_text(1));
  VEL_ASSIGN_OR_RETURN(std::string hard_pages, statement.text(2));
  OcrReading reading;
  reading.page_texts = ocr_format::decode_page_texts(page_texts);
  reading.cloud_pages = ocr_format::decode_cloud_pages(cloud_pages);
  reading.hard_pages = ocr_format::decode_hard_pages(hard_pages);
  return std::optional<OcrReading>(std::move(reading));
}

DbResult<std::optional<CloudPages>> Store::ocr_cloud_pages(const OcrFileKey& key) {
  VEL_ASSIGN_OR_RETURN(Statement statement,
               prepare_bound(connection_, sql::kOcrCloudPages, key.source_id, key.relative_path, key.content_hash));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return std::optional<CloudPages>{};
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> stored, statement.optional_text(0));
  // None has several causes here: no matching row, a NULL column, or a stored text that does not
  // decode to at least one page.
  return ocr_format::decode_cloud_pages(stored);
}

// Writes the cloud pages and the hard pages in one statement, so the two columns cannot disagree.
// The caller must pass the full new list of hard pages, since it is bound in place of the old one.
DbResult<bool> Store::set_cloud_pages(const OcrFileKey& key, const CloudPages& cloud_pages,
                                      std::span<const HardPage> hard_pages) {
  std::string cloud = ocr_format::encode_cloud_pages(cloud_pages);
  std::string hard = ocr_format::encode_hard_pages(hard_pages);
  VEL_ASSIGN_OR_RETURN(std::int64_t changed, execute(connection_, sql::kSetCloudPages, key.source_id, key.relative_path,
                                             key.content_hash, cloud, hard));
  return changed > 0;
}

DbResult<std::uint64_t> Store::cloud_read_pages(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kCloudReadPages, source_id));
  std::uint64_t total = 0;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(std::optional<std::string> stored, statement.optional_text(0));
    // Pages are counted by decoding each row, so a NULL or unreadable text adds nothing: rows with
    // 3 pages, NULL and 2 pages give 5.
    if (auto pages = ocr_format::decode_cloud_pages(stored)) total += pages->pages.size();
  }
  return total;
}

DbResult<std::vector<HardFile>> Store::hard_files_page(std::string_view source_id,
                                                       std::optional<std::string_view> after, std::uint32_t limit) {
  // The same cap as the other folder views; a larger limit is cut without an error.
  std::uint32_t capped = std::min(limit, kFolderViewPageMax);
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kHardFilesPage, source_id, after, capped));
  std::vector<HardFile> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    HardFile file;
    VEL_ASSIGN_OR_RETURN(file.relative_path, statement.text(0));
    VEL_ASSIGN_OR_RETURN(std::string hard, statement.text(1));
    file.pages = ocr_format::decode_hard_pages(hard);
    out.push_back(std::move(file));
  }
  return out;
}

DbResult<OcrCounts> Store::ocr_counts(std::string_view source_id) {
  OcrCounts counts;
  VEL_ASSIGN_OR_RETURN(std::int64_t waiting, detail::query_int64(connection_, sql::kOcrWaitingCount, source_id));
  counts.waiting = static_cast<std::uint64_t>(waiting);
  // This is only a sample of at most 20 files for display. The total comes from its own query
  // below, so with 35 hard files the list has 20 entries and the count says 35.
  VEL_ASSIGN_OR_RETURN(counts.hard_files, hard_files_page(source_id, std::nullopt, 20));
  VEL_ASSIGN_OR_RETURN(std::int64_t hard, detail::query_int64(connection_, sql::kOcrHardFileCount, source_id));
  counts.hard_file_count = static_cast<std::uint64_t>(hard);
  return counts;
}

}  // namespace velmorrith::store
