#pragma once
// The folder passes: bring a granted folder's part of the store in line with the folder on disk.
//
// A full pass indexes every walked file; a catch-up pass diffs a fresh walk against the stored
// content hashes and touches only what was added, changed or removed; the launch step picks one
// of the two for a kept folder by its stored pipeline version. Every pass feeds its files to the
// batch driver `index_files`, which asks its sink between batches whether to hold and reports
// progress after each batch. After a pass, file issues and recognition rows of files that are
// gone are dropped and unreadable files are recorded as failed. Each pass hands its environment
// (`IndexEnvironment`: the machine's own unless the caller says otherwise) to every batch.
//
// The store lock is held only for short sections (stored snapshot, removals, walk outcome,
// pipeline version, and per batch inside `index_batch`); the walk, the diff, loading the
// embedder, size lookups and hold sleeps run without it. Holds and revocation take effect
// between batches, a stop at the next file. A root that is not there (an unplugged drive) fails
// a pass with `IndexError::RootMissing` before anything is removed. A source whose row is revoked or gone (a wiped store) ends the pass with
// `IndexError::Revoked`.
//
// Thread safety: a pass runs on its caller's thread and blocks; the sink is called on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"

namespace velmorrith::indexer {

// The steps of a walking pass after its files are read, in the order they end; each is an equal
// share of the pass's `finish_total`.
enum class FinishStep { last_batch, records, checkpoint };
struct FinishStepRow {
  FinishStep step;
  std::string_view name;  // what the step does, as a test's message names it
};
inline constexpr FinishStepRow kFinishSteps[] = {
    {FinishStep::last_batch, "the last batch's writes"},
    {FinishStep::records, "the walk's records"},
    {FinishStep::checkpoint, "the log's checkpoint"},
};
inline constexpr std::size_t kFinishStepCount = std::size(kFinishSteps);

// The place of `step` in `kFinishSteps`.
[[nodiscard]] constexpr std::size_t finish_step_index(FinishStep step) {
  for (std::size_t i = 0; i < kFinishStepCount; ++i) {
    if (kFinishSteps[i].step == step) return i;
  }
  return kFinishStepCount;
}
// The share of `finish_total` done once `step` has ended.
[[nodiscard]] constexpr std::uint64_t finish_done_after(FinishStep step, std::uint64_t finish_total) {
  return finish_total * (finish_step_index(step) + 1) / kFinishStepCount;
}

struct IndexProgressUpdate {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double seconds_left = 0.0;
  // The steps of a walking pass after its files are read (its last batch's writes, the walk's
  // records, the log's checkpoint), weighed in files (`finish_weight`); 0 of 0 for a pass of
  // files alone. The pass's work is its files and these: `work_done` of `work_total`.
  std::uint64_t finish_done = 0;
  std::uint64_t finish_total = 0;
  [[nodiscard]] std::uint64_t work_done() const { return files_done + finish_done; }
  [[nodiscard]] std::uint64_t work_total() const { return files_total + finish_total; }
  [[nodiscard]] bool work_remains() const { return work_done() < work_total(); }
  friend bool operator==(const IndexProgressUpdate&, const IndexProgressUpdate&) = default;
};

// The weight, in files, of the steps after the files of a walking pass over `files` files: a
// twenty-fifth of them, and at least one for each of its steps (`kFinishStepCount`).
[[nodiscard]] std::uint64_t finish_weight(std::uint64_t files);

// Whatever the estimate, a pass with work left says at least this much time is left, so that the
// whole seconds it is shown in never read 0 before the end.
inline constexpr double kLeastSecondsLeft = 0.5;

inline constexpr std::size_t kDefaultBatchFiles = 250;
inline constexpr std::chrono::milliseconds kDefaultHoldPoll{200};
// The throughput the remaining-time estimate starts from, in bytes per second.
inline constexpr double kSeedBytesPerSecond = 1'818'719.0;

// The seconds a pass still needs: the files left and the weight of the steps after them left, at
// the pass's mean pace so far (`active_seconds`, the time spent indexing with holds left out,
// over the files done); before any file is done in measurable time, the bytes left (the steps
// after the files at the mean bytes of a file) at the seed throughput. At least
// `kLeastSecondsLeft` while work remains; 0 once it is all done.
[[nodiscard]] double seconds_left(const IndexProgressUpdate& update, double active_seconds);

// The observer of the batch driver: what it is told and what it decides (hold, stop, a full
// disk); every operation has a default. How the driver paces a pass is the pass's options'.
class IndexProgressSink {
 public:
  virtual ~IndexProgressSink() = default;
  virtual void progress(const IndexProgressUpdate& /*update*/) {}
  virtual bool should_hold() { return false; }
  // True when a hold starts, false when it ends.
  virtual void paused(bool /*held*/) {}
  // The pass's stop: the program's, or a source of the folder's watcher linked to it (stopped by
  // a revoke or a new grant). Looked at before each batch, before each file of a batch and at
  // each poll of a hold, a stop ending the pass as revoked (a batch stopped part-way writes
  // nothing); it also ends the pass's walk within one entry, and interrupts the engine while it
  // writes a batch, the walk's records or checkpoints the log (`store::InterruptOnStop`). Asked on
  // the pass's thread; empty: never stops.
  virtual std::stop_token stop_token() { return {}; }
  [[nodiscard]] bool should_stop() { return folder_index::stop_seen(stop_token()); }
  // Asked before each batch: true (the disk that holds the store is short of room) ends the pass
  // with `IndexError::DiskFull` before the batch writes anything.
  virtual bool disk_full() { return false; }
};

// `path` below `root`: the names after the root's, joined by "/" and made valid UTF-8; "" for
// the root itself; none when it does not lie below the root. Names are compared whole, so an
// entry named "..notes" is below the root like any other.
[[nodiscard]] std::optional<std::string> path_below_root(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// The walk's unreadable entries as (relative path, message), in walk order: the path below the
// root ("" for the root itself). Links and special files are not among them.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> unreadable_list(
    const std::filesystem::path& root, const folder_index::WalkResult& walk);

// (relative path, detail, group) of one entry left out on purpose.
using SkipRecord = std::tuple<std::string, std::string, std::string>;
// The walk's other skipped entries (ignored, denylisted, binary, secret-named, excluded, links and
// special files) in walk order, each with its group (`folder_index::skip_group`). A pass puts
// them first in its report's `skipped` and records each as a "skipped" issue.
[[nodiscard]] std::vector<SkipRecord> walk_skip_list(const std::filesystem::path& root,
                                                    const folder_index::WalkResult& walk);

// A pass that ends with `IndexError::DiskFull` (the sink said so, or the store met a full disk)
// leaves the folder marked unfinished: its pipeline version is cleared, so that it is listed as
// unfinished and the next launch indexes it in full, and the root's path "" gets a
// `kDiskFullGroup` issue; then the write-ahead log is checkpointed to give its room back. Each
// step is tried even when one before it fails (the disk may have no room at all).
inline constexpr std::string_view kDiskFullGroup = "disk_full";

// Files per batch given the files' sizes and their total; 0 counts as 1.
using BatchSizer = std::function<std::size_t(std::span<const std::uint64_t> sizes, std::uint64_t total)>;
// `kDefaultBatchFiles` whatever the sizes.
[[nodiscard]] std::size_t default_batch_size(std::span<const std::uint64_t> sizes, std::uint64_t total);

// How a folder pass runs; every default is that of the first pass of a new grant.
struct FolderPassOptions {
  // The folder's own rules, read beside the walk's built-in ones; empty: none. The rules must
  // outlive the pass.
  std::span<const folder_index::FolderRule> rules = {};
  // The version a live session pinned for the source (rows it may still read are kept); none: no
  // session pins one.
  store::PinnedVersion purge_bound = std::nullopt;
  // The full pass only: live paths that the walk no longer has are removed.
  bool remove_vanished = false;
  // What the machine gives the pass; the machine's own unless set.
  IndexEnvironment env = {};
  // Asked once per pass, before its first batch; empty: `default_batch_size`.
  BatchSizer batch_size = default_batch_size;
  // How long a held pass sleeps between its polls of the sink.
  std::chrono::nanoseconds hold_poll_interval = kDefaultHoldPoll;
  // The monotonic time the driver measures throughput and the progress interval by; empty: the
  // steady clock's.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Within a batch, progress is also sent once this much time has passed since the last event.
inline constexpr std::chrono::seconds kProgressInterval{1};

// Yields the shared embedder, or the reason it cannot be loaded.
using EmbedderLoader = std::function<std::expected<std::shared_ptr<embedding::Embedder>, std::string>()>;

// The batch driver: indexes `relative_paths` in the given order in batches of the options' size.
// Progress goes to the sink after every batch and, within a batch, whenever a file finishes or
// is passed over once `kProgressInterval` has gone by since the last event, with the counts of
// the files done so far and `seconds_left` above. Of the options it reads all but the rules and
// `remove_vanished`, which are the walking passes' own.
[[nodiscard]] IndexResult index_files(StoreLock& store, const embedding::Embedder& embedder,
                                      std::string_view source_id, const std::filesystem::path& root,
                                      std::span<const std::string> relative_paths, IndexProgressSink& sink,
                                      const FolderPassOptions& options = {});

// The full pass.
[[nodiscard]] IndexResult index_folder(StoreLock& store, const embedding::Embedder& embedder,
                                       std::string_view source_id, const std::filesystem::path& root,
                                       IndexProgressSink& sink, const FolderPassOptions& options = {});

// The catch-up pass; the loader is called only when some file must be indexed.
[[nodiscard]] IndexResult catch_up_folder(StoreLock& store, const EmbedderLoader& loader,
                                          std::string_view source_id, const std::filesystem::path& root,
                                          IndexProgressSink& sink, const FolderPassOptions& options = {});

// Drops issues and recognition rows of paths that are no longer present, records every
// unreadable entry as a "failed" issue and every entry the walk left out on purpose as a
// "skipped" issue of its group (their recognition rows go; their issues stay). Last, it
// checkpoints the store's write-ahead log (`Store::checkpoint_wal`): every pass ends here. The
// records go in one transaction. When `stop` is requested (the program is ending, the folder's
// watcher was stopped) before the records are all written, none is, and the call fails with
// `IndexError::Revoked`; once they are written the checkpoint is left out, or cut short, and the
// call succeeds. The stop also interrupts the engine's work under way (see
// `IndexProgressSink::stop_token`). `step`, when given, is told the place in `kFinishSteps` of
// each step it ends (`finish_step_index`): the records', then the checkpoint's.
[[nodiscard]] std::expected<void, store::IndexError> record_walk_outcome(
    StoreLock& store, std::string_view source_id, std::span<const folder_index::WalkedFile> files,
    std::span<const std::pair<std::string, std::string>> unreadable, std::span<const SkipRecord> walk_skips = {},
    std::stop_token stop = {}, const std::function<void(int step)>& step = {});

struct LaunchFolderOutcome {
  enum class Kind { Reindexed = 0, CaughtUp = 1, RootMissing = 2, Revoked = 3 };
  Kind kind = Kind::CaughtUp;
  IndexReport report;  // Reindexed and CaughtUp
};

// The launch step for one kept folder: a full re-index when its stored pipeline version is not
// the running one (removing what the walk no longer has, whatever `options` says), else a
// catch-up; a missing root is left untouched.
[[nodiscard]] std::expected<LaunchFolderOutcome, store::IndexError> catch_up_kept_folders(
    StoreLock& store, const EmbedderLoader& loader, const store::KeptFolder& folder, IndexProgressSink& sink,
    const FolderPassOptions& options = {});

struct LaunchFolderReport {
  enum class Tag { Reindexed = 0, CaughtUp = 1, RootMissing = 2, Revoked = 3, AlreadyWatched = 4, Failed = 5 };
  Tag tag = Tag::CaughtUp;
  IndexReport report;       // Reindexed and CaughtUp
  std::string error;        // Failed
  std::string source_id;
  std::optional<std::string> watch_failure;
  bool disk_full = false;   // Failed: the disk had no room for the pass
};

// The diagnostic lines of one report (without the switch), each ending in a line feed.
[[nodiscard]] std::vector<std::string> launch_report_lines(const LaunchFolderReport& report);
// Writes those lines to standard error while diagnostics are on.
void log_launch_report(const LaunchFolderReport& report);

}  // namespace velmorrith::indexer
