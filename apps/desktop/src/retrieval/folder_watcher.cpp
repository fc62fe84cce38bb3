/*
 * Keeps the index of each granted folder in step with the disk, through one watcher thread per
 * folder and one delayed run at launch. A watcher calls turn() until it answers false; a turn
 * receives changes, merges them into the pending ones and, when a batch is due, lets run_batch
 * choose and run the passes. The launch run takes the kept folders one by one, opens a folder's
 * watch before its pass and hands that watch to start_folder_watcher. Both sides share
 * RetrievalState: its store and the registry's sets of watched, granting and waiting folders, each
 * behind its own lock. Stopping is cooperative, through stop sources given to waits, loaders and
 * sinks.
 */
#include "retrieval/folder_watcher.hpp"

#include "models/models.hpp"
#include "retrieval/grants_waiting.hpp"
#include "retrieval/ocr_window.hpp"
#include "wire/wire_folders.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
namespace fs = std::filesystem;
using store::IndexError;

namespace {

// The stop of the watcher turn that waits on this thread (FolderWatcherLoop::turn sets it around
// its wait): the folder watch's wait looks at it between short slices, so a watcher told to stop
// ends its wait within one slice instead of at the end of the turn's.
thread_local const std::stop_source* t_turn_stop = nullptr;
// The longest single wait inside a watcher turn. A 2 s turn is cut into about 40 of these, so a
// stop is noticed within roughly 50 ms.
constexpr std::chrono::milliseconds kStopSlice{50};

}  // namespace

// The returned callable owns the watch, so the watch lives exactly as long as the source. How it
// waits depends on the calling thread: sliced inside a watcher turn, in one piece elsewhere.
ChangeSource change_source(folder_index::FolderWatch watch) {
  return [watch = std::move(watch)](std::chrono::nanoseconds timeout) mutable {
    if (t_turn_stop == nullptr) return watch.recv_timeout(timeout);
    // The deadline is fixed once on the steady clock, so neither the number of slices nor a wall
    // clock change stretches the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      // With 20 ms left the slice is 20 ms, not 50. When the deadline passes between the loop's
      // check and this line, the negative rest becomes zero and the call is one last poll.
      auto got = watch.recv_timeout(std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero(), kStopSlice));
      // A change or the end of the watch is passed on at once; another error only means that this
      // slice ran out.
      if (got || got.error() == support::RecvTimeoutError::Disconnected) return got;
      // A stop is answered with the slice's own timeout, so the caller can't tell it from a quiet
      // turn and has to look at the stop flag itself.
      if (t_turn_stop->stop_requested() || std::chrono::steady_clock::now() >= until) return got;
    }
  };
}

// Whether diagnostics are on is asked for each line, not once when the sink is made.
DiagSink standard_diag() {
  return [](std::string_view tag, const std::string& message) {
    if (support::diagnostics_enabled()) support::write_diag_line(tag, message);
  };
}

void kick_ocr_worker(shell::App& app) { recheck_window(app); }

std::optional<std::string> relative_to_root(const fs::path& root, const fs::path& path) {
  return indexer::path_below_root(root, path);
}

std::vector<std::string> relative_event_paths(std::span<const fs::path> paths, const fs::path& root) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (auto rel = relative_to_root(root, p)) out.push_back(std::move(*rel));
  }
  return out;
}

namespace {

// Revoked, gone (a wiped store) or unanswerable: the watcher has no folder to keep any more.
bool folder_is_live(RetrievalState& state, std::string_view source_id, bool& poisoned) {
  // The lock is held across both questions, so no other holder of it can change the store between
  // the two answers.
  auto guard = state.store.lock();
  if (!guard) {
    poisoned = true;
    return false;
  }
  auto revoked = (*guard)->is_revoked(source_id);
  if (!revoked || *revoked) return false;
  auto live = (*guard)->is_live_source(source_id);
  return live && *live;
}

// Re-indexes a list of changed paths without events or holds; stops with the watcher or the
// program, whichever comes first.
class SilentSink final : public indexer::IndexProgressSink {
 public:
  SilentSink(shell::App& app, std::stop_source stop, RetrievalState& state)
      : stop_(std::move(stop)), exiting_(app.stop_token(), RequestStop{stop_}), state_(state) {}
  std::stop_token stop_token() override { return stop_.get_token(); }
  bool disk_full() override { return store_disk_low(state_); }

 private:
  // Must stay declared before exiting_, which is built from it. The copy shares its state with the
  // watcher's own stop source, so a program exit seen here ends the watcher loop too, not just
  // this pass.
  std::stop_source stop_;
  std::stop_callback<RequestStop> exiting_;  // the program's stop stops the watcher's
  RetrievalState& state_;
};

// The launch sink of a folder whose first indexing never ended: holds and stops as the launch
// sink says, and tells its progress, and its pauses for a live session, as a grant does.
class FirstPassSink final : public indexer::IndexProgressSink {
 public:
  FirstPassSink(indexer::IndexProgressSink& base, const LaunchCallbacks& callbacks, std::string source_id)
      : base_(base), callbacks_(callbacks), source_id_(std::move(source_id)) {}
  void progress(const indexer::IndexProgressUpdate& update) override {
    base_.progress(update);
    // The last (all the pass's work done) goes out once the folder is recorded as indexed:
    // release_final.
    if (!update.work_remains()) {
      // If the pass fails after this update, release_final isn't called and the update is dropped
      // with the sink, so a folder that was not recorded never shows as complete.
      final_ = update;
      return;
    }
    if (callbacks_.first_pass_progress) callbacks_.first_pass_progress(source_id_, update);
  }
  // Sends the held-back update at most once, since it is cleared afterwards; without one it does
  // nothing.
  void release_final() {
    if (final_ && callbacks_.first_pass_progress) callbacks_.first_pass_progress(source_id_, *final_);
    final_.reset();
  }
  bool should_hold() override { return base_.should_hold(); }
  // The end of a pause is told exactly when its start was. A pause for the battery leaves told_
  // false, so its end stays silent; one for a session sets it, and its end is told even if the
  // session's pins are gone by then.
  void paused(bool held) override {
    base_.paused(held);
    // A low battery holds the launch too, but a pause tells only a live session.
    const bool told = held ? (callbacks_.session_hold && callbacks_.session_hold()) : told_;
    if (told && callbacks_.first_pass_paused) callbacks_.first_pass_paused(source_id_, held);
    told_ = held && told;
  }
  std::stop_token stop_token() override { return base_.stop_token(); }
  bool disk_full() override { return base_.disk_full(); }

 private:
  // The base sink and the callbacks are borrowed and must outlive this object, which
  // launch_catch_up ensures by creating one per folder on its own stack.
  indexer::IndexProgressSink& base_;
  const LaunchCallbacks& callbacks_;
  std::string source_id_;
  bool told_ = false;  // a pause was told and its end is still to come
  std::optional<indexer::IndexProgressUpdate> final_;
};

}  // namespace

// The clock is kept by reference, so the caller must keep it alive as long as the loop; the thread
// in start_folder_watcher holds a shared pointer to it for this.
FolderWatcherLoop::FolderWatcherLoop(WatcherContext context, ChangeSource changes, const support::Clock& clock)
    : ctx_(std::move(context)), changes_(std::move(changes)), clock_(clock), catch_up_clock_(clock) {}

bool FolderWatcherLoop::turn() {
  if (ctx_.stop.stop_requested()) return false;
  // Set only around the wait and cleared right after, so that no later wait on this thread looks
  // at the stop source of a loop that may be gone.
  t_turn_stop = &ctx_.stop;
  auto message = changes_(kWatcherTurnWait);
  t_turn_stop = nullptr;
  if (!message && message.error() == support::RecvTimeoutError::Disconnected) return false;
  // The application only for this turn: between turns the thread keeps nothing of it alive.
  std::shared_ptr<shell::App> app = ctx_.app.lock();
  // The stop is checked again because a stop during the wait comes back as a plain timeout.
  if (!app || ctx_.stop.stop_requested()) return false;
  std::shared_ptr<RetrievalState> state = app->state<RetrievalState>();
  const indexer::Instant now = clock_.monotonic_now();

  std::vector<std::string> relative;
  if (message) {
    relative = relative_event_paths(message->paths, ctx_.root);
    // A rescan is noted and announced before the hold is looked at, so the front end hears of it
    // even when the work itself has to wait.
    if (message->rescan) {
      ctx_.diag("LW-01", ctx_.source_id);
      pending_.request_rescan(now);
      emit_folder_catch_up(*app, "rescan");
    }
  }
  // Ticked on every turn that gets here, also after a timeout, so a folder without any events
  // still gets its periodic and wake passes.
  const auto due = catch_up_clock_.tick(now, clock_.now());
  if (due != folder_index::CatchUpClock::Due::None) {
    const bool wake = due == folder_index::CatchUpClock::Due::Wake;
    ctx_.diag("LW-02", ctx_.source_id + (wake ? " Wake" : " Periodic"));
    pending_.request_rescan(now);
    emit_folder_catch_up(*app, wake ? "wake" : "periodic");
  }
  const std::uint8_t hold = folder_hold(*state, ctx_.low_battery, FolderWork::waiting_changes);
  // Fresh paths are handed over together with the hold flag, also while a hold applies, so changes
  // that arrive during a session reach the pending set.
  auto taken = pending_.take(relative, hold != kHoldNone, now);
  // Published after the take, so the numbers describe what still waits and not the batch about to
  // run. Quiet turns publish too, which lets a lifted hold disappear without a new event.
  ctx_.status->files.store(pending_.paths().size(), std::memory_order_release);
  ctx_.status->whole_folder.store(pending_.whole_folder() || pending_.rescan(), std::memory_order_release);
  ctx_.status->hold.store(hold, std::memory_order_release);
  if (!taken) return true;

  bool poisoned = false;
  // Asked only when there is work, right before it starts. The taken batch is lost on false, which
  // does no harm because the thread ends with it.
  if (!folder_is_live(*state, ctx_.source_id, poisoned)) return false;
  return run_batch(*app, *state, std::move(taken->first), taken->second);
}

bool FolderWatcherLoop::run_batch(shell::App& app, RetrievalState& state, indexer::FolderChangeBatch batch,
                                  indexer::Instant since) {
  using Kind = indexer::FolderChangeBatch::Kind;
  // Read once, so that whichever pass runs for this batch works with the same purge bound.
  const store::PinnedVersion pin = state.is_session_pinned(ctx_.source_id);
  FolderIndexSink sink(app, ctx_.source_id, state, ctx_.stop);
  // A rescan gets a loader instead of a loaded model, so it can start without one. The other kinds
  // need the model first and are put back when there is none.
  if (batch.kind == Kind::Rescan) {
    const auto start = clock_.monotonic_now();
    auto loader = [&]() { return embedder_for_work(state, ctx_.stop.get_token()); };
    auto report = indexer::catch_up_folder(state.store, loader, ctx_.source_id, ctx_.root, sink,
                                             {.purge_bound = pin, .env = index_environment(state)});
    // A failed pass is told to the front end, but only a revoked folder ends the watcher. After a
    // full disk, for example, the thread stays and goes on with later changes.
    if (!report) {
      ctx_.diag("LW-04", report.error().to_string());
      emit_folder_index_stopped(app, ctx_.source_id, report.error());
      // A folder revoked or wiped during the pass: nothing is left to watch.
      return report.error().kind() != IndexError::Kind::Revoked;
    }
    // A rescan that found nothing to do (0 indexed, 0 removed) sends no event, so the periodic
    // passes stay silent on an unchanged folder.
    if (report->files_indexed + report->files_removed > 0) {
      ctx_.diag("LW-03", fmt::format("{} {} {} {}", ctx_.source_id, report->files_indexed, report->files_removed,
                                     report->failed.size()));
      emit_folder_reindex_batch(app, start, since, clock_.monotonic_now());
    }
    return true;
  }

  auto embedder = embedder_for_work(state, ctx_.stop.get_token());
  // Two ways of having no model: the load failed, or it succeeded with an empty handle. Both must
  // be ruled out before the double dereference below.
  if (!embedder || !*embedder) {
    // Kept for the next turn, which tries again; the work shows as waiting, not held.
    pending_.restore(std::move(batch), since);
    // Published again because turn() stored the counts while this batch was already taken out;
    // without this the restored work would show as nothing waiting.
    ctx_.status->files.store(pending_.paths().size(), std::memory_order_release);
    ctx_.status->whole_folder.store(pending_.whole_folder() || pending_.rescan(), std::memory_order_release);
    ctx_.status->hold.store(kHoldNone, std::memory_order_release);
    return true;
  }
  const embedding::Embedder& model = **embedder;
  // Read only once the model is at hand, so the time spent loading it is not counted from this
  // start.
  const auto start = clock_.monotonic_now();
  SilentSink silent(app, ctx_.stop, state);
  // The table of passes reindex_changes can choose from. The lambdas capture locals of this
  // function by reference, so the table must not outlive this call. Listed paths run under the
  // silent sink, whole-folder and catch-up passes under the one that reports.
  indexer::FolderPasses passes{
      .whole_folder =
          [&] {
            // A burst too large to list may have deleted files as well: they go too.
            return indexer::index_folder(
                state.store, model, ctx_.source_id, ctx_.root, sink,
                {.purge_bound = pin, .remove_vanished = true, .env = index_environment(state)});
          },
      .catch_up =
          [&] {
            // Hands over the model already loaded for this batch instead of asking for another
            // load.
            auto loader = [&embedder]() -> std::expected<EmbedderHandle, std::string> { return *embedder; };
            return indexer::catch_up_folder(state.store, loader, ctx_.source_id, ctx_.root, sink,
                                             {.purge_bound = pin, .env = index_environment(state)});
          },
      .paths =
          [&](std::vector<std::string> paths) {
            return indexer::index_files(state.store, model, ctx_.source_id, ctx_.root, paths, silent,
                                        {.purge_bound = pin, .env = index_environment(state)});
          },
      .remove =
          [&](std::vector<std::string> paths, std::vector<std::pair<std::string, std::string>> failures) {
            // Removal needs no model; it takes the stop token directly, since it has no sink to
            // ask.
            return indexer::remove_refused(state.store, ctx_.source_id, paths, failures, pin, silent.stop_token());
          },
      .stop = silent.stop_token(),
  };
  auto report = indexer::reindex_changes(ctx_.root, passes, std::move(batch));
  if (!report) {
    ctx_.diag("LW-06", report.error().to_string());
    emit_folder_index_stopped(app, ctx_.source_id, report.error());
    return report.error().kind() != IndexError::Kind::Revoked;
  }
  // Files that failed one by one don't fail the batch; only their number is logged, and the event
  // below still goes out.
  if (!report->failed.empty()) ctx_.diag("LW-05", std::to_string(report->failed.size()));
  if (report->ocr_queued > 0) kick_ocr_worker(app);
  emit_folder_reindex_batch(app, start, since, clock_.monotonic_now());
  return true;
}

std::expected<void, std::string> start_folder_watcher(RetrievalState& state, std::shared_ptr<shell::App> app,
                                                      std::string source_id, fs::path root, ChangeSource changes,
                                                      LowBatteryCheck low_battery) {
  // Copies of the entry share one stop state and one status, so the registry, the loop's context
  // and the kept thread handle all act on the same watcher.
  WatcherEntry entry;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  WatcherContext ctx{app, source_id, root, entry.stop, entry.status, std::move(low_battery), standard_diag()};
  // The thread gets its own share of the clock because the loop holds only a reference to it.
  std::shared_ptr<support::Clock> clock = state.clock;
  auto worker = support::spawn_named(
      "folder-watch", [ctx = std::move(ctx), changes = std::move(changes), clock, ended]() mutable {
        {
          // The inner scope destroys the loop, and with it the folder watch, before the ended flag
          // is set. Whoever reads the flag as true can rely on the watch being released.
          FolderWatcherLoop loop(std::move(ctx), std::move(changes), *clock);
          while (loop.turn()) {
          }
        }
        ended->store(true, std::memory_order_release);
      });
  if (!worker) return std::unexpected("could not start the folder watcher: " + worker.error().message);
  // The handle goes to the registry before any step that can return early. A local jthread would
  // be joined on return, and the loop listens to entry.stop, not to the thread's own token, so
  // that join could block.
  state.watcher_registry.keep(WatcherThread{std::move(*worker), entry.stop, ended});

  // This lock stays held until the function returns, and the store's lock is taken inside it. Keep
  // that order, entries before store, in other code that needs both, or the two can deadlock.
  auto entries = state.watcher_registry.entries.lock();
  if (!entries) {
    entry.stop.request_stop();
    return std::unexpected(std::move(entries.error()));
  }
  // An existing entry is left untouched by try_emplace, so the old watcher can still be stopped
  // through it before it is overwritten. It is only asked to stop; nothing here waits for it.
  auto [it, inserted] = (*entries)->try_emplace(source_id, entry);
  if (!inserted) {
    it->second.stop.request_stop();
    it->second = entry;
  }
  VEL_ASSIGN_OR_RETURN(auto guard, state.store.lock());
  VEL_ASSIGN_OR_RETURN(auto revoked, guard->is_revoked(source_id), support::as_text);
  VEL_ASSIGN_OR_RETURN(auto live, guard->is_live_source(source_id), support::as_text);
  if (revoked || !live) {
    (*entries)->erase(source_id);
    entry.stop.request_stop();
  }
  return {};
}

bool store_disk_low(RetrievalState& state) {
  // The path is copied out so that the store's lock is free again before the file system is asked.
  fs::path file;
  {
    auto guard = state.store.lock();
    if (!guard) return false;
    file = (*guard)->file_path();
  }
  // A store without a file path has no disk to fill and counts as having room.
  if (file.empty()) return false;
  // A function set in the state takes the place of the platform's query.
  const auto room =
      state.free_space ? state.free_space(file.parent_path()) : platform::disks::available_space_for(file.parent_path());
  // Unknown free space counts as enough, and so does exactly the margin; only less than it is low.
  return room && *room < models::kSpaceMargin;
}

bool is_watched(RetrievalState& state, std::string_view source_id) {
  // A folder waiting for the embedder has its first pass run when the model comes.
  if (waits_for_embedder(state, source_id)) return true;
  {
    // Each lock is released before the next is taken, so this function never holds the granting
    // and entries locks together.
    auto granting = state.watcher_registry.granting.lock();
    if (granting && (*granting)->contains(source_id)) return true;
  }
  auto entries = state.watcher_registry.entries.lock();
  return entries && (*entries)->contains(source_id);
}

// ---------------------------------------------------------------- launch catch-up

std::expected<std::vector<indexer::LaunchFolderReport>, IndexError> launch_catch_up(
    RetrievalState& state, const indexer::EmbedderLoader& loader, indexer::IndexProgressSink& sink,
    const LaunchCallbacks& callbacks, const DiagSink& diag) {
  using Tag = indexer::LaunchFolderReport::Tag;
  // A snapshot taken under the lock. The lock is released before the loop, because the passes and
  // the disk check take it themselves.
  std::vector<store::KeptFolder> folders;
  {
    VEL_ASSIGN_OR_RETURN(auto guard, store::lock(state.store));
    VEL_ASSIGN_OR_RETURN(folders, guard->kept_folders());
  }
  // One load for the run: the first pass that needs the model loads it, a failure is retried.
  std::shared_ptr<embedding::Embedder> loaded;
  // Only a usable model is remembered: after an error or an empty handle, the next folder that
  // asks calls the loader again.
  indexer::EmbedderLoader shared = [&]() -> std::expected<std::shared_ptr<embedding::Embedder>, std::string> {
    if (loaded) return loaded;
    auto got = loader();
    if (got) loaded = *got;
    return got;
  };
  std::vector<indexer::LaunchFolderReport> reports;
  // Each folder is told as soon as it is done, not once every folder is.
  auto done = [&](indexer::LaunchFolderReport report) {
    if (callbacks.folder_done) callbacks.folder_done(report);
    reports.push_back(std::move(report));
  };
  for (const auto& folder : folders) {
    // Folders finished before the stop keep their reports, which are returned as a normal result.
    if (sink.should_stop()) break;
    // Told before the checks below, so a folder that is then skipped as watched or missing also
    // stops showing as waiting.
    if (callbacks.folder_reached) callbacks.folder_reached(folder);
    indexer::LaunchFolderReport report;
    report.source_id = folder.id;
    // This callback, watch, pinned_version and start_watcher are called without a check, so they
    // must be set; an empty std::function would throw.
    if (callbacks.is_watched(folder.id)) {
      report.tag = Tag::AlreadyWatched;
      done(std::move(report));
      continue;
    }
    std::error_code ec;
    // The error_code form doesn't throw: a root that can't be examined, such as one on a drive
    // that isn't mounted, is reported as missing.
    if (!fs::is_directory(folder.root_path, ec)) {
      report.tag = Tag::RootMissing;
      done(std::move(report));
      continue;
    }
    // Opened before the pass, so that changes made while it runs fall within the watch. A failure
    // here doesn't prevent the pass; it is only noted in the report.
    auto watch = callbacks.watch(folder.root_path);
    const store::PinnedVersion pin = callbacks.pinned_version(folder.id);
    // A folder whose first indexing never ended is finished here, and says so as its grant would.
    FirstPassSink first(sink, callbacks, folder.id);
    // A folder without a pipeline version has never completed an indexing, so its pass reports
    // through the first-pass sink; the others use the run's sink directly.
    indexer::IndexProgressSink& folder_sink = folder.pipeline_version ? sink : first;
    auto outcome = indexer::catch_up_kept_folders(state.store, shared, folder, folder_sink,
                                                  {.purge_bound = pin, .env = index_environment(state)});
    if (!outcome) {
      const auto kind = outcome.error().kind();
      // These errors concern the store and not this folder, so going on would not help. The run's
      // result is then the error alone, though each finished folder was already told through
      // folder_done. Other errors mark this folder as failed and the run moves on.
      if (kind == IndexError::Kind::Sql || kind == IndexError::Kind::LockPoisoned) {
        return std::unexpected(outcome.error());
      }
      report.tag = Tag::Failed;
      report.error = outcome.error().to_string();
      report.disk_full = kind == IndexError::Kind::DiskFull;
    } else {
      // Recorded as indexed (a re-index stores its version before it returns): the 100 % of a
      // first indexing may go out.
      if (outcome->kind == indexer::LaunchFolderOutcome::Kind::Reindexed) {
        // Does nothing for a folder that was indexed before, since its pass never went through
        // this sink.
        first.release_final();
        if (!folder.pipeline_version && callbacks.first_pass_done) callbacks.first_pass_done(folder.id);
      }
      using K = indexer::LaunchFolderOutcome::Kind;
      switch (outcome->kind) {
        case K::Reindexed: report.tag = Tag::Reindexed; break;
        case K::CaughtUp: report.tag = Tag::CaughtUp; break;
        case K::RootMissing: report.tag = Tag::RootMissing; break;
        case K::Revoked: report.tag = Tag::Revoked; break;
      }
      report.report = std::move(outcome->report);
    }
    // A folder whose pass failed still gets its watcher, so later changes are picked up. Only a
    // missing or revoked one drops the watch that was opened for it.
    if (!watch) {
      report.watch_failure = watch.error();
    } else if (report.tag != Tag::RootMissing && report.tag != Tag::Revoked) {
      auto started = callbacks.start_watcher(folder.id, fs::path(folder.root_path), std::move(*watch));
      if (!started) diag("LI-01", folder.id + " " + started.error());
    }
    done(std::move(report));
  }
  return reports;
}

namespace {

// The folder's display path, as the list shows it; its source id when the store cannot say.
std::string display_path_of(RetrievalState& state, const std::string& id) {
  auto guard = state.store.lock();
  if (!guard) return id;
  auto rows = (*guard)->local_source_summaries();
  if (!rows) return id;
  for (store::SourceSummary& r : *rows) {
    if (r.id == id) return std::move(r.display_path);
  }
  return id;
}

}  // namespace

void run_launch_catch_up(shell::App& app, LowBatteryCheck low_battery, const DiagSink& diag, std::stop_token stop) {
  // This shared handle keeps the state alive for the whole run; the sink and the callbacks below
  // only refer to it.
  std::shared_ptr<RetrievalState> state = app.state<RetrievalState>();
  std::weak_ptr<shell::App> weak = app.handle();
  // Either stop ends the passes: the thread's own (its owner) or the application's exit.
  std::stop_source both;
  // A stop requested before this point fires the callback at once, so the run then ends before its
  // first folder. Both callbacks are declared after the source they signal and are destroyed
  // before it.
  std::stop_callback own(stop, RequestStop{both});
  std::stop_callback exiting(app.stop_token(), RequestStop{both});
  LaunchSink sink(*state, low_battery, both.get_token());
  // The callbacks capture this function's locals by reference, so they are valid only until it
  // returns, and launch_catch_up must not keep them.
  LaunchCallbacks callbacks{
      .is_watched = [&](std::string_view id) { return is_watched(*state, id); },
      .watch = [](const fs::path& root) -> std::expected<ChangeSource, std::string> {
        VEL_ASSIGN_OR_RETURN(auto watch, watch_kept_folder(root));
        return change_source(std::move(watch));
      },
      .pinned_version = [&](std::string_view id) { return state->is_session_pinned(id); },
      .start_watcher = [&](const std::string& id, const fs::path& root,
                           ChangeSource changes) -> std::expected<void, std::string> {
        // The application may have gone since the run began; the watcher is then not started and
        // the text ends up in the log.
        auto strong = weak.lock();
        if (!strong) return std::unexpected(std::string("the application has ended"));
        return start_folder_watcher(*state, strong, id, root, std::move(changes), low_battery);
      },
      .first_pass_progress =
          [&](const std::string& id, const indexer::IndexProgressUpdate& update) {
            FolderIndexSink told(app, id, *state);
            told.progress(update);
          },
      .first_pass_paused =
          [&](const std::string& id, bool held) {
            FolderIndexSink told(app, id, *state);
            told.paused(held);
          },
      .first_pass_done =
          [&](const std::string& id) {
            if (sink.should_stop()) return;
            tell_folder_searchable(app, id, display_path_of(*state, id), kWaitedForLaunch);
          },
      .session_hold = [&] { return state->has_session_pins(); },
      .folder_done =
          [&](const indexer::LaunchFolderReport& r) {
            // Nothing more is told to a program that is stopping.
            if (sink.should_stop()) return;
            for (const auto& line : indexer::launch_report_lines(r)) {
              // The lines come whole ("[LI-nn] ...\n"); the sink takes tag and message apart again.
              const auto close = line.find("] ");
              // For "[LI-03] abc\n" the bracket is at 6 and the length is 12: the tag is the 5
              // characters from 1, "LI-03", and the message the 12 - 6 - 3 = 3 characters from 8,
              // "abc". A line without "] " would break this arithmetic.
              diag(std::string_view(line).substr(1, close - 1), line.substr(close + 2, line.size() - close - 3));
            }
            using Tag = indexer::LaunchFolderReport::Tag;
            if (r.tag == Tag::Reindexed || r.tag == Tag::CaughtUp) emit_folder_catch_up(app, "launch");
            // A folder the disk stopped again is told as its grant's stop was.
            if (r.disk_full) emit_folder_index_stopped(app, r.source_id, IndexError::disk_full());
          },
      .folder_reached =
          [&](const store::KeptFolder& folder) {
            // No longer waiting for the catch-up: one told as waiting is told it goes on.
            if (stop_waiting_for_catch_up(*state, folder.id)) {
              (void)app.emit(kFolderIndexPausedEvent, wire::folder_index_paused(folder.id, false));
            }
          },
  };
  auto loader = [&]() { return embedder_for_work(*state, both.get_token()); };
  // The returned reports are not used, since folder_done has already told each of them; only an
  // error that ended the run is left to log.
  auto reports = launch_catch_up(*state, loader, sink, callbacks, diag);
  if (!reports) diag("LI-02", reports.error().to_string());
}

void note_waiting_for_catch_up(shell::App& app, const DiagSink& diag) {
  auto state = app.try_state<RetrievalState>();
  if (!state) return;
  std::vector<store::KeptFolder> folders;
  {
    auto guard = store::lock(state->store);
    if (!guard) return diag("LI-02", guard.error().to_string());
    auto kept = (*guard)->kept_folders();
    if (!kept) return diag("LI-02", kept.error().to_string());
    folders = std::move(*kept);
  }
  // Collected under the lock and told after it is released, so no event is sent while the registry
  // is locked.
  std::vector<std::string> noted;
  {
    auto resuming = state->watcher_registry.resuming.lock();
    if (!resuming) return diag("LI-02", resuming.error());
    // Checked under the same lock as the inserts below. The end of the run sets the flag under it
    // too, so no folder can be added as waiting after the run is over.
    if ((*resuming)->over) return;
    for (const auto& folder : folders) {
      // Finished folders wait for nothing known; one held for the embedder waits for the model.
      if (folder.pipeline_version || waits_for_embedder(*state, folder.id)) continue;
      // Only a newly inserted folder is told, so a second call doesn't repeat the event.
      if ((*resuming)->folders.insert(folder.id).second) noted.push_back(folder.id);
    }
  }
  for (const auto& id : noted) {
    (void)app.emit(kFolderIndexPausedEvent, wire::folder_index_paused(id, true, hold_text(HeldFor::catch_up)));
  }
}

namespace {

// The run has ended (or will not come): no folder waits for it any more.
void end_waiting_for_catch_up(shell::App& app) {
  auto state = app.try_state<RetrievalState>();
  if (!state) return;
  if (auto resuming = state->watcher_registry.resuming.lock()) {
    (*resuming)->folders.clear();
    (*resuming)->over = true;
  }
}

}  // namespace

bool stop_waiting_for_catch_up(RetrievalState& state, std::string_view source_id) {
  // A poisoned registry counts as not waiting. For a waiting folder, true is answered once, to the
  // caller that removed it, so its resumption is told once.
  auto resuming = state.watcher_registry.resuming.lock();
  if (!resuming) return false;
  auto it = (*resuming)->folders.find(source_id);
  if (it == (*resuming)->folders.end()) return false;
  (*resuming)->folders.erase(it);
  return true;
}

support::Result<std::shared_ptr<LaunchCatchUp>> LaunchCatchUp::start(std::weak_ptr<shell::App> app,
                                                                      std::shared_ptr<support::Clock> clock,
                                                                      LowBatteryCheck low_battery,
                                                                      std::chrono::milliseconds delay) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto worker = support::spawn_named("kept-folder-resume", [app = std::move(app), clock = std::move(clock),
                                                            low_battery = std::move(low_battery), delay,
                                                            done](std::stop_token stop) {
    // The stop token cuts the delay short; the catch-up runs only if the full delay went by.
    if (clock->sleep_for(delay, stop)) {
      if (auto strong = app.lock()) run_launch_catch_up(*strong, low_battery, standard_diag(), stop);
    }
    // Done also when the run was skipped, so that no folder is left marked as waiting for it.
    if (auto strong = app.lock()) end_waiting_for_catch_up(*strong);
    done->store(true, std::memory_order_release);
  });
  VEL_TRY(worker);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<LaunchCatchUp>(new LaunchCatchUp(std::move(*worker), std::move(done)));
}

LaunchCatchUp::~LaunchCatchUp() { stop_and_join(); }

void LaunchCatchUp::stop_and_join() {
  // A second caller waits here until the first has joined, then finds the thread no longer
  // joinable and returns. Either way the thread has ended when another thread's call comes back.
  std::lock_guard lock(join_mutex_);
  if (!worker_.joinable()) return;
  worker_.request_stop();
  support::join_unless_self(worker_);
}

}  // namespace velmorrith::desktop::retrieval
