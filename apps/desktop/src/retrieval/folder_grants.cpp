#include "retrieval/folder_grants.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "models/model_prefetch.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/grants_waiting.hpp"
#include "retrieval/held_for.hpp"
#include "retrieval/retrieval.hpp"
#include "velmorrith/folder-index/snapshot.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {

std::string_view tier_name(folder_index::FolderTier tier) {
  switch (tier) {
    case folder_index::FolderTier::Optimal: return "Optimal";
    case folder_index::FolderTier::Supported: return "Supported";
    case folder_index::FolderTier::Warned: return "Warned";
    case folder_index::FolderTier::Refused: return "Refused";
  }
  return "Refused";
}

// Paths in byte order, the first 20 kept; `count` is the number before the cut.
wire::SkippedGroup close_group(std::string reason, std::string description, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  wire::SkippedGroup g{std::move(reason), std::move(description), {}, paths.size()};
  if (paths.size() > kGroupPathsShown) paths.resize(kGroupPathsShown);
  g.files = std::move(paths);
  return g;
}

// A path below the root as its display text; the whole path when it is not below the root.
// Backslashes stay: on this system they are part of a name, not separators.
std::string display_relative(const fs::path& root, const fs::path& path) {
  if (auto rel = relative_to_root(root, path)) return *rel;
  return unicode::sanitize_utf8(path.native());
}

}  // namespace

std::string_view skip_reason_text(folder_index::SkipReason reason) {
  using R = folder_index::SkipReason;
  switch (reason) {
    case R::GitIgnored: return "matches a .gitignore/.ignore rule";
    case R::Denylisted: return "a denylisted directory or filename";
    case R::Binary: return "detected as binary content";
    case R::SecretFile: return "matches a secret-file naming pattern";
    case R::UserExcluded: return "excluded by a rule you set";
    case R::Unreadable: return "could not be read";
  }
  return "could not be read";
}

namespace {

struct IssueGroupText {
  std::string_view key;
  std::string_view text;
};
// The stored categories with a text of their own: what extraction and the language gate decline,
// what the walk leaves out (under the dry run's descriptions), and a folder gone from disk.
constexpr IssueGroupText kIssueGroups[] = {
    {"too_large", "too large to extract"},
    {"no_text", "no text layer (scanned or image-only)"},
    {"encrypted", "password-protected"},
    {"corrupt", "could not be parsed"},
    {"unsupported_type", "an unsupported file type"},
    {"not_english", "Can't be searched yet: documents are searched in English only for now"},
    {indexer::kNotTextGroup, "not UTF-8 text"},
    {"git_ignored", "matches a .gitignore/.ignore rule"},
    {"denylisted", "a denylisted directory or filename"},
    {"binary", "detected as binary content"},
    {"secret_pattern", "matches a secret-file naming pattern"},
    {"user_excluded", "excluded by a rule you set"},
    {folder_index::kNotRegularFileGroup, folder_index::kNotRegularFile},
    {kFolderMissingGroup, "the folder is missing (deleted or moved)"},
    {indexer::kDiskFullGroup, "indexing stopped: the disk was full"},
};

const IssueGroupText* issue_group(std::string_view key) {
  for (const auto& g : kIssueGroups) {
    if (g.key == key) return &g;
  }
  return nullptr;
}

}  // namespace

bool is_known_issue_group(std::string_view key) { return issue_group(key) != nullptr; }

std::string_view file_issue_text(std::string_view key) {
  if (const auto* g = issue_group(key)) return g->text;
  return "could not be indexed";
}

wire::DryRunEstimate dry_run_estimate(const fs::path& root, const folder_index::WalkResult& walk) {
  const auto est = folder_index::estimate(walk);
  wire::DryRunEstimate out;
  out.file_count = est.file_count;
  out.estimated_chunks = est.estimated_chunks;
  out.estimated_text_bytes = est.estimated_text_bytes;
  out.estimated_seconds = est.estimated_seconds;
  out.tier = std::string(tier_name(est.tier));
  out.skipped_count = walk.skipped.size();
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> groups;  // description, paths
  for (const auto& s : walk.skipped) {
    // A link or special file is left out on purpose, not for want of reading: its own group.
    const bool not_regular = folder_index::skip_group(s) == folder_index::kNotRegularFileGroup;
    auto& g = groups[std::string(not_regular ? folder_index::kNotRegularFileGroup : folder_index::wire_name(s.reason))];
    g.first = not_regular ? std::string(folder_index::kNotRegularFile) : std::string(skip_reason_text(s.reason));
    g.second.push_back(display_relative(root, s.path));
  }
  for (auto& [name, g] : groups) {
    out.skipped_by_reason.emplace_back(name, g.second.size());
    out.skipped_files.push_back(close_group(name, std::move(g.first), std::move(g.second)));
  }
  return out;
}

std::vector<wire::SkippedGroup> grant_file_results(std::span<const std::tuple<std::string, std::string, std::string>> skipped) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [path, reason, category] : skipped) groups[category].push_back(path);
  std::vector<wire::SkippedGroup> out;
  for (auto& [key, paths] : groups) out.push_back(close_group(key, std::string(file_issue_text(key)), std::move(paths)));
  return out;
}

std::vector<std::string> failed_file_paths(std::span<const std::pair<std::string, std::string>> failed) {
  std::vector<std::string> paths;
  paths.reserve(failed.size());
  for (const auto& f : failed) paths.push_back(f.first);
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kGroupPathsShown) paths.resize(kGroupPathsShown);
  return paths;
}

std::expected<MaskedSummary, std::string> masked_files_summary(store::Store& locked, std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(auto page,
                       locked.masked_files_page(source_id, std::nullopt, static_cast<std::uint32_t>(kGroupPathsShown)),
                       support::as_text);
  VEL_ASSIGN_OR_RETURN(auto count, locked.masked_file_count(source_id), support::as_text);
  return MaskedSummary{std::move(page), count};
}

namespace {

constexpr std::string_view kShuttingDown = platform::shell::kShuttingDownText;

// The granted folder's source row, brought back from a revoke, with its root; its cloud-read
// consent, if one was given.
std::expected<std::optional<std::string>, std::string> record_granted_source(RetrievalState& state, const std::string& id,
                                                                             std::string_view display_path,
                                                                             const std::string& root_text) {
  std::optional<std::string> consent;
  auto guard = state.store.lock();
  VEL_TRY(guard);
  store::Store& s = **guard;
  VEL_TRY(s.upsert_source(id, display_path, "local_only"), support::as_text);
  VEL_TRY(s.unrevoke_source(id), support::as_text);
  VEL_TRY(s.set_root_path(id, root_text), support::as_text);
  VEL_ASSIGN_OR_RETURN(auto consents, s.cloud_read_consents(), support::as_text);
  if (auto it = consents.find(id); it != consents.end()) consent = it->second;
  return consent;
}

// A grant while the embedder is not on this computer: the folder is recorded and waits for the
// model, whose download goes on (the embedder's look-up started it); the reply says it waits.
// A build that cannot have the model, or its files here refused, keeps nothing: no model would
// come by itself.
std::expected<wire::FolderGrant, std::string> grant_waiting_for_embedder(const std::shared_ptr<shell::App>& app,
                                                                        RetrievalState& state, const std::string& id,
                                                                        const fs::path& root, const std::string& root_text,
                                                                        std::string_view display_path,
                                                                        models::NotHereNow why) {
  const models::ModelSpec& spec = models::registry(*app)->spec_for(models::ModelRole::embedder);
  if (why.cause || !models::available_in_this_build(spec)) return std::unexpected(std::move(why.text));
  VEL_ASSIGN_OR_RETURN(auto consent, record_granted_source(state, id, display_path, root_text));
  wait_for_embedder(app, state, id, root, std::string(display_path));
  wire::FolderGrant g;
  g.source_id = id;
  g.display_path = std::string(display_path);
  g.cloud_read_grant_id = std::move(consent);
  g.waiting = wire::FolderWaiting{0, true, std::string(hold_text(HeldFor::model_download))};
  return g;
}

// After the first pass: a folder deleted or moved while it was read leaves a partial index, so
// the grant fails, and the list says the folder is missing until a pass finds it again; else the
// pipeline version is recorded.
std::expected<void, std::string> record_first_pass_end(shell::App& app, RetrievalState& state, const std::string& id,
                                                       const fs::path& root, const std::string& root_text) {
  if (std::error_code ec; !fs::is_directory(root, ec)) {
    auto guard = state.store.lock();
    VEL_TRY(guard);
    const store::FileIssue missing{"", "skipped", std::string(kFolderMissingReason), std::string(kFolderMissingGroup)};
    VEL_TRY((*guard)->record_file_issue(id, missing), support::as_text);
    return std::unexpected(fmt::format("{}: {}", kFolderMissingReason, root_text));
  }
  auto guard = state.store.lock();
  VEL_TRY(guard);
  if (auto r = (*guard)->set_pipeline_version(id, indexer::pipeline_version()); !r) {
    const store::IndexError error(r.error());
    emit_folder_index_stopped(app, id, error);
    return std::unexpected(error.to_string());  // a full disk in plain words
  }
  return {};
}

// The grant's record: the pass's counts, groups, recognition status and masked files.
std::expected<wire::FolderGrant, std::string> granted_folder_record(RetrievalState& state, const std::string& id,
                                                                    std::string_view display_path,
                                                                    const indexer::IndexReport& report,
                                                                    std::uint64_t scan_ms,
                                                                    std::optional<std::string> consent) {
  wire::FolderGrant g;
  g.source_id = id;
  g.display_path = std::string(display_path);
  g.file_count = report.files_indexed;
  g.chunk_count = report.chunks_written;
  g.failed_file_count = report.failed.size();
  g.scan_duration_ms = scan_ms;
  g.cloud_read_grant_id = std::move(consent);
  g.skipped_files = grant_file_results(report.skipped);
  g.failed_files = failed_file_paths(report.failed);
  auto guard = state.store.lock();
  VEL_TRY(guard);
  VEL_ASSIGN_OR_RETURN(auto status, folder_index_status(state, **guard, id));
  VEL_ASSIGN_OR_RETURN(auto masked, masked_files_summary(**guard, id));
  if (status.reading) g.reading = wire::FolderReading{status.reading->files, status.reading->held_for};
  g.hard_pages = std::move(status.hard_files);
  g.hard_file_count = status.hard_file_count;
  g.masked_files = std::move(masked.first);
  g.masked_file_count = masked.count;
  return g;
}

}  // namespace

GrantingMark::GrantingMark(WatcherRegistry& registry, std::string id) : registry_(registry), id_(std::move(id)) {
  if (auto grants = registry_.granting.lock()) {
    ++(**grants)[id_];
    marked_ = true;
  }
}

GrantingMark::~GrantingMark() {
  if (!marked_) return;
  // The folder stays marked while another grant of it still runs.
  if (auto grants = registry_.granting.lock()) {
    auto it = (*grants)->find(id_);
    if (it != (*grants)->end() && --it->second == 0) (*grants)->erase(it);
  }
}

std::string folder_source_id(const fs::path& canonical_root) {
  return folder_index::sha256_hex(unicode::sanitize_utf8(canonical_root.native()));
}

std::expected<wire::DryRunEstimate, std::string> folder_grant_dry_run_body(FolderPicks& picks, std::string_view root_path,
                                                                           std::stop_token stop) {
  VEL_ASSIGN_OR_RETURN(auto root, picks.resolve_picked(fs::path(std::string(root_path))));
  // The estimate needs sizes, not hashes.
  const auto walk = folder_index::walk_folder(root, {}, folder_index::WalkContent::SizeOnly, stop);
  if (walk.stopped) return std::unexpected(std::string(kShuttingDown));
  return dry_run_estimate(root, walk);
}

std::expected<wire::FolderGrant, std::string> folder_grant_create_body(std::shared_ptr<shell::App> app,
                                                                       RetrievalState& state, FolderPicks& picks,
                                                                       std::string_view root_path,
                                                                       std::string_view display_path) {
  // The picked root.
  VEL_ASSIGN_OR_RETURN(auto root, picks.resolve_picked(fs::path(std::string(root_path))));
  return grant_folder(std::move(app), state, root, display_path);
}

std::expected<wire::FolderGrant, std::string> grant_folder(std::shared_ptr<shell::App> app, RetrievalState& state,
                                                           const fs::path& root, std::string_view display_path) {
  const std::string root_text = unicode::sanitize_utf8(root.native());
  const std::string id = folder_source_id(root);
  // From the source row to the watcher the launch catch-up leaves this folder to the grant.
  GrantingMark granting(state.watcher_registry, id);
  // The embedder before anything is written; its download is never waited for. Its files' look
  // and load run on their own thread; the grant, whose first pass runs here anyway, waits for them.
  auto embedder = embedder_present_now(state, *app, std::nullopt);
  // The program's stop ended the wait: nothing is recorded, as for any grant asked at the exit.
  if (!embedder && app->stopping()) return std::unexpected(std::string(kShuttingDown));
  if (!embedder) return grant_waiting_for_embedder(app, state, id, root, root_text, display_path, std::move(embedder.error()));
  stop_waiting_for_embedder(state, id);
  // The source row.
  VEL_ASSIGN_OR_RETURN(auto consent, record_granted_source(state, id, display_path, root_text));
  // The watch starts before the pass, so changes made meanwhile wait in it for the watcher.
  VEL_ASSIGN_OR_RETURN(auto watch, watch_kept_folder(root),
                       support::with_context("could not watch the folder {}", root_text));
  // The first pass, on the grant command's own thread ("ipc-long", so no worker of the other
  // commands waits on it); the store lock is taken per step inside.
  const auto t0 = std::chrono::steady_clock::now();
  FolderIndexSink sink(*app, id, state);
  // At most a few grants run their passes at once; this one waits here for its turn.
  if (!sink.run_in(state.watcher_registry.grant_slots)) return std::unexpected(std::string(kShuttingDown));
  // Its 100 % goes out once the folder is recorded as indexed, below; until the reply the front
  // end hears the grant at work, also through the steps after its last file.
  sink.hold_final_progress();
  sink.keep_alive();
  auto report = indexer::index_folder(state.store, **embedder, id, root, sink, {.env = index_environment(state)});
  // Stopped by the exit: what was stored stays, and the folder, with no pipeline version
  // recorded for this pass, is indexed whole again at the next start.
  if (!report && app->stopping()) return std::unexpected(std::string(kShuttingDown));
  if (!report) {
    emit_folder_index_stopped(*app, id, report.error());
    return std::unexpected(report.error().to_string());
  }
  // A grant that answers "shutting down" leaves the folder unfinished, whatever step the stop
  // came in: listed so, and indexed again at the next start.
  if (app->stopping()) return std::unexpected(std::string(kShuttingDown));
  // A folder gone meanwhile fails the grant; else the pipeline version, then the pass's duration.
  VEL_TRY(record_first_pass_end(*app, state, id, root, root_text));
  // Recorded as indexed: now the pass may say it is done, and the grant answers its record
  // even if the program stops from here on.
  sink.release_final();
  const std::uint64_t scan_ms = wire::elapsed_ms(t0, std::chrono::steady_clock::now());
  // The record's groups, recognition status and masked files.
  VEL_ASSIGN_OR_RETURN(auto g, granted_folder_record(state, id, display_path, *report, scan_ms, std::move(consent)));
  // A program that is ending starts no reader and no watcher its exit would not wait for: the
  // next start watches the folder and reads its files waiting for recognition.
  if (app->stopping()) return g;
  // Files waiting for recognition wake the reader.
  if (g.reading) kick_ocr_worker(*app);
  // The watcher thread; a grant of the same folder before it is told to stop.
  VEL_TRY(start_folder_watcher(state, app, id, root, change_source(std::move(watch))));
  return g;
}

std::expected<std::vector<wire::FolderGrant>, std::string> folder_grant_list_body(RetrievalState& state,
                                                                                 const LowBatteryCheck& low_battery) {
  // What the watchers have waiting, copied out before the store is locked.
  std::map<std::string, WaitingStatus, std::less<>> waiting;
  {
    auto entries = state.watcher_registry.entries.lock();
    VEL_TRY(entries);
    waiting = pending_folder_work(**entries);
  }
  // Where the grants running here stand in line for their first pass, and the folders the
  // launch catch-up has still to come to.
  const auto turns = state.watcher_registry.grant_slots.turns();
  std::set<std::string, std::less<>> resuming;
  {
    auto pending = state.watcher_registry.resuming.lock();
    VEL_TRY(pending);
    resuming = (*pending)->folders;
  }
  // Every folder, under one hold of the store lock.
  auto guard = state.store.lock();
  VEL_TRY(guard);
  store::Store& s = **guard;
  VEL_ASSIGN_OR_RETURN(auto rows, s.local_source_summaries(), support::as_text);
  std::vector<wire::FolderGrant> out;
  out.reserve(rows.size());
  auto clamp = [](std::int64_t n) { return n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(n); };
  for (auto& row : rows) {
    wire::FolderGrant g;
    g.source_id = row.id;
    g.display_path = row.display_path;
    g.file_count = clamp(row.file_count);
    g.chunk_count = clamp(row.chunk_count);
    g.cloud_read_grant_id = row.cloud_read_consent_id;
    VEL_ASSIGN_OR_RETURN(auto groups, s.file_issue_group_counts(row.id), support::as_text);
    for (auto [key, count] : groups) {
      // One more than shown, in case the first is the folder's own mark.
      VEL_ASSIGN_OR_RETURN(
          auto paths,
          s.file_issues_in_group(row.id, key, std::nullopt, static_cast<std::uint32_t>(kGroupPathsShown + 1)),
          support::as_text);
      // An issue of the folder itself (its root, the path "": stopped by a full disk, gone from
      // disk) names no file: the group tells it by its reason, and lists and counts only files.
      if (!paths.empty() && paths.front().empty()) {
        paths.erase(paths.begin());
        if (count > 0) --count;
      }
      if (paths.size() > kGroupPathsShown) paths.resize(kGroupPathsShown);
      if (key == "failed") {
        g.failed_files = std::move(paths);
        g.failed_file_count = count;
        continue;
      }
      const std::string reason = is_known_issue_group(key) ? key : std::string("other");
      g.skipped_files.push_back(
          wire::SkippedGroup{reason, std::string(file_issue_text(reason)), std::move(paths), count});
    }
    VEL_ASSIGN_OR_RETURN(auto status, folder_index_status(state, s, row.id, low_battery));
    if (status.reading) g.reading = wire::FolderReading{status.reading->files, status.reading->held_for};
    g.hard_pages = std::move(status.hard_files);
    g.hard_file_count = status.hard_file_count;
    VEL_ASSIGN_OR_RETURN(auto masked, masked_files_summary(s, row.id));
    g.masked_files = std::move(masked.first);
    g.masked_file_count = masked.count;
    VEL_ASSIGN_OR_RETURN(auto allowed, s.cloud_reading_allowed(row.id), support::as_text);
    g.cloud_reading = allowed;
    VEL_ASSIGN_OR_RETURN(auto pages, s.cloud_read_pages(row.id), support::as_text);
    g.cloud_read_pages = pages;
    if (auto it = waiting.find(row.id); it != waiting.end()) {
      g.waiting = wire::FolderWaiting{it->second.files, it->second.whole_folder, it->second.held_for};
    }
    if (!row.first_pass_done) {
      // The first indexing has not ended (it runs, or was interrupted or stopped by a full
      // disk): what the store holds is part of the folder, and the whole folder still waits.
      // Whose pass it waits for: a grant's (waiting for the embedder, or in line for a slot),
      // else the launch catch-up's, the pass every unfinished folder gets at a start.
      const bool for_model = waits_for_embedder(state, row.id);
      const bool grant_pass = for_model || turns.contains(row.id);
      const FolderWork work = grant_pass ? FolderWork::first_pass : FolderWork::launch_pass;
      std::uint8_t held = folder_hold(state, low_battery, work);
      // What of its own it waits for: granted before the embedder came, the model; else a grant
      // behind the few that run at once, its turn; else one resumed at this start, the catch-up.
      if (for_model) {
        held |= held_bit(HeldFor::model_download);
      } else if (auto turn = turns.find(row.id); turn != turns.end() && turn->second == RunningSlots::Turn::Later) {
        held |= held_bit(HeldFor::turn);
      } else if (resuming.contains(row.id) && !grant_pass) {
        held |= held_bit(HeldFor::catch_up);
      }
      // Named in the table's order (a live session first, what follows it beside), and only what
      // holds that pass back; a watcher's own hold stays when none does.
      NamedHold named = name_hold(held, work);
      if (!g.waiting) g.waiting = wire::FolderWaiting{0, false, std::nullopt};
      g.waiting->whole_folder = true;
      if (named.held_for) {
        g.waiting->held_for = std::move(named.held_for);
        g.waiting->after_session = std::move(named.after_session);
      }
    } else if (row.last_scan_at) {
      g.last_indexed_at = wire::utc_stamp(*row.last_scan_at);
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::expected<void, std::string> wipe_retrieval_store(RetrievalState& state, std::span<const std::string> keep) {
  // Every watcher told to stop; the registry joins their threads as they end.
  {
    auto entries = state.watcher_registry.entries.lock();
    VEL_TRY(entries);
    for (auto& [id, entry] : **entries) entry.stop.request_stop();
    (*entries)->clear();
  }
  // Nothing waits for the embedder any more.
  stop_waiting_for_embedder(state, "");
  // No source stays pinned, even during a live session.
  {
    auto pins = state.session_pins.lock();
    VEL_TRY(pins);
    **pins = std::nullopt;
  }
  // The vectors held in memory go with the rows they were read from.
  state.dense_cache.clear();
  auto guard = state.store.lock();
  VEL_TRY(guard);
  VEL_TRY((*guard)->wipe_all(keep), support::as_text);
  return {};
}

}  // namespace velmorrith::desktop::retrieval
