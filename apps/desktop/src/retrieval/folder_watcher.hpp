#pragma once
// The watcher of a granted folder: one thread per folder that keeps the folder's part of the
// index in step with the disk while the program runs, and the launch catch-up that brings kept
// folders up to date shortly after start and resumes their watchers.
//
// A watcher turn waits up to 2 s for a change batch, notes rescans, wake-ups and the periodic
// catch-up, holds work back while a live session pins the folders or the battery is low, and
// otherwise runs a catch-up pass or a re-index of the changed files. It ends when its stop flag
// is set, its change source ends, the store lock is poisoned, or its folder is revoked or gone
// from the store (a wiped store leaves no row: such a watcher ends instead of running on).
//
// Every watcher thread holds the application weakly and takes a strong handle only for one
// turn; the `WatcherRegistry` keeps every thread's handle and joins them when it is destroyed.
//
// Thread safety: `start_folder_watcher` and `launch_catch_up` may be called from any thread; a
// `FolderWatcherLoop` belongs to its thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/folder_watchers.hpp"
#include "retrieval/retrieval.hpp"
#include "velmorrith/folder-index/watch.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/channel.hpp"

namespace velmorrith::desktop::retrieval {

// How long a watcher turn waits for a change batch.
inline constexpr std::chrono::seconds kWatcherTurnWait{2};

// Where a watcher's change batches come from: the folder watch, or a test's script.
using ChangeSource = std::move_only_function<std::expected<folder_index::FolderChange, support::RecvTimeoutError>(
    std::chrono::nanoseconds)>;
[[nodiscard]] ChangeSource change_source(folder_index::FolderWatch watch);

// Receives the watcher's and the launch catch-up's diagnostic lines (tag without brackets).
using DiagSink = std::function<void(std::string_view tag, const std::string& message)>;
// `support::diag`: written to standard error while diagnostics are on.
[[nodiscard]] DiagSink standard_diag();

// Asks the kept-folder recognition worker to look at files waiting for recognition
// (`recheck_window`: one worker pass on a short-lived thread).
void kick_ocr_worker(platform::shell::App& app);

// The relative path of `path` below `root`, comparing whole components; the root itself is
// the empty text; none for a path outside the root. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::optional<std::string> relative_to_root(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);
// For each path under `root` (whole components compared, so "/notes2" is not under "/notes"),
// the rest after the root's components joined by "/"; paths outside the root are skipped. The
// root itself gives an empty path, which stays; duplicates stay. A name that is not valid UTF-8
// has each bad byte replaced by U+FFFD. A backslash is an ordinary character of a Linux name and
// is kept. The order of the input is kept.
[[nodiscard]] std::vector<std::string> relative_event_paths(std::span<const std::filesystem::path> paths,
                                                            const std::filesystem::path& root);

struct WatcherContext {
  std::weak_ptr<platform::shell::App> app;
  std::string source_id;
  std::filesystem::path root;  // canonical
  std::stop_source stop;       // the watcher's own (its entry's)
  std::shared_ptr<WatchStatus> status;
  LowBatteryCheck low_battery = system_low_battery();
  DiagSink diag = standard_diag();
};

// One watcher's loop state; `turn` runs one turn and answers false when the thread must end.
class FolderWatcherLoop {
 public:
  FolderWatcherLoop(WatcherContext context, ChangeSource changes, const support::Clock& clock);
  [[nodiscard]] bool turn();

 private:
  bool run_batch(platform::shell::App& app, RetrievalState& state, indexer::FolderChangeBatch batch,
                 indexer::Instant since);

  WatcherContext ctx_;
  ChangeSource changes_;
  const support::Clock& clock_;
  indexer::PendingFolderChanges pending_;
  folder_index::CatchUpClock catch_up_clock_;
};

// Starts a granted folder's watcher thread ("folder-watch") and registers it under the source
// id, replacing (and stopping) an earlier watcher of the same folder. A folder revoked or gone
// meanwhile gets no watcher: its entry is removed again and the thread stopped.
[[nodiscard]] std::expected<void, std::string> start_folder_watcher(RetrievalState& state,
                                                                    std::shared_ptr<platform::shell::App> app,
                                                                    std::string source_id,
                                                                    std::filesystem::path root,
                                                                    ChangeSource changes,
                                                                    LowBatteryCheck low_battery = system_low_battery());

// Whether the registry holds a watcher for the source, or the folder's grant is running its
// first pass or waits for the embedder to run it (a poisoned registry: no).
[[nodiscard]] bool is_watched(RetrievalState& state, std::string_view source_id);
// The folder no longer waits for the launch catch-up; whether it did.
bool stop_waiting_for_catch_up(RetrievalState& state, std::string_view source_id);
// At the start, once the folders held for the embedder are known: each kept folder whose first
// indexing did not end (and that does not wait for the model) is noted as waiting for the launch
// catch-up, listed so ("held_for" "catch_up") and told at once with a "folder-index-paused-event"
// of that reason; the catch-up tells it as resumed when it comes to it. Nothing once the
// catch-up has ended.
void note_waiting_for_catch_up(platform::shell::App& app, const DiagSink& diag = standard_diag());

// ---------------------------------------------------------------- launch catch-up

struct LaunchCallbacks {
  std::function<bool(std::string_view)> is_watched;
  std::function<std::expected<ChangeSource, std::string>(const std::filesystem::path&)> watch;
  std::function<store::PinnedVersion(std::string_view)> pinned_version;
  // Starts the watcher with the watch; its failure text is written as "[LI-01]" by the caller.
  std::function<std::expected<void, std::string>(const std::string&, const std::filesystem::path&, ChangeSource)>
      start_watcher;
  // The progress and live-session pauses of a pass that finishes a folder's first indexing (its
  // grant was interrupted or stopped): they go out as the grant's own would. Either may be empty.
  std::function<void(const std::string&, const indexer::IndexProgressUpdate&)> first_pass_progress;
  std::function<void(const std::string&, bool)> first_pass_paused;
  // Such a folder recorded as indexed at last (so searchable); may be empty.
  std::function<void(const std::string&)> first_pass_done;
  // Whether the hold the launch sink answers is a live session's (the only hold a pause tells).
  std::function<bool()> session_hold;
  // Each folder's report, as soon as its step (and its watcher's start) is done; may be empty.
  std::function<void(const indexer::LaunchFolderReport&)> folder_done;
  // The run comes to a folder, before anything is done with it; may be empty.
  std::function<void(const store::KeptFolder&)> folder_reached = {};
};

// The launch passes hold between batches while a session pins the folders or, without one,
// while the battery is low; they send no events of their own (a pass that finishes a first
// indexing sends the grant's, see `LaunchCallbacks`). `stop` ends them at the next file.
class LaunchSink final : public indexer::IndexProgressSink {
 public:
  LaunchSink(RetrievalState& state, LowBatteryCheck low_battery, std::stop_token stop = {})
      : state_(state), low_battery_(std::move(low_battery)), stop_(std::move(stop)) {}
  bool should_hold() override { return folder_hold(state_, low_battery_, FolderWork::launch_pass) != kHoldNone; }
  std::stop_token stop_token() override { return stop_; }
  bool disk_full() override { return store_disk_low(state_); }

 private:
  RetrievalState& state_;
  LowBatteryCheck low_battery_;
  std::stop_token stop_;
};

// One pass per kept folder, in the store's order; a database error or a poisoned lock stops the
// run and is returned. A sink asking to stop ends the run before the next folder.
[[nodiscard]] std::expected<std::vector<indexer::LaunchFolderReport>, store::IndexError> launch_catch_up(
    RetrievalState& state, const indexer::EmbedderLoader& loader, indexer::IndexProgressSink& sink,
    const LaunchCallbacks& callbacks, const DiagSink& diag);

inline constexpr std::chrono::seconds kLaunchCatchUpDelay{30};

// Owns the "kept-folder-resume" thread (the folders waiting for it: note_waiting_for_catch_up,
// each told as resumed when the run comes to it). After `delay` (30 s) on the state's clock it
// runs the launch catch-up and, as each folder is done, logs its report and emits
// "folder-catch-up-event" "launch" for a folder re-indexed or caught up, or
// "folder-index-stopped-event" for one the disk stopped. Destroying the owner stops the wait and
// joins the thread (unless that runs on the thread itself).
class LaunchCatchUp {
 public:
  [[nodiscard]] static support::Result<std::shared_ptr<LaunchCatchUp>> start(
      std::weak_ptr<platform::shell::App> app, std::shared_ptr<support::Clock> clock, LowBatteryCheck low_battery,
      std::chrono::milliseconds delay = kLaunchCatchUpDelay);
  ~LaunchCatchUp();
  // Stops the wait or the passes (at the next file) and joins the thread (unless called on it).
  void stop_and_join();
  LaunchCatchUp(const LaunchCatchUp&) = delete;
  LaunchCatchUp& operator=(const LaunchCatchUp&) = delete;
  // True once the run has ended (or was skipped).
  [[nodiscard]] bool done() const { return done_->load(std::memory_order_acquire); }

 private:
  LaunchCatchUp(std::jthread worker, std::shared_ptr<std::atomic<bool>> done)
      : done_(std::move(done)), worker_(std::move(worker)) {}
  std::shared_ptr<std::atomic<bool>> done_;
  std::mutex join_mutex_;  // one joiner at a time (the exit hook and the destructor)
  std::jthread worker_;
};

// The body of the launch thread after its wait (for tests): runs the catch-up over the
// application's state and reports as the thread does.
// `stop` (with the application's own stop) ends the passes at the next file.
void run_launch_catch_up(platform::shell::App& app, LowBatteryCheck low_battery, const DiagSink& diag,
                         std::stop_token stop = {});

}  // namespace velmorrith::desktop::retrieval
