#pragma once
// The work behind the folder-grant commands: previewing and granting a picked folder, the folder
// list and its groups, the local search the front end asks for, and emptying the retrieval store.
// Each body takes the locks it needs one after another (the watcher registry before the store
// where both are held) and answers its record or the error text the front end shows.
//
// Thread safety: every function may be called from any thread; a grant's first pass runs on
// the caller's thread and may take minutes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "retrieval/folder_picks.hpp"
#include "retrieval/folder_watchers.hpp"
#include "retrieval/local_search.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/platform/shell.hpp"
#include "wire/wire_folders.hpp"

namespace velmorrith::desktop::retrieval {

// Paths listed per group, and failed paths listed per grant.
inline constexpr std::size_t kGroupPathsShown = 20;

// The issue of a folder that vanished during its grant's first pass, on the root's path "".
inline constexpr std::string_view kFolderMissingGroup = "folder_missing";
inline constexpr std::string_view kFolderMissingReason = "the folder was deleted or moved while it was being indexed";

// The user text of a walk's skip reason ("matches a .gitignore/.ignore rule", ...).
[[nodiscard]] std::string_view skip_reason_text(folder_index::SkipReason reason);
// The user text of an issue group key, compared byte for byte; "could not be indexed" for
// "other", "failed" and any unknown key. Besides the six categories of extraction and the
// language gate, the walk's groups (its reasons' wire names and "not_regular_file"), "not_text"
// and "folder_missing" have texts of their own.
[[nodiscard]] std::string_view file_issue_text(std::string_view key);
// Whether the key is one of the stored categories with a text of their own.
[[nodiscard]] bool is_known_issue_group(std::string_view key);

// The dry run's groups and counts of a walk's skipped entries (paths relative to `root`).
[[nodiscard]] wire::DryRunEstimate dry_run_estimate(const std::filesystem::path& root,
                                                    const folder_index::WalkResult& walk);
// The grant's groups of the pass's skipped files, by category key, in key order.
[[nodiscard]] std::vector<wire::SkippedGroup> grant_file_results(
    std::span<const std::tuple<std::string, std::string, std::string>> skipped);
// The 20 byte-smallest relative paths of the pass's failed files.
[[nodiscard]] std::vector<std::string> failed_file_paths(std::span<const std::pair<std::string, std::string>> failed);

struct MaskedSummary {
  std::vector<store::MaskedFile> first;
  std::uint64_t count = 0;
};
// The first 20 masked files and their count; the caller holds the store lock.
[[nodiscard]] std::expected<MaskedSummary, std::string> masked_files_summary(store::Store& locked,
                                                                             std::string_view source_id);

// The source id of a canonical root: SHA-256 of its text (invalid UTF-8 as U+FFFD), lowercase hex.
[[nodiscard]] std::string folder_source_id(const std::filesystem::path& canonical_root);

// A walk stopped by `stop` (the program ending) estimates nothing: kShuttingDown.
[[nodiscard]] std::expected<wire::DryRunEstimate, std::string> folder_grant_dry_run_body(
    FolderPicks& picks, std::string_view root_path, std::stop_token stop = {});

// Grants the folder: records it, watches it, runs its first pass with the folder indexing
// events, stores the pipeline version and starts its watcher thread. Without the embedder on
// this computer now the grant never waits for its download: the folder is recorded and kept
// waiting for the model (grants_waiting.hpp), and the reply says so ("waiting" of the whole
// folder, "held_for" "model_download").
[[nodiscard]] std::expected<wire::FolderGrant, std::string> folder_grant_create_body(
    std::shared_ptr<platform::shell::App> app, RetrievalState& state, FolderPicks& picks, std::string_view root_path,
    std::string_view display_path);
// The same from the picked folder's canonical root on (the grant of a folder that waited for
// the embedder runs it again when the model comes).
[[nodiscard]] std::expected<wire::FolderGrant, std::string> grant_folder(std::shared_ptr<platform::shell::App> app,
                                                                         RetrievalState& state,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view display_path);

// A folder whose first indexing has not ended is listed with no "last_indexed_at" and with the
// whole folder waiting, "held_for" naming what it waits for: a live session first (with what
// follows it as "after_session"), else the embedder's download ("model_download"), its turn
// among grants ("turn") or, resumed at this start, the launch catch-up ("catch_up"); else the
// low battery, or null.
[[nodiscard]] std::expected<std::vector<wire::FolderGrant>, std::string> folder_grant_list_body(
    RetrievalState& state, const LowBatteryCheck& low_battery = system_low_battery());

// Marks a folder as being granted for the mark's life, so that the launch catch-up leaves it to
// the grant; several grants of one folder at once keep it marked until the last one ends (a
// poisoned lock: no mark).
class GrantingMark {
 public:
  GrantingMark(WatcherRegistry& registry, std::string id);
  ~GrantingMark();
  GrantingMark(const GrantingMark&) = delete;
  GrantingMark& operator=(const GrantingMark&) = delete;

 private:
  WatcherRegistry& registry_;
  std::string id_;
  bool marked_ = false;
};

// Stops every watcher, drops the pins and the dense index and empties the store but for `keep`.
[[nodiscard]] std::expected<void, std::string> wipe_retrieval_store(RetrievalState& state,
                                                                   std::span<const std::string> keep);

}  // namespace velmorrith::desktop::retrieval
