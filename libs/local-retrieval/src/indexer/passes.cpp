#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "indexer/embed_stage.hpp"
#include "velmorrith/folder-index/snapshot.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::indexer {

namespace fs = std::filesystem;
using store::IndexError;

namespace {

// The size the file system reports, 0 when it cannot be read.
std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Revoked, or gone with a wiped store: either way no write may follow for it.
std::expected<void, IndexError> check_live(store::Store& db, std::string_view source_id) {
  VEL_ASSIGN_OR_RETURN(const bool revoked, db.is_revoked(source_id));
  if (revoked) return std::unexpected(IndexError::revoked());
  VEL_ASSIGN_OR_RETURN(const bool live, db.is_live_source(source_id));
  if (!live) return std::unexpected(IndexError::revoked());
  return {};
}

// A root that is gone (an unplugged drive, a moved folder) walks as an empty folder: a pass over
// it would take every file for deleted and drop the folder's whole index. Looked at before the
// walk and again after it, for a drive pulled while the walk ran.
std::expected<void, IndexError> check_root(const fs::path& root, const folder_index::WalkResult* walk) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(IndexError::root_missing(root.string()));
  if (walk != nullptr) {
    for (const auto& entry : walk->skipped) {
      if (entry.reason == folder_index::SkipReason::Unreadable && entry.path == root) {
        return std::unexpected(IndexError::root_missing(root.string()));
      }
    }
  }
  return {};
}

// Marks a folder whose pass the disk stopped as unfinished and gives the log's room back (see
// `kDiskFullGroup`). Every step is tried: on a disk with no room at all the marks may fail
// where the checkpoint, which only shrinks the log, does not.
void settle_full_disk(StoreLock& store, std::string_view source_id) {
  auto guard = store.lock();
  if (!guard) return;
  store::Store& db = **guard;
  (void)db.checkpoint_wal();
  (void)db.clear_pipeline_version(source_id);
  (void)db.record_file_issue(source_id, store::FileIssue{"", "skipped", "indexing stopped: the disk was full",
                                                         std::string(kDiskFullGroup)});
  (void)db.checkpoint_wal();
}

template <typename T>
std::expected<T, IndexError> settled(StoreLock& store, std::string_view source_id, std::expected<T, IndexError> r) {
  if (!r && r.error().kind() == IndexError::Kind::DiskFull) settle_full_disk(store, source_id);
  return r;
}

// One pass whole: the folder it works on, whom it tells and how it runs, handed down as one.
struct Pass {
  StoreLock& store;
  std::string_view source_id;
  const fs::path& root;
  IndexProgressSink& sink;
  const FolderPassOptions& options;
};

// The progress of one pass: the update it sends, and the pace it measures (the time spent
// indexing, holds left out, over the files done). The time left is the work still to do at the
// pass's own pace so far: a file's bytes say little of its work (a scanned PDF is large and
// quick, a page of notes small and slow), and a pace measured over the last stretch alone swings
// with every file that is unlike the one before.
struct PassProgress {
  IndexProgressSink& sink;
  std::function<std::chrono::steady_clock::time_point()> clock;
  IndexProgressUpdate update;
  std::chrono::steady_clock::time_point measured_at = clock();
  double active_seconds = 0.0;
  std::chrono::steady_clock::time_point last_event = measured_at;

  void send(std::uint64_t files_done, std::uint64_t bytes_done, std::chrono::steady_clock::time_point now) {
    active_seconds += std::max(0.0, std::chrono::duration<double>(now - measured_at).count());
    measured_at = now;
    update.files_done = files_done;
    update.bytes_done = bytes_done;
    update.seconds_left = seconds_left(update, active_seconds);
    last_event = now;
    sink.progress(update);
  }
  // The steps after the files: `step` of `kFinishSteps` has ended.
  void finish_step(FinishStep step) {
    if (update.finish_total == 0) return;
    update.finish_done = finish_done_after(step, update.finish_total);
    send(update.files_done, update.bytes_done, clock());
  }
};

// The batches of a pass; `finish_total` weighs the steps after them (none for a pass of files
// alone), and `left`, when given, gets the progress as the last batch left it.
IndexResult index_files_unsettled(const Pass& pass, const embedding::Embedder& embedder,
                                  std::span<const std::string> relative_paths, std::uint64_t finish_total = 0,
                                  std::optional<PassProgress>* left = nullptr);

}  // namespace

IndexResult remove_refused(StoreLock& store, std::string_view source_id, std::span<const std::string> relative_paths,
                           std::span<const std::pair<std::string, std::string>> failures,
                           store::PinnedVersion purge_bound, std::stop_token stop) {
  const std::stop_token& stopping = stop;
  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  store::Store& db = *guard;
  VEL_TRY(check_live(db, source_id));
  VEL_ASSIGN_OR_RETURN(auto live_paths, db.live_paths(source_id));
  const std::vector<std::string> indexed = sorted_unique(std::move(live_paths));
  IndexReport report;
  store::InterruptOnStop interrupt(db.connection(), stopping);
  auto removed = [&]() -> std::expected<void, IndexError> {
    for (const std::string& p : relative_paths) {
      if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
      if (std::binary_search(indexed.begin(), indexed.end(), p)) {
        VEL_TRY(db.remove_file(source_id, p, purge_bound));
        ++report.files_removed;
      }
      VEL_TRY(db.delete_file_hash(source_id, p));
      VEL_TRY(db.delete_ocr_file(source_id, p));
      VEL_TRY(db.clear_file_issue(source_id, p));
    }
    for (const auto& [path, message] : failures) {
      if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
      VEL_TRY(db.record_file_issue(source_id, failed_issue(path, message)));
      report.failed.emplace_back(path, message);
    }
    return {};
  }();
  if (!removed && folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
  VEL_TRY(removed);
  return report;
}

IndexResult index_files(StoreLock& store, const embedding::Embedder& embedder, std::string_view source_id,
                        const fs::path& root, std::span<const std::string> relative_paths, IndexProgressSink& sink,
                        const FolderPassOptions& options) {
  const Pass pass{store, source_id, root, sink, options};
  return settled(store, source_id, index_files_unsettled(pass, embedder, relative_paths));
}

std::size_t default_batch_size(std::span<const std::uint64_t> /*sizes*/, std::uint64_t /*total*/) {
  return kDefaultBatchFiles;
}

std::uint64_t finish_weight(std::uint64_t files) { return std::max<std::uint64_t>(kFinishStepCount, files / 25); }

double seconds_left(const IndexProgressUpdate& update, double active_seconds) {
  if (!update.work_remains()) return 0.0;
  const auto left = static_cast<double>(update.work_total() - update.work_done());
  double estimate = 0.0;
  if (update.files_done > 0 && active_seconds > 0) {
    estimate = left * (active_seconds / static_cast<double>(update.files_done));
  } else {
    // Before a file is done in measurable time there is no pace of the pass's own: the seed's,
    // over the bytes, the steps after the files at a file's mean bytes.
    const std::uint64_t bytes_left = update.bytes_total > update.bytes_done ? update.bytes_total - update.bytes_done : 0;
    const double finish_left = static_cast<double>(update.finish_total - std::min(update.finish_done, update.finish_total));
    const double file_bytes = static_cast<double>(update.bytes_total) / static_cast<double>(std::max<std::uint64_t>(1, update.files_total));
    estimate = (static_cast<double>(bytes_left) + finish_left * file_bytes) / kSeedBytesPerSecond;
  }
  return std::max(estimate, kLeastSecondsLeft);
}

namespace {

IndexResult index_files_unsettled(const Pass& pass, const embedding::Embedder& embedder,
                                  std::span<const std::string> relative_paths, std::uint64_t finish_total,
                                  std::optional<PassProgress>* left) {
  IndexProgressSink& sink = pass.sink;
  const FolderPassOptions& options = pass.options;
  const auto clock = [&options] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
  std::vector<std::uint64_t> sizes;
  sizes.reserve(relative_paths.size());
  std::uint64_t total = 0;
  for (const auto& rel : relative_paths) {
    sizes.push_back(size_of(pass.root / rel));
    total += sizes.back();
  }
  const std::size_t asked = options.batch_size ? options.batch_size(sizes, total) : default_batch_size(sizes, total);
  const std::size_t batch_len = std::max<std::size_t>(1, asked);
  // The embedding sessions of the pass, opened by its first batch and let go of at its end.
  detail::RunnerShelf shelf;
  IndexReport report;
  PassProgress progress{sink, clock, IndexProgressUpdate{0, relative_paths.size(), 0, total, 0.0, 0, finish_total}};
  auto send = [&progress](std::uint64_t files_done, std::uint64_t bytes_done, std::chrono::steady_clock::time_point now) {
    progress.send(files_done, bytes_done, now);
  };
  auto& measured_at = progress.measured_at;
  auto& last_event = progress.last_event;
  auto& update = progress.update;
  for (std::size_t start = 0; start < relative_paths.size(); start += batch_len) {
    const std::size_t len = std::min(batch_len, relative_paths.size() - start);
    if (sink.should_stop()) return std::unexpected(IndexError::revoked());
    if (sink.disk_full()) return std::unexpected(IndexError::disk_full());
    if (sink.should_hold()) {
      sink.paused(true);
      while (sink.should_hold()) {
        if (sink.should_stop()) return std::unexpected(IndexError::revoked());
        std::this_thread::sleep_for(options.hold_poll_interval);
      }
      sink.paused(false);
      // The time held is no indexing time.
      measured_at = clock();
    }
    std::uint64_t batch_bytes = 0;
    for (std::size_t i = start; i < start + len; ++i) batch_bytes += sizes[i];
    const std::uint64_t files_before = update.files_done, bytes_before = update.bytes_done;
    std::uint64_t files_in = 0, bytes_in = 0;
    auto last_tick = clock();
    const BatchTick tick = [&](std::optional<std::size_t> done) {
      if (done) {
        ++files_in;
        bytes_in += sizes[start + *done];
      }
      // Sent now when waiting for the next file, if it takes as long as this one did, would
      // leave more than the interval without a word.
      const auto now = clock();
      const auto step = now - last_tick;
      last_tick = now;
      if (now - last_event + step >= kProgressInterval) send(files_before + files_in, bytes_before + bytes_in, now);
    };
    const IndexBatchOptions batch_options{.purge_bound = options.purge_bound,
                                          .tick = tick,
                                          .stop = sink.stop_token(),
                                          .env = options.env};
    VEL_ASSIGN_OR_RETURN(auto batch, detail::index_batch(pass.store, embedder, pass.source_id, pass.root,
                                                         relative_paths.subspan(start, len), batch_options, shelf));
    report.merge(batch);
    // The last batch's writes are the first of the steps after the files.
    if (start + len == relative_paths.size()) update.finish_done = finish_done_after(FinishStep::last_batch, finish_total);
    send(files_before + len, bytes_before + batch_bytes, clock());
  }
  if (left != nullptr && !relative_paths.empty()) left->emplace(progress);
  return report;
}

}  // namespace

std::optional<std::string> path_below_root(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return unicode::sanitize_utf8(out);
}

namespace {

// An entry's path below the root, or the whole path when it does not lie below it.
std::string below_root(const fs::path& root, const fs::path& path) {
  return path_below_root(root, path).value_or(unicode::sanitize_utf8(path.native()));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> unreadable_list(const fs::path& root,
                                                                 const folder_index::WalkResult& walk) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : walk.skipped) {
    if (entry.reason != folder_index::SkipReason::Unreadable || !folder_index::skip_group(entry).empty()) continue;
    out.emplace_back(below_root(root, entry.path), entry.detail);
  }
  return out;
}

std::vector<SkipRecord> walk_skip_list(const fs::path& root, const folder_index::WalkResult& walk) {
  std::vector<SkipRecord> out;
  for (const auto& entry : walk.skipped) {
    const std::string_view group = folder_index::skip_group(entry);
    if (group.empty()) continue;
    out.emplace_back(below_root(root, entry.path), entry.detail, std::string(group));
  }
  // An ignore file the walk used only in part: the user learns which one, and that some of its
  // patterns did not apply.
  for (const auto& cut : walk.cut_ignore_files) out.emplace_back(below_root(root, cut.path), cut.detail, "too_large");
  return out;
}

namespace {

// The rows of a walk's outcome, in one transaction: a row of its own each would wait for a disk
// sync of its own, thousands of them for a folder of compressed change logs. A stop seen between
// two rows abandons them all (none is written).
std::expected<void, IndexError> write_walk_outcome(store::Store& db, std::string_view source_id,
                                                   std::span<const folder_index::WalkedFile> files,
                                                   std::span<const std::pair<std::string, std::string>> unreadable,
                                                   std::span<const SkipRecord> walk_skips,
                                                   const std::stop_token& stopping) {
  VEL_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin(db.connection()));
  store::WalkedSet present;
  for (const auto& f : files) present.insert(f.relative_path);
  for (const auto& u : unreadable) present.insert(u.first);
  VEL_TRY(db.prune_ocr_files(source_id, present));
  // What the walk left out keeps its issue, so the folder views can say what and why.
  for (const auto& s : walk_skips) present.insert(std::get<0>(s));
  VEL_TRY(db.drop_vanished_file_issues(source_id, present));
  for (const auto& [path, message] : unreadable) {
    if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
    VEL_TRY(db.record_file_issue(source_id, failed_issue(path, message)));
  }
  for (const auto& [path, detail, group] : walk_skips) {
    if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
    VEL_TRY(db.record_file_issue(source_id, store::FileIssue{path, "skipped", detail, group}));
  }
  VEL_TRY(tx.commit());
  return {};
}

}  // namespace

std::expected<void, IndexError> record_walk_outcome(StoreLock& store, std::string_view source_id,
                                                    std::span<const folder_index::WalkedFile> files,
                                                    std::span<const std::pair<std::string, std::string>> unreadable,
                                                    std::span<const SkipRecord> walk_skips, std::stop_token stop,
                                                    const std::function<void(int step)>& step) {
  const std::stop_token& stopping = stop;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    store::Store& db = *guard;
    VEL_TRY(check_live(db, source_id));
    // The engine's work is cut short by a stop as well as the loop between the rows.
    store::InterruptOnStop interrupt(db.connection(), stopping);
    if (auto written = write_walk_outcome(db, source_id, files, unreadable, walk_skips, stopping); !written) {
      if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
      return written;
    }
  }
  // Told with the store let go: whoever hears it may look at the store.
  if (step) step(static_cast<int>(finish_step_index(FinishStep::records)));
  // This ends every folder pass: the log its writes grew is folded back and cut to nothing, so
  // the disk gets the peak back. A checkpoint that fails is a fault of the disk that the next
  // write would meet as well, so it fails the pass (its rows stay committed). A pass told to stop
  // (the program ends, the folder's watcher is stopped) leaves the log to the next checkpoint,
  // also one cut short, so that the exit does not wait for it.
  if (folder_index::stop_seen(stopping)) return {};
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    store::InterruptOnStop interrupt(guard->connection(), stopping);
    if (auto folded = guard->checkpoint_wal(); !folded) {
      if (folder_index::stop_seen(stopping) && store::is_interrupt(folded.error())) return {};
      return std::unexpected(IndexError(folded.error()));
    }
  }
  if (step) step(static_cast<int>(finish_step_index(FinishStep::checkpoint)));
  return {};
}

namespace {

// The walk's records and the checkpoint that end a walking pass, told as their steps of
// `kFinishSteps` when it had files to index.
std::expected<void, IndexError> record_outcome(const Pass& pass, const folder_index::WalkResult& walk,
                                               std::span<const std::pair<std::string, std::string>> unreadable,
                                               std::span<const SkipRecord> walk_skips,
                                               std::optional<PassProgress>& progress) {
  std::function<void(int)> step;
  if (progress) step = [&progress](int done) { progress->finish_step(kFinishSteps[static_cast<std::size_t>(done)].step); };
  return record_walk_outcome(pass.store, pass.source_id, walk.files, unreadable, walk_skips,
                             pass.sink.stop_token(), step);
}

// Takes the files a whole walk no longer has out of the index: each of `candidates` that is not
// among `walked` (all of them when there is no such list), with its stored hash when
// `forget_hash`. A stop is looked at before each file and cuts the engine's work short; the
// files taken out before it stay out (they are gone from the folder), the rest wait for the next
// pass.
std::expected<void, IndexError> remove_paths(store::Store& db, const Pass& pass, const std::vector<std::string>& candidates,
                                             const std::vector<std::string>* walked, IndexReport& report,
                                             bool forget_hash) {
  const std::stop_token stopping = pass.sink.stop_token();
  store::InterruptOnStop interrupt(db.connection(), stopping);
  auto removed = [&]() -> std::expected<void, IndexError> {
    for (const auto& p : candidates) {
      if (folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
      if (walked != nullptr && std::binary_search(walked->begin(), walked->end(), p)) continue;
      VEL_TRY(db.remove_file(pass.source_id, p, pass.options.purge_bound));
      if (forget_hash) VEL_TRY(db.delete_file_hash(pass.source_id, p));
      ++report.files_removed;
    }
    return {};
  }();
  if (!removed && folder_index::stop_seen(stopping)) return std::unexpected(IndexError::revoked());
  return removed;
}

IndexResult index_folder_unsettled(const Pass& pass, const embedding::Embedder& embedder) {
  VEL_TRY(check_root(pass.root, nullptr));
  // Every walked file is indexed, and indexing hashes it: the walk's own hash would go unused.
  const folder_index::WalkResult walk = folder_index::walk_folder(
      pass.root, pass.options.rules, folder_index::WalkContent::SizeOnly, pass.sink.stop_token());
  // A stopped walk is no listing of the folder: nothing may be taken for removed from it.
  if (walk.stopped) return std::unexpected(IndexError::revoked());
  VEL_TRY(check_root(pass.root, &walk));
  const auto unreadable = unreadable_list(pass.root, walk);
  const auto walk_skips = walk_skip_list(pass.root, walk);
  IndexReport report;
  report.failed = unreadable;
  report.skipped = walk_skips;
  std::vector<std::string> paths;
  paths.reserve(walk.files.size());
  for (const auto& f : walk.files) paths.push_back(f.relative_path);
  paths = sorted_unique(std::move(paths));
  if (pass.options.remove_vanished) {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(pass.store));
    store::Store& db = *guard;
    // A wiped or revoked source takes no removals either (the batches would stop at the first
    // write, but these removals come before any batch).
    VEL_TRY(check_live(db, pass.source_id));
    VEL_ASSIGN_OR_RETURN(auto live_paths, db.live_paths(pass.source_id));
    VEL_TRY(remove_paths(db, pass, sorted_unique(std::move(live_paths)), &paths, report, false));
  }
  std::optional<PassProgress> progress;
  auto batches = index_files_unsettled(pass, embedder, paths, finish_weight(paths.size()), &progress);
  VEL_TRY(batches);
  report.merge(*batches);
  VEL_TRY(record_outcome(pass, walk, unreadable, walk_skips, progress));
  return report;
}

IndexResult catch_up_folder_unsettled(const Pass& pass, const EmbedderLoader& loader) {
  VEL_TRY(check_root(pass.root, nullptr));
  const folder_index::WalkResult walk = folder_index::walk_folder(
      pass.root, pass.options.rules, folder_index::WalkContent::Hash, pass.sink.stop_token());
  if (walk.stopped) return std::unexpected(IndexError::revoked());
  VEL_TRY(check_root(pass.root, &walk));
  const auto unreadable = unreadable_list(pass.root, walk);
  const auto walk_skips = walk_skip_list(pass.root, walk);
  IndexReport report;
  report.failed = unreadable;
  report.skipped = walk_skips;
  folder_index::FolderSnapshot stored;
  std::vector<std::string> live_paths;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(pass.store));
    VEL_ASSIGN_OR_RETURN(auto hashes, guard->file_hashes(pass.source_id));
    for (auto& [path, hash] : hashes) stored.emplace(std::move(path), std::move(hash));
    VEL_ASSIGN_OR_RETURN(live_paths, guard->live_paths(pass.source_id));
  }
  const folder_index::SnapshotDiff diff =
      folder_index::diff_snapshots(stored, folder_index::snapshot_from_hashes(walk.files));
  std::vector<std::string> walked;
  walked.reserve(walk.files.size());
  for (const auto& f : walk.files) walked.push_back(f.relative_path);
  walked = sorted_unique(std::move(walked));
  std::vector<std::string> vanished = diff.removed;
  for (auto& p : live_paths) {
    if (!std::binary_search(walked.begin(), walked.end(), p)) vanished.push_back(std::move(p));
  }
  vanished = sorted_unique(std::move(vanished));
  if (!vanished.empty()) {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(pass.store));
    store::Store& db = *guard;
    VEL_TRY(check_live(db, pass.source_id));
    VEL_TRY(remove_paths(db, pass, vanished, nullptr, report, true));
  }
  std::optional<PassProgress> progress;
  std::vector<std::string> to_index = diff.added;
  to_index.insert(to_index.end(), diff.changed.begin(), diff.changed.end());
  to_index = sorted_unique(std::move(to_index));
  if (!to_index.empty()) {
    auto embedder = loader();
    if (!embedder) return std::unexpected(IndexError::embedding_model_unavailable(embedder.error()));
    if (!*embedder) return std::unexpected(IndexError::embedding_model_unavailable("no embedder"));
    auto batches = index_files_unsettled(pass, **embedder, to_index, finish_weight(to_index.size()), &progress);
    VEL_TRY(batches);
    report.merge(*batches);
  }
  VEL_TRY(record_outcome(pass, walk, unreadable, walk_skips, progress));
  return report;
}

}  // namespace

IndexResult index_folder(StoreLock& store, const embedding::Embedder& embedder, std::string_view source_id,
                         const fs::path& root, IndexProgressSink& sink, const FolderPassOptions& options) {
  const Pass pass{store, source_id, root, sink, options};
  return settled(store, source_id, index_folder_unsettled(pass, embedder));
}

IndexResult catch_up_folder(StoreLock& store, const EmbedderLoader& loader, std::string_view source_id,
                            const fs::path& root, IndexProgressSink& sink, const FolderPassOptions& options) {
  const Pass pass{store, source_id, root, sink, options};
  return settled(store, source_id, catch_up_folder_unsettled(pass, loader));
}

std::expected<LaunchFolderOutcome, IndexError> catch_up_kept_folders(StoreLock& store, const EmbedderLoader& loader,
                                                                     const store::KeptFolder& folder,
                                                                     IndexProgressSink& sink,
                                                                     const FolderPassOptions& options) {
  using Kind = LaunchFolderOutcome::Kind;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
    if (auto live = check_live(*guard, folder.id); !live) {
      if (live.error().kind() == IndexError::Kind::Revoked) return LaunchFolderOutcome{Kind::Revoked, {}};
      return std::unexpected(live.error());
    }
  }
  const fs::path root(folder.root_path);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return LaunchFolderOutcome{Kind::RootMissing, {}};
  const std::string current = pipeline_version();
  IndexResult result;
  Kind kind = Kind::CaughtUp;
  if (!folder.pipeline_version || *folder.pipeline_version != current) {
    kind = Kind::Reindexed;
    auto embedder = loader();
    if (!embedder) return std::unexpected(IndexError::embedding_model_unavailable(embedder.error()));
    if (!*embedder) return std::unexpected(IndexError::embedding_model_unavailable("no embedder"));
    FolderPassOptions full = options;
    full.remove_vanished = true;
    result = index_folder(store, **embedder, folder.id, root, sink, full);
    if (result) result = record_pipeline_version(store, folder.id, current, std::move(*result));
  } else {
    result = catch_up_folder(store, loader, folder.id, root, sink, options);
  }
  if (!result) {
    if (result.error().kind() == IndexError::Kind::Revoked) return LaunchFolderOutcome{Kind::Revoked, {}};
    if (result.error().kind() == IndexError::Kind::RootMissing) return LaunchFolderOutcome{Kind::RootMissing, {}};
    return std::unexpected(result.error());
  }
  return LaunchFolderOutcome{kind, std::move(*result)};
}

std::vector<std::string> launch_report_lines(const LaunchFolderReport& r) {
  using Tag = LaunchFolderReport::Tag;
  std::vector<std::string> lines;
  switch (r.tag) {
    case Tag::Reindexed:
      lines.push_back(support::diag_line("LI-04", fmt::format("{} {} {} {}", r.source_id, pipeline_version(),
                                                              r.report.files_indexed, r.report.failed.size())));
      break;
    case Tag::CaughtUp:
      if (r.report.files_indexed + r.report.files_removed > 0) {
        lines.push_back(support::diag_line("LI-05", fmt::format("{} {} {} {}", r.source_id, r.report.files_indexed,
                                                                r.report.files_removed, r.report.failed.size())));
      }
      break;
    case Tag::RootMissing:
      lines.push_back(support::diag_line("LI-06", r.source_id));
      break;
    case Tag::Failed:
      lines.push_back(support::diag_line("LI-07", fmt::format("{} {}", r.source_id, r.error)));
      break;
    case Tag::Revoked:
    case Tag::AlreadyWatched:
      break;
  }
  if (r.watch_failure) lines.push_back(support::diag_line("LI-01", fmt::format("{} {}", r.source_id, *r.watch_failure)));
  return lines;
}

void log_launch_report(const LaunchFolderReport& report) {
  if (!support::diagnostics_enabled()) return;
  for (const auto& line : launch_report_lines(report)) {
    // diag_line already ends the line; write it as given.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace velmorrith::indexer
