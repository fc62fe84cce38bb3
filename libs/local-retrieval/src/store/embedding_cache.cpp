// The embedding cache: content-keyed vectors with a logical use stamp and a row cap.

#include <algorithm>
#include <string>

#include "store/id_lists.hpp"
#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::query_int64;

using detail::placeholders;

DbResult<EmbeddingMap> Store::cached_embeddings(std::string_view model, std::span<const std::string> content_hashes) {
  EmbeddingMap found;
  for (std::size_t begin = 0; begin < content_hashes.size(); begin += kMaxListParameters) {
    std::span<const std::string> batch =
        content_hashes.subspan(begin, std::min(kMaxListParameters, content_hashes.size() - begin));
    const std::string list = placeholders(batch.size());

    {
      std::string lookup = std::string(sql::kCacheLookupHead) + list + ")";
      VEL_ASSIGN_OR_RETURN(Statement statement, connection_.prepare(lookup));
      VEL_TRY(statement.check_parameter_count(static_cast<int>(batch.size()) + 1));
      VEL_TRY(statement.bind(1, model));
      for (std::size_t i = 0; i < batch.size(); ++i) VEL_TRY(statement.bind(static_cast<int>(i) + 2, batch[i]));
      for (;;) {
        VEL_ASSIGN_OR_RETURN(bool row, statement.step());
        if (!row) break;
        VEL_ASSIGN_OR_RETURN(std::string hash, statement.text(0));
        VEL_ASSIGN_OR_RETURN(Bytes blob, statement.blob(1));
        // A damaged vector is no hit: the text is embedded again (a later write keeps the
        // stored row, so such a row stays a miss until the trim takes it).
        if (embedding_blob_is_finite(blob)) found.insert_or_assign(std::move(hash), decode_embedding_blob(blob));
      }
    }

    VEL_ASSIGN_OR_RETURN(std::int64_t stamp, query_int64(connection_, sql::kCacheNextStamp));
    std::string update = std::string(sql::kCacheStampHead) + list + ")";
    VEL_ASSIGN_OR_RETURN(Statement statement, connection_.prepare(update));
    VEL_TRY(statement.check_parameter_count(static_cast<int>(batch.size()) + 2));
    VEL_TRY(statement.bind(1, model));
    VEL_TRY(statement.bind(2, stamp));
    for (std::size_t i = 0; i < batch.size(); ++i) VEL_TRY(statement.bind(static_cast<int>(i) + 3, batch[i]));
    VEL_TRY(statement.run());
  }
  return found;
}

DbResult<void> Store::cache_embeddings(std::string_view source_id, std::string_view model,
                                       std::span<const CachedEmbedding> rows) {
  if (rows.empty()) return {};
  VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
  // A revoke or a wipe that landed while the caller embedded emptied this table on purpose.
  VEL_TRY(require_live_source(source_id));
  VEL_TRY(put_cached_embeddings(connection_, model, rows));
  return tx.commit();
}

DbResult<void> Store::put_cached_embeddings(Connection& connection, std::string_view model,
                                            std::span<const CachedEmbedding> rows) {
  if (rows.empty()) return {};
  VEL_ASSIGN_OR_RETURN(std::int64_t stamp, query_int64(connection, sql::kCacheNextStamp));
  {
    VEL_ASSIGN_OR_RETURN(Statement upsert, connection.prepare(sql::kCacheUpsert));
    for (const CachedEmbedding& row : rows) {
      // A vector with a NaN or an infinity would be refused at every lookup: it is not kept.
      if (!all_finite(row.vector)) continue;
      Bytes blob = encode_embedding(row.vector);
      VEL_TRY(upsert.bind_all(model, row.content_hash, blob, stamp));
      VEL_TRY(upsert.run());
      upsert.reset();
    }
  }
  VEL_TRY(execute(connection, sql::kCacheTrim, kEmbeddingCacheMaxRows));
  return {};
}

}  // namespace velmorrith::store
