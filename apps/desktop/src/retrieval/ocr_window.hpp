#pragma once
// The reading window of kept-folder text recognition: when the hidden window "kept-ocr" exists.
// A worker pass opens it when files wait and nothing holds reading back (a live session pinning
// the folders, or a low battery), and closes it on a hold or after 300 s without a call from it.
// On Linux the window's page is replaced by a native reader (ocr_reader.hpp) that starts with
// the window and calls the same six commands.
//
// Threads: the worker "kept-ocr-worker" (a pass at once, then every 30 s on the injected clock),
// short-lived kick threads (one pass each) and close threads, and the reader. `OcrWorker`, a
// managed state, owns them all and joins them when the application's state is dropped; each
// holds the application only weakly between its turns.
//
// Lock order: `busy`, the store lock (inside `ocr_work_pending`), `last_activity`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::desktop::retrieval {

inline constexpr std::string_view kReadingWindowLabel = "kept-ocr";
inline constexpr std::chrono::seconds kReadingWindowSilence{300};
inline constexpr std::chrono::seconds kOcrWorkerPeriod{30};

// What the worker asks of its surroundings; tests replace them.
struct OcrEnvironment {
  std::function<bool()> low_battery;  // null: the platform's battery probe
  // Starts the native reader for the window just built; null: the reader of ocr_reader.hpp.
  std::function<void(platform::shell::App&)> start_reader;
  // Builds the window through the shell; null: `App::create_window`.
  std::function<platform::shell::Result<void>(platform::shell::App&, platform::shell::WindowConfig)> create_window;
};

// Managed state, one per process, registered before the worker starts.
struct OcrWindow {
  OcrWindow(std::filesystem::path checked_version, std::string version, std::shared_ptr<support::Clock> time,
            OcrEnvironment env)
      : checked_version_path(std::move(checked_version)),
        app_version(std::move(version)),
        clock(std::move(time)),
        environment(std::move(env)) {}

  // Constant after construction.
  const std::filesystem::path checked_version_path;  // data directory / "ocr-checked-version"
  const std::string app_version;
  const std::shared_ptr<support::Clock> clock;
  const OcrEnvironment environment;

  // When the window was built or last called a command; empty at start and after a close.
  support::PoisonableMutex<std::optional<support::Clock::MonoTime>> last_activity{"reading window activity lock"};
  // Held while a worker pass, an idle decision or a window close runs.
  std::mutex busy;

  // Renews `last_activity` (a poisoned lock leaves it as it was).
  void touch();
  [[nodiscard]] bool low_battery() const;
};

// True unless the file holds `expected` (after trimming white space): missing, unreadable and
// non-UTF-8 files differ.
[[nodiscard]] bool checked_version_differs(const std::filesystem::path& path, std::string_view expected);
// Writes the version file when it differs; a failed write is ignored.
void note_checked_version(const OcrWindow& window);

// Whether files wait (or, before the version file holds this version, any file was read).
[[nodiscard]] bool ocr_work_pending(platform::shell::App& app);
// One worker pass (opens, closes or leaves the window).
void ocr_worker_check(platform::shell::App& app);
// Closes the window if it exists and forgets the last activity.
void close_reading_window(platform::shell::App& app);
// The decision behind `kept_ocr_idle`: false while work waits and nothing holds; otherwise
// true, with the window's close started on a thread of its own.
[[nodiscard]] bool ocr_idle(platform::shell::App& app);

// Owns the worker's threads. Destroying it stops and joins them all (a thread that runs the
// destruction itself is left to end on its own).
class OcrWorker {
 public:
  [[nodiscard]] static platform::shell::Result<std::shared_ptr<OcrWorker>> start(
      std::weak_ptr<platform::shell::App> app, std::shared_ptr<support::Clock> clock);
  ~OcrWorker();
  OcrWorker(const OcrWorker&) = delete;
  OcrWorker& operator=(const OcrWorker&) = delete;

  // Runs `fn` on a new short-lived thread named `name`, with the application if it still lives.
  void spawn(std::string name, std::function<void(platform::shell::App&)> fn);
  // Replaces the reader thread; the previous reader is asked to stop and joined later (it may
  // be waiting for a decision of the pass that replaces it). `done` is set by the reader's end.
  void set_reader(std::jthread reader, std::shared_ptr<std::atomic<bool>> done);
  // Asks the reader to stop after its current page (the window was closed).
  void stop_reader();

 private:
  OcrWorker(std::weak_ptr<platform::shell::App> app) : app_(std::move(app)) {}
  void reap_locked();

  std::weak_ptr<platform::shell::App> app_;
  std::mutex mutex_;  // guards the two below
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  Task reader_;
  std::jthread worker_;  // constant after start
};

// Registers `OcrWindow` and starts `OcrWorker`; part of the program's start.
[[nodiscard]] platform::shell::Result<void> start_ocr_window(platform::shell::App& app,
                                                            const std::filesystem::path& data_dir,
                                                            std::string app_version,
                                                            std::shared_ptr<support::Clock> clock,
                                                            OcrEnvironment env);

// Starts one worker pass on a short-lived thread and returns at once (after a grant, a watcher
// pass that queued files, and the start and end of a capture session).
void recheck_window(platform::shell::App& app);
}  // namespace velmorrith::desktop::retrieval
