/*
 * Runs the hidden reading window as a small state machine driven by passes of ocr_worker_check,
 * which come from the timer thread, from recheck_window's kicks, or both at once. A pass weighs
 * window presence, holds, waiting work and silence, then opens the window, closes it or leaves it.
 * The window's own calls feed back through touch, which resets the silence count, and ocr_idle,
 * which decides whether it should go on. The mutex busy keeps these decisions from interleaving,
 * and OcrWorker keeps the threads behind them so that they can be stopped and joined.
 */
#include "retrieval/ocr_window.hpp"

#include <cstddef>

#include "retrieval/ocr_reader.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/power.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::retrieval {

namespace shell = platform::shell;
namespace fs = std::filesystem;

void OcrWindow::touch() {
  auto guard = last_activity.lock();
  if (guard) **guard = clock->monotonic_now();
}

bool OcrWindow::low_battery() const {
  return environment.low_battery ? environment.low_battery() : platform::power::is_low_battery();
}

bool checked_version_differs(const fs::path& path, std::string_view expected) {
  // The note holds one version string; anything longer is not a note this program wrote.
  constexpr std::size_t kNoteLimit = 4096;
  const auto content = support::read_file(path, kNoteLimit);
  if (!content) return true;
  if (!unicode::is_valid_utf8(*content)) return true;
  // Only the file's side is trimmed: a note of "1.4.2" with a trailing newline matches the version
  // "1.4.2".
  return unicode::trim(*content) != expected;
}

void note_checked_version(const OcrWindow& window) {
  if (!checked_version_differs(window.checked_version_path, window.app_version)) return;
  (void)support::write_file_atomically(window.checked_version_path, window.app_version, {.mode = 0644});
}

namespace {

bool held(shell::App& app, RetrievalState& retrieval, const OcrWindow& window) {
  (void)app;
  // The battery is only asked when no session pins the folders.
  return folder_hold(retrieval, [&window] { return window.low_battery(); }, FolderWork::reading) != kHoldNone;
}

// Waiting files settle the answer before the version file is read. With none waiting, a note of
// "1.0" under version "1.1" still gives work if some file was read before, so an update brings the
// window up once more. A failed lock or query counts as no work.
bool work_pending(RetrievalState& retrieval, const OcrWindow& window) {
  auto guard = retrieval.store.lock();
  if (!guard) return false;
  auto waiting = (*guard)->next_waiting_ocr();
  if (waiting && *waiting) return true;
  if (!checked_version_differs(window.checked_version_path, window.app_version)) return false;
  auto read = (*guard)->any_ocr_read();
  return read && *read;
}

bool expired(OcrWindow& window, support::Clock::MonoTime now) {
  auto guard = window.last_activity.lock();
  if (!guard || !**guard) return false;
  const auto last = ***guard;
  // The caller reads now before this lock is taken, so a touch in between can leave a later time
  // here; that is fresh activity, not silence.
  if (last > now) return false;
  // The cast drops fractions: 299.9 s counts as 299 and stays open, 300 s expires.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= kReadingWindowSilence;
}

void build_reading_window(shell::App& app, OcrWindow& window) {
  shell::WindowConfig config;
  config.label = std::string(kReadingWindowLabel);
  config.route = "/ocr-reader.html";
  config.title = "Velmorrith: reading scans";
  config.width = 320;
  config.height = 240;
  config.visible = false;
  config.focused = false;
  // Starts as success; the branches below overwrite it, the second one only on failure.
  shell::Result<void> built;
  if (window.environment.create_window) {
    built = window.environment.create_window(app, std::move(config));
  } else if (auto made = app.create_window(std::move(config)); !made) {
    built = std::unexpected(made.error());
  }
  if (!built) {
    support::diag("OC-01", "{}", built.error().message);
    return;
  }
  // Starts the silence count at the build. With last_activity left empty, expired would answer
  // false, and a window that makes no call would not be closed for silence.
  window.touch();
  if (window.environment.start_reader) {
    window.environment.start_reader(app);
  } else {
    start_ocr_reader(app);
  }
}

}  // namespace

bool ocr_work_pending(shell::App& app) {
  return work_pending(*app.state<RetrievalState>(), *app.state<OcrWindow>());
}

void ocr_worker_check(shell::App& app) {
  // A program that is ending opens no window and starts no reading.
  if (app.stopping()) return;
  auto window = app.state<OcrWindow>();
  auto retrieval = app.state<RetrievalState>();
  std::unique_lock busy(window->busy);
  const bool present = app.window_exists(kReadingWindowLabel);
  const bool is_held = held(app, *retrieval, *window);
  // Short-circuits, so the store and the version file are left alone when the window exists or a
  // hold applies.
  const bool work = !present && !is_held && work_pending(*retrieval, *window);
  const bool is_expired = expired(*window, window->clock->monotonic_now());
  if (present && (is_held || is_expired)) {
    // close_reading_window locks busy itself, and the mutex is not recursive: keeping it here
    // would deadlock.
    busy.unlock();
    close_reading_window(app);
    return;
  }
  // Stopping is asked again because the program may have begun to end while the checks above ran.
  if (!present && !is_held && !is_expired && work && !app.stopping()) build_reading_window(app, *window);
}

void close_reading_window(shell::App& app) {
  auto window = app.state<OcrWindow>();
  std::lock_guard busy(window->busy);
  if (auto w = app.get_window(kReadingWindowLabel)) (void)w->close();
  if (auto worker = app.try_state<OcrWorker>()) worker->stop_reader();
  auto guard = window->last_activity.lock();
  if (guard) **guard = std::nullopt;
}

// The call itself counts as activity, so a reader told to go on gets a full silence period again.
bool ocr_idle(shell::App& app) {
  auto window = app.state<OcrWindow>();
  auto retrieval = app.state<RetrievalState>();
  window->touch();
  {
    // The scope ends before the close is spawned, as the closing thread needs busy too.
    std::lock_guard busy(window->busy);
    if (!held(app, *retrieval, *window) && work_pending(*retrieval, *window)) return false;
  }
  if (auto worker = app.try_state<OcrWorker>()) {
    worker->spawn("kept-ocr-close", [](shell::App& a) { close_reading_window(a); });
  }
  return true;
}


// ---------------------------------------------------------------- OcrWorker

shell::Result<std::shared_ptr<OcrWorker>> OcrWorker::start(std::weak_ptr<shell::App> app,
                                                           std::shared_ptr<support::Clock> clock) {
  std::shared_ptr<OcrWorker> worker(new OcrWorker(app));
  auto t = support::spawn_named("kept-ocr-worker", [app, clock](std::stop_token stop) {
    // The first pass runs before any sleep. The strong handle lives in the loop body, so it is
    // released before the condition sleeps and does not keep the application alive for a period.
    do {
      auto strong = app.lock();
      if (!strong) return;
      ocr_worker_check(*strong);
    } while (clock->sleep_for(kOcrWorkerPeriod, stop));
  });
  if (!t) return support::fail("failed to start the reading-window worker: {}", t.error().message);
  worker->worker_ = std::move(*t);
  return worker;
}

// The caller holds mutex_. A set done flag means the thread is at its end, so the join is brief;
// threads still running stay listed for a later call.
void OcrWorker::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void OcrWorker::spawn(std::string name, std::function<void(shell::App&)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto t = support::spawn_named(std::move(name), [app = app_, fn = std::move(fn), done] {
    // The strong handle is gone before done is set. If it was the last one, the application is
    // torn down on this very thread, which is why the destructor must not join itself.
    if (auto strong = app.lock()) fn(*strong);
    done->store(true, std::memory_order_release);
  });
  if (!t) {
    support::diag("OC-02", "{}", t.error().message);
    return;
  }
  std::lock_guard lk(mutex_);
  reap_locked();
  tasks_.push_back(Task{std::move(*t), std::move(done)});
}

void OcrWorker::set_reader(std::jthread reader, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lk(mutex_);
  if (reader_.thread.joinable()) {
    reader_.thread.request_stop();
    // The old reader is parked among the tasks rather than joined here, where the wait would hold
    // mutex_ and the caller's pass.
    tasks_.push_back(std::move(reader_));
  }
  reap_locked();
  reader_ = Task{std::move(reader), std::move(done)};
}

void OcrWorker::stop_reader() {
  std::lock_guard lk(mutex_);
  if (reader_.thread.joinable()) reader_.thread.request_stop();
}

namespace {
void join_or_leave(std::jthread& t) {
  if (!t.joinable()) return;
  t.request_stop();
  support::join_unless_self(t);  // the last handle to the application may drop on this thread
}
}  // namespace

OcrWorker::~OcrWorker() {
  std::list<Task> tasks;
  Task reader;
  {
    // The threads are moved out under the lock and joined without it, since one of them may still
    // need mutex_ in spawn or stop_reader to finish.
    std::lock_guard lk(mutex_);
    tasks = std::move(tasks_);
    reader = std::move(reader_);
  }
  join_or_leave(worker_);
  join_or_leave(reader.thread);
  for (auto& t : tasks) join_or_leave(t.thread);
}

shell::Result<void> start_ocr_window(shell::App& app, const fs::path& data_dir, std::string app_version,
                                     std::shared_ptr<support::Clock> clock, OcrEnvironment env) {
  // Must come before the worker starts, because its first pass asks for this state at once. The
  // clock is copied here and moved below, so both share it.
  app.manage(std::make_shared<OcrWindow>(data_dir / "ocr-checked-version", std::move(app_version), clock,
                                         std::move(env)));
  VEL_ASSIGN_OR_RETURN(auto worker, OcrWorker::start(app.handle(), std::move(clock)));
  app.manage(std::move(worker));
  return {};
}

void recheck_window(platform::shell::App& app) {
  if (app.stopping()) return;
  if (auto worker = app.try_state<OcrWorker>()) {
    worker->spawn("kept-ocr-kick", [](platform::shell::App& a) { ocr_worker_check(a); });
  }
}

}  // namespace velmorrith::desktop::retrieval
