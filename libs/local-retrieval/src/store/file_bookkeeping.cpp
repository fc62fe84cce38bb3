// Per-file facts of a granted folder: content hashes, file issues and masked files.

#include <algorithm>
#include <string>

#include "store/internal.hpp"
#include "store/sql.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::store {

using detail::execute;
using detail::prepare_bound;

namespace {

// Caps a requested page size without an error, so a caller that asks for more gets a shorter page.
// A limit of 0 stays 0.
std::uint32_t clamp_page_limit(std::uint32_t limit) { return std::min(limit, kFolderViewPageMax); }

// Shared by the join in set_masked_kinds and by split_kinds. Stored rows contain it, so changing
// it would leave old rows unsplit.
constexpr std::string_view kKindSeparator = "; ";

// Undoes the join in set_masked_kinds. "a; b" has the separator at 1, so "a" is taken, 1 + 2
// characters are dropped, and "b" is added as the rest. An empty text gives one empty kind, not an
// empty list, and a kind that itself holds "; " would come back in pieces.
std::vector<std::string> split_kinds(std::string_view stored) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t at = stored.find(kKindSeparator);
    if (at == std::string_view::npos) {
      out.emplace_back(stored);
      return out;
    }
    out.emplace_back(stored.substr(0, at));
    stored.remove_prefix(at + kKindSeparator.size());
  }
}

}  // namespace

// ---------------------------------------------------------------- file hashes

DbResult<std::vector<std::pair<std::string, std::string>>> Store::file_hashes(std::string_view source_id) {
  // The statement comes from the connection's cache with the source bound; an error in any step
  // below returns at once, so a caller never gets a partial list.
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kFileHashes, source_id));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(std::string path, statement.text(0));
    VEL_ASSIGN_OR_RETURN(std::string hash, statement.text(1));
    out.emplace_back(std::move(path), std::move(hash));
  }
  return out;
}

DbResult<void> Store::put_file_hash(std::string_view source_id, std::string_view relative_path,
                                    std::string_view content_hash) {
  // A folder can be revoked while its files are being indexed. Checking first keeps a late write
  // from putting rows back for a source that is gone; the caller gets the error instead.
  VEL_TRY(require_live_source(source_id));
  VEL_TRY(execute(connection_, sql::kPutFileHash, source_id, relative_path, content_hash));
  return {};
}

DbResult<void> Store::delete_file_hash(std::string_view source_id, std::string_view relative_path) {
  // Unlike the put, a delete needs no live source, since it cannot bring anything back. The
  // changed-row count is dropped, so a path without a row is a success too.
  VEL_TRY(execute(connection_, sql::kDeleteFileHash, source_id, relative_path));
  return {};
}

// ---------------------------------------------------------------- file issues

DbResult<std::vector<FileIssue>> Store::file_issues(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kFileIssues, source_id));
  std::vector<FileIssue> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    FileIssue issue;
    VEL_ASSIGN_OR_RETURN(issue.relative_path, statement.text(0));
    VEL_ASSIGN_OR_RETURN(issue.kind, statement.text(1));
    VEL_ASSIGN_OR_RETURN(issue.reason, statement.text(2));
    // The category is the one column here that may be NULL; the other three must hold text or the
    // whole read fails.
    VEL_ASSIGN_OR_RETURN(issue.category, statement.optional_text(3));
    out.push_back(std::move(issue));
  }
  return out;
}

DbResult<void> Store::record_file_issue(std::string_view source_id, const FileIssue& issue) {
  // Also runs inside the transaction of commit_ocr_finish, so it opens none of its own.
  VEL_TRY(require_live_source(source_id));
  VEL_TRY(execute(connection_, sql::kRecordFileIssue, source_id, issue.relative_path, issue.kind, issue.reason,
                    issue.category));
  return {};
}

DbResult<void> Store::clear_file_issue(std::string_view source_id, std::string_view relative_path) {
  VEL_TRY(execute(connection_, sql::kClearFileIssue, source_id, relative_path));
  return {};
}

// Clears the issues of files that the latest walk did not meet. With issues on a, b and c and a
// walk that saw only b, it clears a and c and returns 2. An empty walked set clears every issue of
// the source.
DbResult<std::uint64_t> Store::drop_vanished_file_issues(std::string_view source_id, const WalkedSet& walked) {
  // The full list is read before the first delete, so rows are not removed under a running query.
  VEL_ASSIGN_OR_RETURN(std::vector<FileIssue> issues, file_issues(source_id));
  std::uint64_t dropped = 0;
  for (const FileIssue& issue : issues) {
    if (walked.contains(issue.relative_path)) continue;
    VEL_TRY(execute(connection_, sql::kClearFileIssue, source_id, issue.relative_path));
    ++dropped;
  }
  return dropped;
}

DbResult<std::vector<IssueGroupCount>> Store::file_issue_group_counts(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(Statement statement, prepare_bound(connection_, sql::kIssueGroupCounts, source_id));
  std::vector<IssueGroupCount> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    IssueGroupCount group;
    VEL_ASSIGN_OR_RETURN(group.group, statement.text(0));
    VEL_ASSIGN_OR_RETURN(group.count, statement.uint64(1));
    out.push_back(std::move(group));
  }
  return out;
}

DbResult<std::vector<std::string>> Store::file_issues_in_group(std::string_view source_id, std::string_view group,
                                                               std::optional<std::string_view> after,
                                                               std::uint32_t limit) {
  // The optional path in after is bound as given, so a first page passes none and a later one
  // passes the last path it received.
  return detail::query_texts(connection_, sql::kIssuesInGroup, source_id, group, after, clamp_page_limit(limit));
}

// ---------------------------------------------------------------- masked files

DbResult<std::uint64_t> Store::masked_file_count(std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(std::int64_t count, detail::query_int64(connection_, sql::kMaskedFileCount, source_id));
  // The engine counts in signed 64-bit integers; a row count is not negative, so the cast keeps
  // its value.
  return static_cast<std::uint64_t>(count);
}

DbResult<std::vector<MaskedFile>> Store::masked_files_page(std::string_view source_id,
                                                           std::optional<std::string_view> after,
                                                           std::uint32_t limit) {
  VEL_ASSIGN_OR_RETURN(Statement statement,
               prepare_bound(connection_, sql::kMaskedFilesPage, source_id, after, clamp_page_limit(limit)));
  std::vector<MaskedFile> out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) break;
    MaskedFile file;
    VEL_ASSIGN_OR_RETURN(file.relative_path, statement.text(0));
    VEL_ASSIGN_OR_RETURN(std::string kinds, statement.text(1));
    // The column holds all kinds of a file as one joined text, so one row becomes one entry with a
    // list.
    file.kinds = split_kinds(kinds);
    out.push_back(std::move(file));
  }
  return out;
}

// Replaces what is stored about a file's masked kinds. An empty list means nothing is masked any
// more and removes the row, which works for a revoked source as well; a non-empty list needs a
// live source.
DbResult<void> Store::set_masked_kinds(std::string_view source_id, std::string_view relative_path,
                                       std::span<const std::string> kinds) {
  if (kinds.empty()) {
    VEL_TRY(execute(connection_, sql::kDeleteMaskedFile, source_id, relative_path));
    return {};
  }
  VEL_TRY(require_live_source(source_id));
  std::string joined;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The separator goes before every kind but the first: {"a", "b"} is stored as "a; b", with
    // nothing trailing that split_kinds would read as an extra empty kind.
    if (i != 0) joined.append(kKindSeparator);
    joined.append(kinds[i]);
  }
  VEL_TRY(execute(connection_, sql::kSetMaskedKinds, source_id, relative_path, joined));
  return {};
}

}  // namespace velmorrith::store
