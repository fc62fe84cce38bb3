#pragma once
// The updater: a background poll of the signed feed on the product's update host, staging of a
// verified installer in the data directory, and its installation on request or when the
// program exits. Every request goes through the egress layer; every trust decision is
// update_verify's.
//
// Thread safety: the context is shared by the poll thread, the blocking pool and the run-event
// handler. The offer lives under its own mutex, held only to read or replace it; one more
// mutex serialises staging, installing and the exit step, so that two of them never write the
// staged files at once and an installation never starts a file another call is replacing.

#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

#include "base/notices.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/update-verify/update_verify.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::support {
class FileSystem;
}  // namespace velmorrith::support

namespace velmorrith::desktop::account {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One GET: the whole body, or nothing on any failure (the caller reports "network").
using Fetcher = std::function<std::optional<Bytes>(const std::string& url, update_verify::HostKind kind,
                                                   const Headers& headers, std::uint64_t cap,
                                                   std::chrono::milliseconds timeout)>;

inline constexpr std::uint64_t kFeedCap = 1'048'576;
inline constexpr std::uint64_t kPackageCap = 629'145'600;
inline constexpr std::chrono::seconds kFeedTimeout{15};
inline constexpr std::chrono::seconds kPackageTimeout{300};

using wire::InstallOutcome;
using wire::UpdateState;

struct StagedMeta {
  std::string version;
  std::string signature;
};

// The staged record: {"version": ..., "signature": ...}, both strings; other keys ignored.
[[nodiscard]] std::optional<StagedMeta> parse_staged(std::string_view text);

// What the build and the process supply besides the configuration; tests replace parts.
struct Environment {
  update_verify::Hosts hosts = update_verify::build_hosts();
  Fetcher fetcher;                            // empty: egress::fetch, with `transport`
  egress::TransportSettings transport;        // how egress::fetch reaches the hosts
  std::function<bool()> live_session;         // empty: the shared capture session's flag
  std::shared_ptr<support::Clock> clock;      // empty: the system clock
  // The folder the installer copy goes to; empty: $XDG_CACHE_HOME (else $HOME/.cache) +
  // "velmorrith/updates". None when neither is usable.
  std::function<std::optional<fs::path>()> installer_folder;
  // Starts the installer copy with its arguments; empty: a detached process of its own.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> launch;
  // The staged files' and the preferences' writes go through it; null: the real file system.
  // REQUIRES: it outlives the context.
  support::FileSystem* fs = nullptr;
  // Tells the user a notice once (base/notices.hpp): damaged preferences reset to the default.
  // Empty: told to no one.
  std::function<void(base::Notice)> tell;
};

class UpdaterContext {
 public:
  UpdaterContext(fs::path data_dir, std::string current_version, std::string public_key, std::string endpoint_template,
                 Environment env);
  ~UpdaterContext();
  UpdaterContext(const UpdaterContext&) = delete;
  UpdaterContext& operator=(const UpdaterContext&) = delete;

  [[nodiscard]] const fs::path& data_dir() const { return data_dir_; }
  [[nodiscard]] const std::string& current_version() const { return current_version_; }
  [[nodiscard]] support::Clock& clock() const { return *env_.clock; }

  // The feed check; fails with "network" or an address text, keeping the earlier offer.
  [[nodiscard]] std::expected<UpdateState, std::string> fetch_feed(const std::string& install_id);
  [[nodiscard]] UpdateState state();
  [[nodiscard]] std::optional<StagedMeta> read_staged() const;
  void clear_staged() const;
  // Downloads, verifies and stages the current offer.
  [[nodiscard]] std::expected<UpdateState, std::string> stage();
  [[nodiscard]] std::expected<InstallOutcome, std::string> install();
  // One poll: the feed check, and staging when an update is available and auto-install is on.
  [[nodiscard]] std::expected<UpdateState, std::string> check_now(const std::string& install_id);
  // The automatic-install preference; true (the default) when "update-prefs.json" is missing,
  // without a word: a first start and a user who removed the file on purpose cannot be told
  // apart, and neither has a preference to lose.
  // One that is damaged, or something else in its place, is set aside and the user told that
  // the preferences were reset; one that cannot be read is told once and left where it is.
  [[nodiscard]] bool read_prefs() const;
  [[nodiscard]] std::expected<void, std::string> write_prefs(bool auto_install) const;
  [[nodiscard]] bool live_session_running() const { return env_.live_session && env_.live_session(); }

  // Starts the thread "updater"; the system's reason when it refuses the thread.
  [[nodiscard]] support::Result<void> spawn_poll_thread();
  // Starts "update-restart": 600 ms on, `app` is asked to exit with code 0.
  bool spawn_restart(std::weak_ptr<platform::shell::App> app);
  // Cancels every download of the updater, then stops and joins both threads (never the
  // calling one). Downloads asked for afterwards end as failed at once.
  void stop_threads();
  // Only the first half: every download under way ends within a moment, and none starts.
  // Returns at once; for the program's stop request, before anything is joined.
  void stop_downloads() { stopping_.request_stop(); }
  // The exit step: the threads end; with auto-install on, a staged update is installed.
  void on_exit();

  // Polls the thread "updater" has run, and the minutes it has looked at the time (for its
  // timing checks).
  [[nodiscard]] int polls_run() const { return polls_.load(); }
  [[nodiscard]] int poll_turns() const { return turns_.load(); }

 private:
  std::optional<Bytes> fetch(const std::string& url, update_verify::HostKind kind, const Headers& headers,
                             std::uint64_t cap, std::chrono::milliseconds timeout) const;
  std::expected<InstallOutcome, std::string> install_locked();
  void poll_loop(std::stop_token stop);

  fs::path data_dir_;
  std::string current_version_;
  std::string public_key_;
  std::string endpoint_template_;
  std::string target_ = "linux";
  std::string arch_ = "x86_64";
  Environment env_;

  std::mutex offer_mu_;
  std::optional<update_verify::Feed> offer_;
  std::mutex files_mu_;  // staging, installing, the exit step
  mutable std::mutex prefs_mu_;           // a damaged preferences file is judged by one reader at a time
  mutable bool prefs_unreadable_told_ = false;  // guarded by prefs_mu_

  std::mutex threads_mu_;
  std::jthread poll_;
  std::jthread restart_;
  // The updater's own stop, requested when it stops (by the program's stop, its poll thread's
  // stop or the exit step): each download hears it as it goes and ends as cancelled.
  std::stop_source stopping_;
  std::atomic<int> polls_{0};
  std::atomic<int> turns_{0};
};

// The context from the configuration's "updater" settings ("pubkey" a string, "endpoints" a
// list whose first entry is a string); null without them.
[[nodiscard]] std::shared_ptr<UpdaterContext> plugin_config(const json::Value& plugins, const fs::path& data_dir,
                                                            std::string current_version, Environment env = {});

// What a test program puts in place of the build's hosts, key and installer folder (the
// shipped program has none).
struct Overrides {
  update_verify::Hosts hosts;
  std::string endpoint_template;
  std::string public_key;
  std::optional<fs::path> installer_folder;
};

// Setup: the context from the configuration's plugin settings and the program's version (with
// `overrides` over them when given), its files written through `files` (null: the real file
// system), registered as shared state, and its poll.
// Fails, for the start to end with it, when the system refuses the poll's thread.
[[nodiscard]] support::Result<void> start(platform::shell::App& app, const fs::path& data_dir, json::Value plugins,
                                          std::string version, const std::optional<Overrides>& overrides = std::nullopt,
                                          support::FileSystem* files = nullptr);
// The exit step, when the program has an updater.
void run_exit_step(platform::shell::App& app);

void update_check(platform::shell::CommandRequest req);
void update_download(platform::shell::CommandRequest req);
void update_install(platform::shell::CommandRequest req);
void update_ready(platform::shell::CommandRequest req);
void update_prefs_get(platform::shell::CommandRequest req);
void update_prefs_set(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::account
