#pragma once
// The on-device models: their catalogue (names, files, sizes, pins, purpose texts), the lookups
// that find and check a model's files without downloading, and the downloads with the program's
// model registry (its status list, listeners and download locks) and the events
// "models:progress" and "models:needed".
//
// The registry is one object per program, made at set-up from `Settings` (what the program
// takes of its surroundings for its models) and managed as the program's state; the functions
// that take the App find it there, and a test without a running program makes its own.
//
// Thread safety: every function may be called from any thread. `ensure_model` blocks (it may
// download for minutes): call it on a worker, never on the shell's loop. Two calls for one role
// download once (a per-role download lock); different roles download in parallel. Lock order:
// a role's download lock, then the status list; no lock is held while a listener runs. A
// download holds the registry it reports to (through the App's state) until it ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/disks.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/shared_disk_read.hpp"

namespace velmorrith::support {
class FileSystem;
}  // namespace velmorrith::support

namespace velmorrith::desktop::models {

namespace fs = std::filesystem;

// ---- catalogue

// The five catalogue models, then the voice-activity model, which has an entry in the status
// list (and its events) but is no catalogue entry: one file of its own, kept in "models/vad" and
// fetched by voice_model's ensure_voice_model. spec_for is never asked for it.
enum class ModelRole : std::uint8_t {
  embedder = 0,
  reranker = 1,
  answer_check = 2,
  repeat_check = 3,
  multilingual_rerank = 4,
  voice_activity = 5,
};
inline constexpr std::size_t kRoleCount = 5;    // catalogue entries
inline constexpr std::size_t kStatusCount = 6;  // status entries: the catalogue's and the voice model's

[[nodiscard]] std::string_view wire_name(ModelRole role);   // "answer_check"
[[nodiscard]] std::string_view debug_name(ModelRole role);  // "AnswerCheck"

struct ModelFile {
  std::string_view remote_path;  // below the entry's base_url on the model hub
  std::string_view local_name;   // name in the model's cache directory and on the product's origins
  std::string_view sha256;       // the pin; empty while the deployment sets none (never matches)
  std::uint64_t size_bytes = 0;
};

// One catalogue entry; entries are static and handed around by reference.
struct ModelSpec {
  std::string_view source_dir;  // development location, relative to the development base
  std::string_view name;        // also the cache directory's name
  std::string_view label;       // purpose text of its downloads (a literal: egress keeps the view)
  std::string_view base_url;    // model hub base; empty: the product's origins only
  ModelFile model;
  ModelFile tokenizer;
  ModelRole role = ModelRole::embedder;

  // The graph's and the tokenizer's catalogue sizes together.
  [[nodiscard]] std::uint64_t size_bytes() const { return model.size_bytes + tokenizer.size_bytes; }
};

// The program's own five entries (the deployment's names, sizes, pins and hub URLs).
[[nodiscard]] std::array<ModelSpec, kRoleCount> built_in_catalogue();
// Whether the build pins both of the model's files. A model it does not pin is never fetched,
// never marked ready from the cache, and its loaders answer unavailable_text.
[[nodiscard]] bool available_in_this_build(const ModelSpec& spec);
// "the <what> model <name> is not available in this build".
[[nodiscard]] std::string unavailable_text(const ModelSpec& spec);

using ModelPaths = std::pair<fs::path, fs::path>;  // (graph, tokenizer)

// data directory / "models" / <name>; creates nothing.
[[nodiscard]] std::expected<fs::path, std::string> cache_dir(const platform::shell::App& app, const ModelSpec& spec);
// A development build's unpinned files are first looked for in the folder that this environment
// variable names (an absolute path holding <name>/<graph> and <name>/<tokenizer>, the cache's
// layout), then in the development location; see ModelRegistry::development_files.
inline constexpr std::string_view kDevModelDirVariable = "VELMORRITH_DEV_MODEL_DIR";
// What a check of a file against its pin found.
enum class PinCheck : std::uint8_t {
  matches,     // read whole: its SHA-256 equals the pin exactly
  differs,     // read whole: another SHA-256 (an empty pin matches nothing)
  unreadable,  // it could not be opened or read (not there, a folder, a failing disk)
  stopped,     // the check's stop came first: nothing is known of the file, which stays as it is
};
// Reads the whole file in steps that leave the disk to the rest of the program
// (support::read_sharing_the_disk with `how`) and compares its SHA-256 with `pin`. A stop on
// `how.stop` ends the check within one step as `stopped`: a caller never takes that for a file
// that is missing or damaged.
[[nodiscard]] PinCheck file_matches_pin(const fs::path& path, std::string_view pin, const support::SharedRead& how);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// ---- status list

enum class ModelState : std::uint8_t { ready = 0, downloading = 1, waiting = 2, failed = 3 };
[[nodiscard]] std::string_view wire_name(ModelState state);

struct NoSpace {
  std::uint64_t need_bytes = 0;
  std::uint64_t free_bytes = 0;
  friend bool operator==(const NoSpace&, const NoSpace&) = default;
};

struct ModelStatus {
  std::optional<std::uint64_t> total_bytes;  // of the running download, when announced
  std::optional<NoSpace> no_space;
  std::uint64_t size_bytes = 0;
  std::uint64_t done_bytes = 0;
  ModelState status = ModelState::waiting;
  ModelRole id = ModelRole::embedder;
  // Why the last attempt failed; set only while the entry is failed.
  std::optional<egress::FailureCause> cause;
  // False for a model the build has no pins for: it stays waiting and never comes.
  bool available = true;
  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};
// Whether the entry tells files here that were refused when loaded (failed, cause "unusable"):
// only a download again, or a load that succeeds, changes that.
[[nodiscard]] inline bool told_unusable(const ModelStatus& s) {
  return s.status == ModelState::failed && s.cause == egress::FailureCause::unusable;
}

// {"id", "status", "sizeBytes", "doneBytes", "totalBytes", then only when set "noSpace",
// "cause" and "message" (the failure's wire word and the user's text), and "available": false
// for a model this build cannot fetch}
[[nodiscard]] std::string status_json(const ModelStatus& status);

using ProgressListener = std::function<void(const ModelStatus&)>;
using NeededListener = std::function<void(ModelRole)>;

// A failed model is tried again by the next call that needs it, but not sooner than this after
// the failure: until then that call answers the failure's text at once.
inline constexpr std::chrono::seconds kRetryAfter{60};

// When a download last failed, so that its next attempt waits until kRetryAfter has passed; any
// thread may call it.
class RetryWait {
 public:
  void note_failed(support::Clock::MonoTime now);
  void forget();
  // How long before `now` the failure was noted, while that is less than kRetryAfter (or the
  // wait `set_after` gave); nothing once it has passed or when no failure is noted.
  [[nodiscard]] std::optional<support::Clock::Duration> waiting_since(support::Clock::MonoTime now) const;
  // The wait after a failure, in place of kRetryAfter.
  void set_after(support::Clock::Duration after);

 private:
  mutable std::mutex mutex_;
  std::optional<support::Clock::MonoTime> failed_at_;
  support::Clock::Duration after_ = kRetryAfter;
};

// The longest a model that folders wait for waits between two attempts of its download by
// itself: the first comes the retry wait after its failure, and each further one twice as long
// after the one before, up to this.
inline constexpr std::chrono::minutes kRetryMost{30};

// The free space every download leaves on the disk.
inline constexpr std::uint64_t kSpaceMargin = 52'428'800;

// The disk-room check over a free figure already known: nothing when the disk has room for
// `bytes` more and still keeps kSpaceMargin free, or when the figure is unknown; otherwise the
// need (bytes + margin, saturating) and the free bytes.
[[nodiscard]] std::optional<NoSpace> room_shortfall(std::optional<std::uint64_t> free, std::uint64_t bytes);

// Rate-limited progress of one download: at most one report per 100 ms.
struct DownloadProgress {
  ModelRole role = ModelRole::embedder;
  std::uint64_t before = 0;  // catalogue sizes of the files already handled
  std::uint64_t after = 0;   // catalogue sizes of the files still to come
  support::Clock::MonoTime last{};
};

// ---- the registry

// What the models take from the program's surroundings; an empty member: the build's or the
// machine's own.
struct Settings {
  std::optional<std::array<ModelSpec, kRoleCount>> catalogue;
  std::optional<std::vector<std::string>> origins;
  std::optional<fs::path> development_base;
  std::function<std::vector<platform::disks::Disk>()> disks;
  std::shared_ptr<support::Clock> clock;
  // The wait after a failed download before the next may begin; empty: kRetryAfter.
  std::optional<support::Clock::Duration> retry_after;
  // Replaces the file write (tmp, target, bytes), for a failing disk; the error is an errno.
  std::function<std::expected<void, int>(const fs::path&, const fs::path&, std::span<const std::uint8_t>)> write;
  // Replaces read(2) in the steps of the pin checks of the models' files, for a slow disk.
  std::function<ssize_t(int fd, char* buffer, std::size_t size)> check_read;
};

class ModelRegistry {
 public:
  // `file_system`: what the model folders and files are made through (it outlives the registry);
  // nullptr: the real one.
  explicit ModelRegistry(Settings settings = {}, support::FileSystem* file_system = nullptr);
  ModelRegistry(const ModelRegistry&) = delete;
  ModelRegistry& operator=(const ModelRegistry&) = delete;
  ~ModelRegistry();

  // ---- catalogue
  // The five entries in use, in role order; they live as long as the registry.
  [[nodiscard]] std::span<const ModelSpec> catalogue() const;
  [[nodiscard]] const ModelSpec& spec_for(ModelRole role) const;
  // The origins the files are fetched from, first to last.
  [[nodiscard]] std::vector<std::string> origins() const;
  // The development location's two files (under the development base; empty paths in a shipped
  // build).
  [[nodiscard]] ModelPaths model_file_path(const ModelSpec& spec) const;
  // A development build's unpinned files of the model, when both are there: first in the folder
  // that kDevModelDirVariable names, then in the development location. Nothing in a build
  // without a development base (a shipped build): there the variable is never read.
  [[nodiscard]] std::optional<ModelPaths> development_files(const ModelSpec& spec) const;
  [[nodiscard]] support::Clock& clock() const;
  [[nodiscard]] support::FileSystem& file_system() const;
  // Writes, fsyncs and renames (a failed rename leaves the temporary file for the next attempt);
  // the errno on failure.
  [[nodiscard]] std::expected<void, int> write_file(const fs::path& tmp, const fs::path& target,
                                                    std::span<const std::uint8_t> bytes) const;
  // How a pin check of the models' files reads: the settings' read, ended by `stop`.
  [[nodiscard]] support::SharedRead check_read(std::stop_token stop) const;

  // ---- status list
  // {"models": [...]} of the whole list.
  [[nodiscard]] std::string summary_json() const;
  [[nodiscard]] std::optional<ModelStatus> status_of(ModelRole role) const;
  [[nodiscard]] std::vector<ModelStatus> status_summary() const;
  void mark_ready(ModelRole role);
  // Files of `role` found here: ready, unless they are told unusable (being here does not make
  // them ready) or the entry is ready already (not told again at every use).
  void mark_present(ModelRole role);
  // The two ways an entry turns failed outside a download of ensure_model; both keep the
  // failure's time for failure_retry_due, leave the entry's other fields as they are and tell
  // the progress listener, under the status list's lock only (cheap, no file touched).
  //  - mark_failed(role): the model could not be had for a use and the caller knows no cause of
  //    its own (a session that found the embedder missing): the entry keeps the cause its last
  //    download gave it, so what the user reads stays that download's text.
  //  - mark_failed(role, cause): the caller knows why. `FailureCause::unusable` only when the
  //    model's own library refused its files on loading (the user's remedy: download it again);
  //    a failure of the call itself (memory, a thread, a device) is that call's error and marks
  //    nothing. For a model fetched outside ensure_model (the voice model), its download's cause.
  void mark_failed(ModelRole role);
  void mark_failed(ModelRole role, egress::FailureCause cause);
  // For a model fetched outside ensure_model (the voice model): the needed listener hears of
  // it; its download begins (downloading from nothing, the last failure cleared).
  void mark_needed(ModelRole role);
  void mark_downloading(ModelRole role);
  // Turns the entry failed for `cause` (its other fields stay; `no_space` set when given) and
  // tells the listener.
  void fail_entry(ModelRole role, egress::FailureCause cause, std::optional<NoSpace> no_space = std::nullopt);
  // How many times an entry of `role` turned failed and was reported so far (downloads, the
  // free-space check and mark_failed); only grows.
  [[nodiscard]] std::uint64_t failures_reported(ModelRole role) const;
  void reset_failed();
  // The role's failed download may begin again at once, before its retry wait has passed: a
  // caller whose own schedule made an attempt due (the folders' wait for the embedder, when the
  // machine's network came up) asks for it just before the attempt. The entry stays failed.
  void allow_retry_now(ModelRole role);
  void want_role(ModelRole role);
  [[nodiscard]] std::vector<ModelRole> wanted_roles() const;
  void set_progress_listener(ProgressListener listener);
  void set_needed_listener(NeededListener listener);

  // The wait after a failed download before the next may begin (kRetryAfter unless the settings
  // gave another).
  [[nodiscard]] support::Clock::Duration retry_after() const;
  // Whether the role's failed download may be tried again now: it failed at least kRetryAfter
  // ago (or its entry is not failed at all).
  [[nodiscard]] bool failure_retry_due(ModelRole role) const;
  // The failure's text when the role's entry failed less than kRetryAfter ago; nothing
  // otherwise.
  [[nodiscard]] std::optional<std::string> recent_failure_text(ModelRole role) const;

  // ---- disks
  // Free bytes of the disk holding `path`; nothing when no disk matches.
  [[nodiscard]] std::optional<std::uint64_t> available_space_for(const fs::path& path) const;
  // The disk-room check of room_shortfall on the disk holding `path`.
  [[nodiscard]] std::optional<NoSpace> room_shortfall(const fs::path& path, std::uint64_t bytes) const;

  // Passes the download's progress on to the status list and its listener, at most once per
  // 100 ms on the registry's clock.
  void download_progress(DownloadProgress& p, std::uint64_t done, std::optional<std::uint64_t> total);
  // The lock that admits one download of `role` at a time.
  [[nodiscard]] std::mutex& download_lock(ModelRole role);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program's registry: the one its set-up made; an App set up without one (a bare test
// shell) is given the built-in one at its first use.
[[nodiscard]] std::shared_ptr<ModelRegistry> registry(platform::shell::App& app);

// ---- downloads

// Why local_model_if_present has no files to give.
enum class NotPresent : std::uint8_t {
  absent,   // a file is missing, unreadable or not the pinned one, or the build pins none
  stopped,  // the program is closing and its stop ended the files' check: nothing is known of them
};

// The model's files when they are on this computer: the development files, or both cache files
// matching their pins. Never downloads, changes no status, emits nothing. The checks hear the
// program's stop (ClosingForExit) and end within one read step of it, as `stopped`.
[[nodiscard]] std::expected<ModelPaths, NotPresent> local_model_if_present(platform::shell::App& app,
                                                                          const ModelSpec& spec);

// Makes the model present: free-space check, pinned download of its two files, atomic write,
// status updates. Returns (graph, tokenizer) or a user text ("could not resolve app data
// directory: ...", one of user_message's, or unavailable_text for a model the build has no pins
// for: then nothing is emitted or fetched). Its pin checks and its download hear the program's
// stop (ClosingForExit): a stop ends it with kShuttingDownText, and on its account no file is
// removed or fetched, the entry is not failed and nothing more is told. A model folder that
// cannot be made, or a file in it that cannot be created, fails the entry as "disk" (or
// "no_space") before any byte is fetched: each file's temporary file is created before its first
// request.
[[nodiscard]] std::expected<ModelPaths, std::string> ensure_model(platform::shell::App& app, const ModelSpec& spec);

// Before a download again: the data folder's copy of each model told unusable (its files here
// were refused when loaded), the voice model's file among them, is removed, so its download
// brings every file again rather than finding them here. A development copy is never removed.
void discard_unusable(platform::shell::App& app);

// Whether this program is closing: its model downloads end at their next chunk then, whoever
// waits on them (a grant, a search, the prefetch, the voice model's fetch).
[[nodiscard]] bool closing_for_exit(platform::shell::App& app);

// closing_for_exit as a stop token, for the downloads that hear one: its stop is requested with
// the program's stop or by the prefetch's exit step, whichever comes first. Made by the thread
// that downloads, and kept while the download runs.
class ClosingForExit {
 public:
  explicit ClosingForExit(platform::shell::App& app);
  ClosingForExit(const ClosingForExit&) = delete;
  ClosingForExit& operator=(const ClosingForExit&) = delete;

  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Request> program_;
  std::optional<std::stop_callback<Request>> exit_step_;
};

// Installs the listeners that emit "models:progress" and "models:needed" and marks ready every
// model whose files are present (by size; nothing is hashed or downloaded).
void startup_scan(platform::shell::App& app);

// The user text of a failure's cause; the internal text is printed as "[MD-01] <internal>"
// when diagnostics are on.
[[nodiscard]] std::string user_message(egress::FailureCause cause, std::string_view internal);

}  // namespace velmorrith::desktop::models
