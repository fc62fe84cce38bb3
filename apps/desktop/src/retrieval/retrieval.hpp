#pragma once
// The services over `RetrievalState` that the rest of the program shares: the sentence
// embedder's slot loader and the vocabulary it seeds, the callbacks handed to the folder
// indexing, and the idle unloader that drops resident models and the dense index when unused.
// The session pin operations are members of `RetrievalState` (states.hpp) defined in
// retrieval.cpp.
//
// Thread safety: every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/model_prefetch.hpp"
#include "retrieval/held_for.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/folder-index/watch.hpp"
#include "velmorrith/local-retrieval/folder_passes.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/error.hpp"

namespace velmorrith::desktop::retrieval {

// ---------------------------------------------------------------- the scoring slots for memory elasticity

// The four scoring models the retrieval state keeps resident (reranker, answer check, repeat
// check, multilingual reranker): drops each now unless someone holds it.
void unload_pair_models(RetrievalState& state);
// Whether the reranker and the answer-check model are resident, and their load statistics
// since the previous call (which it resets).
struct PairModelReport {
  bool reranker = false, answer_check = false;
  idle_cache::LoadStats reranker_loads, answer_check_loads;
};
[[nodiscard]] PairModelReport take_pair_model_report(RetrievalState& state);

// ---------------------------------------------------------------- model files (hooks)

// The two files a model is loaded from: the ONNX graph and its tokenizer file.
struct ModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
};

// The embedder's files, downloaded when missing (`models::ensure_model`: it emits
// "models:needed" and "models:progress" and may take as long as a download); its user text when
// that fails.
[[nodiscard]] std::expected<ModelFiles, std::string> ensure_embedder_model(platform::shell::App& app);
// The reranker's files when they are on this computer; never waits for a download: a missing
// model is fetched in the background and its text answered now
// (`models::present_or_fetch_in_background`). Every rerank and answer check meanwhile fails, and
// its callers go on without it.
[[nodiscard]] std::expected<ModelFiles, std::string> present_reranker_model(platform::shell::App& app);
// The answer-check model's files, as the reranker's.
[[nodiscard]] std::expected<ModelFiles, std::string> present_answer_check_model(platform::shell::App& app);
// A pair model's files when they are on this computer; never downloads. Otherwise
// RetrievalState::kRepeatCheckMissing or kMultilingualMissing, or `models::unavailable_text`
// when the build has no pins for the model.
[[nodiscard]] std::expected<ModelFiles, std::string> present_repeat_check_model(platform::shell::App& app);
[[nodiscard]] std::expected<ModelFiles, std::string> present_multilingual_model(platform::shell::App& app);

// Whether the computer is low on memory: the low-RAM flag of `probe::memory_snapshot`.
[[nodiscard]] bool memory_is_low();

// ---------------------------------------------------------------- embedder vocabulary

// The application's set of the embedder's vocabulary words (its retrieval state's, seeded by
// the first embedder load of the program), or null before that load or without a retrieval
// state. Each program has its own, so none sees the vocabulary of another that ran before it in
// the same process.
[[nodiscard]] const VocabularySet* embedder_vocabulary(platform::shell::App& app);

// ---------------------------------------------------------------- embedder slot

using EmbedderHandle = std::shared_ptr<embedding::Embedder>;

// Seeds `vocabulary` from the tokenizer file, then loads the embedder; the load's own result
// (an embedding error's text on failure) whatever the seeding did.
[[nodiscard]] std::expected<EmbedderHandle, std::string> load_embedder(const ModelFiles& files,
                                                                      VocabularyCell& vocabulary);

// The embedder slot's loader: the files from `ensure_embedder_model`, then `load_embedder` with
// the application's retrieval state's vocabulary. It holds the application weakly, so the slot (owned by the
// application's state) keeps no cycle alive; once the application is gone it fails.
[[nodiscard]] RetrievalState::EmbedderSlot::Loader embedder_loader(std::weak_ptr<platform::shell::App> app);

// The reranker slot's loader: `present_reranker_model`, then `Reranker::load`; holds the
// application weakly like the embedder's.
[[nodiscard]] RetrievalState::RerankerSlot::Loader reranker_loader(std::weak_ptr<platform::shell::App> app);
// The answer-check, repeat-check and multilingual loaders (`Reranker::load_basic_optimised`,
// then `PairModel::load` twice), each over files that are present and holding the application
// weakly.
[[nodiscard]] RetrievalState::ScoringLoaders scoring_loaders(std::weak_ptr<platform::shell::App> app);

// How long a caller waits for a model's look and load on their own thread (the embedder's, and
// the scoring models' of `RetrievalState`) before it goes on without the model; the load goes
// on, and a later call finds the model resident.
inline constexpr std::chrono::milliseconds kModelLoadWait{400};

using EmbedderNow = std::expected<EmbedderHandle, models::NotHereNow>;

// The embedder's look and load, handed to a thread of its own ("embedder-load"), so that the
// caller reads no model file: the slot's model when resident (at once); else its files' pins are
// checked and the model loaded there, one look at a time, every caller that comes meanwhile
// sharing its outcome. The outcome: the model; or why not, with the model's download going on in
// the background where one can (`models::present_or_fetch_in_background`); files here that the
// runtime refused come back with `fetching` false and the cause "unusable". `then`, when given,
// runs with the outcome on the loading thread (on the caller's when nothing is to be read). A
// state the application does not hold (a test's own) is looked at on the caller's thread.
[[nodiscard]] std::shared_future<EmbedderNow> start_embedder_road(RetrievalState& state, platform::shell::App& app,
                                                                  std::function<void(const EmbedderNow&)> then = {});

// The resident embedder for a live step or a command, which never waits for a download nor reads
// a model file on the caller's thread: the road of `start_embedder_road`, waited for at most
// `wait` (nullopt: to its end, or until `stop` is requested, the program's stop when `stop` is
// empty); NotHereNow with `loading` when the wait ends first.
[[nodiscard]] EmbedderNow embedder_present_now(RetrievalState& state, platform::shell::App& app,
                                               std::optional<std::chrono::milliseconds> wait = kModelLoadWait,
                                               std::stop_token stop = {});

// The embedder for work that needs it to go on (a watcher's batch, the launch catch-up, a kept
// file's reading): the slot's load (its files made present, downloaded if need be, then the
// model library's read) on a thread of its own, waited for to its end or until `stop` (the
// work's own, which the program's stop requests too), so that the program's exit never waits on
// that read, which it may leave. The text of why there is none.
[[nodiscard]] std::expected<EmbedderHandle, std::string> embedder_for_work(RetrievalState& state,
                                                                           const std::stop_token& stop);

// ---------------------------------------------------------------- callbacks for folder indexing

// The resident embedder, loaded when needed (the folder watcher and the launch catch-up).
using EmbedderProvider = std::function<std::expected<EmbedderHandle, std::string>()>;
[[nodiscard]] EmbedderProvider embedder_provider(std::shared_ptr<RetrievalState> state);

// `RetrievalState::is_session_pinned` of a source id (the launch catch-up).
using PinnedVersionCheck = std::function<store::PinnedVersion(std::string_view)>;
[[nodiscard]] PinnedVersionCheck pinned_version_check(std::shared_ptr<RetrievalState> state);

// ---------------------------------------------------------------- idle unloader

inline constexpr std::chrono::seconds kSweepPeriod{10};
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kLowMemoryIdleLimit{30};

// One sweep: unless a capture session is active, unloads the slots and then the dense cache
// that have been unused for the idle limit (30 s when memory is low, else 60 s).
void unload_idle(RetrievalState& state, bool capture_active, bool memory_low);

// Owns the "idle-unload" thread, which sweeps every kSweepPeriod on the retrieval state's clock.
// Each turn it looks `RetrievalState` up through the application, held weakly (once the
// application is gone the thread ends), and asks `capture_active` whether a live capture runs. Destroying the owner (with the
// application's state) stops the thread and joins it, unless the destruction runs on that
// thread or while this thread loads a model (the thread may be waiting for that slot): then it
// is stopped and left to end on its own, touching nothing of the owner.
class IdleUnloader {
 public:
  using MemoryProbe = std::function<bool()>;
  using CaptureProbe = std::function<bool()>;

  [[nodiscard]] static support::Result<std::shared_ptr<IdleUnloader>> start(std::weak_ptr<platform::shell::App> app,
                                                                           std::shared_ptr<support::Clock> clock,
                                                                           MemoryProbe memory_low,
                                                                           CaptureProbe capture_active);
  ~IdleUnloader();
  IdleUnloader(const IdleUnloader&) = delete;
  IdleUnloader& operator=(const IdleUnloader&) = delete;

  // Sweep turns completed so far (a turn during a capture unloads nothing but still counts).
  [[nodiscard]] std::uint64_t turns() const { return turns_->load(std::memory_order_acquire); }

 private:
  using Counter = std::atomic<std::uint64_t>;
  IdleUnloader(std::jthread worker, std::shared_ptr<Counter> turns) : turns_(std::move(turns)), worker_(std::move(worker)) {}
  // Shared with the thread, which may outlive the owner.
  std::shared_ptr<Counter> turns_;
  std::jthread worker_;
};

// Starts the idle unloader over the registered `RetrievalState` (its clock) and registers its
// owner as managed state. Fails with "failed to start the idle unloader: <reason>".
[[nodiscard]] support::Result<void> start_idle_unloader(platform::shell::App& app, IdleUnloader::MemoryProbe memory_low,
                                                       IdleUnloader::CaptureProbe capture_active);

// ---------------------------------------------------------------- folder watch

// The debounce of a granted folder's watch.
inline constexpr std::chrono::seconds kKeptFolderDebounce{2};

// The watch of a granted folder, or the watcher's error as its display text.
[[nodiscard]] std::expected<folder_index::FolderWatch, std::string> watch_kept_folder(const std::filesystem::path& root);

// ---------------------------------------------------------------- folder indexing events

inline constexpr std::string_view kFolderIndexProgressEvent = "folder-index-progress-event";
inline constexpr std::string_view kFolderIndexPausedEvent = "folder-index-paused-event";
inline constexpr std::string_view kFolderCatchUpEvent = "folder-catch-up-event";
inline constexpr std::string_view kFolderReindexBatchEvent = "folder-reindex-batch-event";
// A pass over a granted folder that the disk stopped: the folder stays unfinished.
inline constexpr std::string_view kFolderIndexStoppedEvent = "folder-index-stopped-event";
// A folder whose first indexing had to wait is searchable now.
inline constexpr std::string_view kFolderSearchableEvent = "folder-searchable-event";
// What it waited for: the embedder's download, or the next start (its first indexing was cut
// short and the launch catch-up finished it).
inline constexpr std::string_view kWaitedForModel = hold_text(HeldFor::model_download);
inline constexpr std::string_view kWaitedForLaunch = "launch";

class FolderIndexSink;

// Whether the disk that holds the store has less free room than the downloads keep free
// (`models::kSpaceMargin`): indexing stops there rather than fill the disk. Unknown room: no.
[[nodiscard]] bool store_disk_low(RetrievalState& state);
// What the machine gives this program's folder passes: the machine's own figures, with the
// program's memory level and document helper (`RetrievalState::memory_level`, `extraction`).
[[nodiscard]] indexer::IndexEnvironment index_environment(const RetrievalState& state);

// Each emitter sends its event to every window and ignores the outcome.
void emit_folder_index_progress(FolderIndexSink& sink, const indexer::IndexProgressUpdate& update);
void emit_folder_index_paused(FolderIndexSink& sink, bool paused);
void emit_folder_catch_up(platform::shell::App& app, std::string_view reason);
// Tells that a pass over the folder ended for want of disk room ("reason":"disk_full", with the
// same text a grant's reply gives); any other error sends nothing. Every pass that the disk
// stops tells it so: the grant's, the watcher's and the launch's.
void emit_folder_index_stopped(platform::shell::App& app, std::string_view source_id, const store::IndexError& error);
// Tells once, when a folder whose first indexing had to wait (`waited_for`) has become
// searchable, that it is: "folder-searchable-event" to every window, and a desktop notice
// naming the folder when no window is shown (the program in the tray), so that a user who left
// it waiting hears of it.
void tell_folder_searchable(platform::shell::App& app, std::string_view source_id, std::string_view display_path,
                            std::string_view waited_for);
// Nothing is sent without a first-change time; `now` is the current monotonic time.
void emit_folder_reindex_batch(platform::shell::App& app, support::Clock::MonoTime pass_started,
                               std::optional<support::Clock::MonoTime> first_change, support::Clock::MonoTime now);

// The sink of a pass over a granted folder: progress and pauses become events, and a pass holds
// while a live capture session pins the folders (a low battery never pauses a running pass).
// The application and the state must outlive the pass.
//
// Thread safety: the pass calls it on its own thread; the keep-alive thread (see keep_alive)
// shares only what is guarded by `sent_mutex_`.
class FolderIndexSink final : public indexer::IndexProgressSink {
 public:
  // `stop`, when given, is the watcher's own stop: a pass ends at its next file once it is
  // requested, and so it does when the program stops (the program's stop requests it).
  FolderIndexSink(platform::shell::App& app, std::string source_id, RetrievalState& state,
                  std::stop_source stop = {})
      : app_(app),
        source_id_(std::move(source_id)),
        state_(state),
        stop_(std::move(stop)),
        exiting_(app.stop_token(), RequestStop{stop_}) {}
  ~FolderIndexSink() override;
  FolderIndexSink(const FolderIndexSink&) = delete;
  FolderIndexSink& operator=(const FolderIndexSink&) = delete;

  void progress(const indexer::IndexProgressUpdate& update) override {
    if (hold_final_ && !update.work_remains()) {
      final_ = update;
      return;
    }
    send(update);
  }
  // The pass's last progress (all its work done) waits for release_final: a pass that finishes a
  // folder's indexing says 100 % only once the folder is recorded as finished, so the list
  // never shows it unfinished after that event. A pass that fails after its last batch never
  // says 100 %.
  void hold_final_progress() { hold_final_ = true; }
  void release_final() {
    if (final_) send(*final_);
    final_.reset();
  }
  // From here until the sink goes, whenever `indexer::kProgressInterval` passes without a
  // progress event, the latest one is sent again (none before the first, none while the pass
  // is held): the steps after a pass's last file (its last batch's writes, the walk's records,
  // the log's checkpoint, recording the folder) send an event only as each ends, and the front
  // end hears the pass at work until its end. Runs a thread ("folder-progress"); without one, nothing is sent
  // again.
  void keep_alive();
  // Runs the pass in one of `slots`: takes a place in line and waits for a slot now, gives it
  // back while the pass is held and takes one again, from the same place, before it goes on;
  // the sink gives back what it holds, and its place, when it goes. False when the program
  // stops while waiting for the first.
  [[nodiscard]] bool run_in(RunningSlots& slots);
  bool should_hold() override { return state_.has_session_pins(); }
  void paused(bool held) override;
  std::stop_token stop_token() override { return stop_.get_token(); }
  bool disk_full() override { return store_disk_low(state_); }

  [[nodiscard]] platform::shell::App& app() const { return app_; }
  [[nodiscard]] const std::string& source_id() const { return source_id_; }

 private:
  // Emits the update and notes it as the latest sent.
  void send(const indexer::IndexProgressUpdate& update);
  void send_again(std::stop_token stop);

  platform::shell::App& app_;
  std::string source_id_;
  RetrievalState& state_;
  std::stop_source stop_;
  std::stop_callback<RequestStop> exiting_;  // the program's stop stops this one
  // The pass's thread only.
  bool hold_final_ = false;
  std::optional<indexer::IndexProgressUpdate> final_;
  // Guarded by sent_mutex_, which is held while an event is emitted, so the keep-alive never
  // sends an update after a newer one.
  std::mutex sent_mutex_;
  std::condition_variable_any stop_wait_;  // woken by the keep-alive's stop only
  std::optional<indexer::IndexProgressUpdate> last_sent_;
  std::chrono::steady_clock::time_point last_event_at_{};
  bool held_ = false;
  // The pass's thread only: the slots it runs in, and whether it holds one now.
  RunningSlots* slots_ = nullptr;
  std::uint64_t place_ = 0;
  bool in_slot_ = false;
  // Declared last: stopped and joined first, while everything it reads is still there.
  std::jthread keep_alive_;
};

// ---------------------------------------------------------------- hold reasons and status

using LowBatteryCheck = std::function<bool()>;
// `platform::power::is_low_battery` of the process.
[[nodiscard]] LowBatteryCheck system_low_battery();

// The hold a live session or a low battery puts on folder work (on `work`, when given: a reason
// that does not hold it back is not asked): the first of them in `kHoldReasons`' order that
// holds, as its `held_bit` (`kHoldLiveSession` while the session pins the folders, the battery
// then not asked; else `kHoldLowBattery` on a low battery), else 0.
[[nodiscard]] std::uint8_t folder_hold(RetrievalState& state, const LowBatteryCheck& low_battery,
                                       std::optional<FolderWork> work = std::nullopt);

struct ReadingStatus {
  std::uint64_t files = 0;              // files waiting for text recognition
  std::optional<std::string> held_for;  // what holds recognition now, if anything
  friend bool operator==(const ReadingStatus&, const ReadingStatus&) = default;
};

struct FolderIndexStatus {
  std::optional<ReadingStatus> reading;  // present when a file waits for recognition
  std::vector<store::HardFile> hard_files;
  std::uint64_t hard_file_count = 0;
};

// The text-recognition part of a folder's status. The caller holds the store lock; the hold
// tests are made only when files wait. Errors are the store error's text.
[[nodiscard]] std::expected<FolderIndexStatus, std::string> folder_index_status(
    RetrievalState& state, store::Store& locked_store, std::string_view source_id,
    const LowBatteryCheck& low_battery = system_low_battery());

}  // namespace velmorrith::desktop::retrieval
