// Sources, the current account and cloud-read consent; revoke and wipe.

#include <string>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;
using detail::query_optional_bool;
using detail::query_optional_text;

namespace {

// Fields are read by index, so both queries that come through here must return the same seven
// columns in this order. The consent is null when it belongs to another account than the current
// one.
DbResult<std::vector<SourceSummary>> read_summaries(Connection& connection, std::string_view sql_text) {
  VEL_ASSIGN_OR_RETURN(Statement statement, connection.prepare(sql_text));
  std::vector<SourceSummary> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    SourceSummary s;
    VEL_ASSIGN_OR_RETURN(s.id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(s.display_path, statement.text(1));
    VEL_ASSIGN_OR_RETURN(s.file_count, statement.int64(2));
    VEL_ASSIGN_OR_RETURN(s.chunk_count, statement.int64(3));
    VEL_ASSIGN_OR_RETURN(s.cloud_read_consent_id, statement.optional_text(4));
    VEL_ASSIGN_OR_RETURN(s.last_scan_at, statement.optional_text(5));
    VEL_ASSIGN_OR_RETURN(const std::int64_t done, statement.int64(6));
    s.first_pass_done = done != 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

DbResult<bool> Store::is_revoked(std::string_view source_id) {
  return query_optional_bool(connection_, sql::kIsRevoked, source_id);
}

DbResult<bool> Store::is_live_source(std::string_view source_id) {
  return query_optional_bool(connection_, sql::kIsLiveSource, source_id);
}

DbResult<void> Store::require_live_source(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(bool live, is_live_source(source_id));
  if (!live) return std::unexpected(DbError::source_not_live(std::string(source_id)));
  return {};
}

// Answers for a revoked source too, since the query does not look at revoked_at.
DbResult<std::optional<std::string>> Store::sync_mode(std::string_view source_id) {
  return query_optional_text(connection_, sql::kSyncMode, source_id);
}

DbResult<std::optional<std::string>> Store::kept_root_path(std::string_view source_id) {
  return query_optional_text(connection_, sql::kKeptRootPath, source_id);
}

DbResult<std::vector<KeptFolder>> Store::kept_folders() {
  VEL_ASSIGN_OR_RETURN(Statement statement, connection_.prepare(sql::kKeptFolders));
  std::vector<KeptFolder> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    KeptFolder folder;
    VEL_ASSIGN_OR_RETURN(folder.id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(folder.root_path, statement.text(1));
    VEL_ASSIGN_OR_RETURN(folder.pipeline_version, statement.optional_text(2));
    out.push_back(std::move(folder));
  }
  return out;
}

// For an id that exists only the display path changes: the stored sync mode stays, and so does a
// revoke, which unrevoke_source has to lift.
DbResult<void> Store::upsert_source(std::string_view id, std::string_view display_path, std::string_view sync_mode) {
  VEL_TRY(execute(connection_, sql::kUpsertSource, id, display_path, sync_mode));
  return {};
}

// Lifts the mark alone. The chunks, consent, root path and pipeline version that revoke_source
// removed do not come back.
DbResult<void> Store::unrevoke_source(std::string_view source_id) {
  VEL_TRY(execute(connection_, sql::kUnrevokeSource, source_id));
  return {};
}

// The count of changed rows is dropped, so an unknown, revoked or fully synced source is a silent
// success.
DbResult<void> Store::set_root_path(std::string_view source_id, std::string_view root_path) {
  VEL_TRY(execute(connection_, sql::kSetRootPath, source_id, root_path));
  return {};
}

DbResult<void> Store::set_pipeline_version(std::string_view source_id, std::string_view version) {
  VEL_TRY(execute(connection_, sql::kSetPipelineVersion, source_id, version));
  return {};
}

// Without a version the folder counts as not having finished its first pass (first_pass_done in
// the summaries).
DbResult<void> Store::clear_pipeline_version(std::string_view source_id) {
  VEL_TRY(execute(connection_, sql::kClearPipelineVersion, source_id));
  return {};
}

DbResult<void> Store::revoke_source(std::string_view source_id) {
  // Has to be on before the first delete: SQLite then overwrites deleted content with zeros
  // instead of leaving it in free pages.
  VEL_TRY(detail::secure_delete_on(connection_));
  {
    VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
    for (std::string_view statement : sql::kRevokeDeletes) VEL_TRY(execute(connection_, statement, source_id));
    // The cache is keyed by model and content hash, not by source, so the entries of this source
    // cannot be told apart and all of them go.
    VEL_TRY(execute(connection_, sql::kDeleteEmbeddingCache));
    VEL_TRY(execute(connection_, sql::kMarkRevoked, source_id));
    VEL_TRY(tx.commit());
  }
  // After the commit: a failure here is returned, but the revoke stands.
  VEL_TRY(connection_.execute_batch(sql::kOptimizeChunksFts));
  // A full-text delete leaves the old terms in their index segments until a merge; optimize merges
  // the segments and so drops them.
  VEL_TRY(connection_.execute_batch(sql::kOptimizeCodeTermsFts));
  return {};
}

// Returns false without touching anything for an unknown id or a synced base. A folder already
// revoked still has its mode, so it is revoked once more and the result is true.
DbResult<bool> Store::revoke_local_folder(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> mode, sync_mode(source_id));
  if (!mode || *mode == "full") return false;
  VEL_TRY(revoke_source(source_id));
  return true;
}

// Empties the tables but keeps the schema. Tables named in keep are not cleared by a statement of
// their own.
DbResult<void> Store::wipe_all(std::span<const std::string> keep) {
  VEL_TRY(detail::secure_delete_on(connection_));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> tables, detail::query_texts(connection_, sql::kWipeListTables));
  {
    VEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(connection_));
    VEL_TRY(connection_.execute_batch(sql::kDeferForeignKeys));
    for (const std::string& name : tables) {
      bool kept = false;
      for (const std::string& k : keep) kept = kept || k == name;
      if (kept) continue;
      // The name comes from sqlite_master; it is still quoted as an identifier, never spliced raw.
      std::string quoted = "\"";
      // A quote inside the name is doubled: a"b becomes "a""b".
      for (char ch : name) {
        if (ch == '"') quoted.push_back('"');
        quoted.push_back(ch);
      }
      quoted.push_back('"');
      VEL_TRY(connection_.execute_batch("DELETE FROM " + quoted));
    }
    VEL_TRY(connection_.execute_batch(sql::kDeleteAllChunksFts));
    VEL_TRY(connection_.execute_batch(sql::kDeleteAllCodeTermsFts));
    VEL_TRY(tx.commit());
  }
  // VACUUM cannot run inside a transaction, hence after the commit. It rebuilds the file without
  // the freed pages.
  return connection_.execute_batch(sql::kVacuum);
}

// The delete comes first because the table has no key: this order is what keeps it at one row at
// most. A null user signs out and leaves the stored consents with their owners.
DbResult<void> Store::set_account(std::optional<std::string_view> user_id) {
  VEL_TRY(execute(connection_, sql::kClearAccount));
  if (!user_id) return {};
  VEL_TRY(execute(connection_, sql::kInsertAccount, *user_id));
  VEL_TRY(execute(connection_, sql::kAdoptConsents, *user_id));
  return {};
}

// False means that no row qualified: the source is unknown, revoked or a synced base, or a consent
// was given while no account is set. A null consent withdraws it and turns cloud reading off as
// well.
DbResult<bool> Store::set_cloud_read_consent(std::string_view source_id, std::optional<std::string_view> consent_id) {
  VEL_ASSIGN_OR_RETURN(std::int64_t changed, execute(connection_, sql::kSetConsent, source_id, consent_id));
  return changed > 0;
}

// Turning it off works for any live local folder; turning it on also needs a consent owned by the
// current account.
DbResult<bool> Store::set_cloud_reading(std::string_view source_id, bool on) {
  VEL_ASSIGN_OR_RETURN(std::int64_t changed, execute(connection_, sql::kSetCloudReading, source_id, on));
  return changed > 0;
}

// Checks the owner again at the time of the question, because the switch stays stored when the
// account changes.
DbResult<bool> Store::cloud_reading_allowed(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kCloudReadingRow, source_id));
  VEL_ASSIGN_OR_RETURN(bool row, statement.step());
  if (!row) return false;
  VEL_ASSIGN_OR_RETURN(std::int64_t reading, statement.int64(0));
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> consent, statement.optional_text(1));
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> owner, statement.optional_text(2));
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> current, statement.optional_text(3));
  // The has_value tests come before the comparison because dereferencing an empty optional is
  // undefined. With nobody signed in, current is empty and the answer is false.
  return reading != 0 && consent.has_value() && owner.has_value() && current.has_value() && *owner == *current;
}

DbResult<ConsentMap> Store::cloud_read_consents() {
  VEL_ASSIGN_OR_RETURN(Statement statement, connection_.cached(sql::kConsentMap));
  ConsentMap out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(std::string id, statement.text(0));
    VEL_ASSIGN_OR_RETURN(std::string consent, statement.text(1));
    out.insert_or_assign(std::move(id), std::move(consent));
  }
  return out;
}

DbResult<std::vector<SourceSummary>> Store::local_source_summaries() {
  return read_summaries(connection_, sql::kLocalSourceSummaries);
}

DbResult<std::vector<SourceSummary>> Store::source_summaries() {
  return read_summaries(connection_, sql::kSourceSummaries);
}

}  // namespace velmorrith::store
