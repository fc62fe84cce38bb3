// The final writes of a finished text-recognition reading: every check and write in one
// transaction, so that a failure leaves no chunks without the row state that explains them.

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;

DbResult<std::uint64_t> Store::requeue_other_engines(std::string_view engine_tag) {
  VEL_ASSIGN_OR_RETURN(std::int64_t changed, execute(connection_, sql::kRequeueOtherEngines, engine_tag));
  return static_cast<std::uint64_t>(changed);
}

DbResult<void> Store::delete_ocr_row(const OcrFileKey& key) {
  VEL_TRY(execute(connection_, sql::kOcrDeleteAtHash, key.source_id, key.relative_path, key.content_hash));
  return {};
}

DbResult<bool> Store::commit_ocr_finish(const OcrFinishWrite& write) {
  const OcrFileKey& key = write.key;
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  // A revoke, a re-queue at new content or a withdrawn consent that landed while the caller
  // embedded makes the whole reading stale.
  VEL_ASSIGN_OR_RETURN(bool live, is_live_source(key.source_id));
  if (!live) return false;
  VEL_ASSIGN_OR_RETURN(bool exists, ocr_file_exists(key));
  if (!exists) return false;
  if (write.require_cloud_consent) {
    VEL_ASSIGN_OR_RETURN(bool allowed, cloud_reading_allowed(key.source_id));
    if (!allowed) return false;
  }

  VEL_TRY(put_cached_embeddings(connection_, kEmbeddingCacheModel, write.new_embeddings));
  if (write.chunks) {
    VEL_TRY(write_file_chunks(connection_, key.source_id, key.relative_path, *write.chunks, write.pinned_version));
    VEL_TRY(set_masked_kinds(key.source_id, key.relative_path, write.masked_kinds));
    VEL_TRY(clear_file_issue(key.source_id, key.relative_path));
  } else {
    VEL_TRY(remove_file_chunks(connection_, key.source_id, key.relative_path, write.pinned_version));
    VEL_TRY(record_file_issue(key.source_id, write.issue));
  }

  bool changed = false;
  if (const auto* local = std::get_if<OcrFinishWrite::LocalRead>(&write.row)) {
    VEL_ASSIGN_OR_RETURN(changed, finish_ocr(key, *local));
  } else {
    const auto& cloud = std::get<OcrFinishWrite::CloudRead>(write.row);
    VEL_ASSIGN_OR_RETURN(changed, set_cloud_pages(key, cloud.cloud_pages, cloud.hard_pages));
  }
  if (!changed) return false;  // cannot happen after the check above; never commit half a finish
  VEL_TRY(tx.commit());
  return true;
}

}  // namespace velmorrith::store
