#include "retrieval/grants_waiting.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <stop_token>
#include <utility>
#include <vector>

#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "retrieval/folder_grants.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::retrieval {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

namespace {

// How often the thread looks whether the model has come, and sees its stop flag.
constexpr auto kLookEvery = 250ms;

using Waiting = std::map<std::string, EmbedderWaits::Folder, std::less<>>;

bool embedder_ready(shell::App& app) {
  const auto entry = models::registry(app)->status_of(models::ModelRole::embedder);
  return entry && entry->status == models::ModelState::ready;
}

// The folders of `taken` that are still kept and have not had their first pass: one revoked,
// wiped or granted whole meanwhile is not granted again.
Waiting still_unfinished(RetrievalState& state, Waiting taken) {
  auto guard = state.store.lock();
  if (!guard) return {};
  auto kept = (*guard)->kept_folders();
  if (!kept) return {};
  Waiting out;
  for (const store::KeptFolder& f : *kept) {
    if (f.pipeline_version) continue;
    if (auto it = taken.find(f.id); it != taken.end()) out.insert(std::move(*it));
  }
  return out;
}

// One turn: once the embedder's entry is ready, every waiting folder is granted again on the
// grant's own road (which keeps it waiting once more if the model is still not loadable). True
// while folders wait and the program runs.
bool look_after_once(shell::App& app, RetrievalState& state, bool& tried) {
  EmbedderWaits& waits = state.watcher_registry.embedder_waits;
  const bool ready = embedder_ready(app);
  // A ready model that did not load is not tried again until its entry has changed.
  if (!ready) tried = false;
  Waiting taken;
  {
    std::lock_guard lock(waits.mutex);
    if (waits.folders.empty()) return false;
    if (!ready || tried) return true;
    taken = std::exchange(waits.folders, {});
  }
  tried = true;
  for (auto& [id, folder] : still_unfinished(state, std::move(taken))) {
    if (app.stopping()) break;
    auto granted = grant_folder(app.handle(), state, folder.root, folder.display_path);
    if (!granted) support::diag("GW-01", "{} {}", id, granted.error());
  }
  return true;
}

void look_after(const std::weak_ptr<shell::App>& weak, const std::shared_ptr<std::atomic<bool>>& stop,
                const std::stop_token& exiting) {
  bool tried = false;
  std::shared_ptr<support::Clock> clock;
  for (;;) {
    {
      auto app = weak.lock();
      if (!app || app->stopping() || stop->load(std::memory_order_acquire)) break;
      auto state = app->try_state<RetrievalState>();
      if (!state) break;
      clock = state->clock;
      if (!look_after_once(*app, *state, tried)) {
        // Ended with nothing waiting: the next folder that waits starts a new thread.
        std::lock_guard lock(state->watcher_registry.embedder_waits.mutex);
        if (state->watcher_registry.embedder_waits.folders.empty()) {
          state->watcher_registry.embedder_waits.running = false;
          return;
        }
        continue;
      }
    }
    if (!clock->sleep_for(kLookEvery, exiting) || stop->load(std::memory_order_acquire)) break;
  }
  // Stopped: the folders stay listed as waiting; a start finds them again.
  if (auto app = weak.lock()) {
    if (auto state = app->try_state<RetrievalState>()) {
      std::lock_guard lock(state->watcher_registry.embedder_waits.mutex);
      state->watcher_registry.embedder_waits.running = false;
    }
  }
}

}  // namespace

void wait_for_embedder(const std::shared_ptr<shell::App>& app, RetrievalState& state, std::string id, fs::path root,
                       std::string display_path) {
  EmbedderWaits& waits = state.watcher_registry.embedder_waits;
  {
    std::lock_guard lock(waits.mutex);
    waits.folders.insert_or_assign(std::move(id), EmbedderWaits::Folder{std::move(root), std::move(display_path)});
    if (waits.running || app->stopping()) return;
    waits.running = true;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto worker = support::spawn_named("grant-wait", [weak = std::weak_ptr<shell::App>(app), stop, ended,
                                                    exiting = app->stop_token()] {
    try {
      look_after(weak, stop, exiting);
    } catch (...) {
      support::diag("GW-02", "the wait for the embedder ended: {}", support::current_exception_text());
    }
    ended->store(true, std::memory_order_release);
  });
  if (!worker) {
    support::diag("GW-02", "could not start the wait for the embedder: {}", worker.error().message);
    std::lock_guard lock(waits.mutex);
    waits.running = false;
    return;
  }
  state.watcher_registry.keep(WatcherThread{std::move(*worker), std::move(stop), std::move(ended)});
}

bool waits_for_embedder(RetrievalState& state, std::string_view id) {
  EmbedderWaits& waits = state.watcher_registry.embedder_waits;
  std::lock_guard lock(waits.mutex);
  return waits.folders.contains(id);
}

void stop_waiting_for_embedder(RetrievalState& state, std::string_view id) {
  EmbedderWaits& waits = state.watcher_registry.embedder_waits;
  std::lock_guard lock(waits.mutex);
  if (id.empty()) {
    waits.folders.clear();
  } else if (auto it = waits.folders.find(id); it != waits.folders.end()) {
    waits.folders.erase(it);
  }
}

void hold_unfinished_for_embedder(shell::App& app) {
  auto state = app.try_state<RetrievalState>();
  if (!state || embedder_ready(app)) return;
  std::vector<store::KeptFolder> unfinished;
  std::map<std::string, std::string, std::less<>> display;
  {
    auto guard = state->store.lock();
    if (!guard) return;
    auto kept = (*guard)->kept_folders();
    if (!kept) return;
    for (store::KeptFolder& f : *kept) {
      if (!f.pipeline_version) unfinished.push_back(std::move(f));
    }
    if (unfinished.empty()) return;
    // The display paths, read only when a folder waits (the summaries count every folder's rows).
    auto rows = (*guard)->local_source_summaries();
    if (!rows) return;
    for (store::SourceSummary& r : *rows) display.emplace(std::move(r.id), std::move(r.display_path));
  }
  for (store::KeptFolder& f : unfinished) {
    auto it = display.find(f.id);
    wait_for_embedder(app.handle(), *state, f.id, fs::path(f.root_path), it != display.end() ? it->second : f.root_path);
  }
  // The model is asked for once; its download tells its own end, and its arrival starts the passes.
  (void)models::present_or_fetch_in_background(app, models::registry(app)->spec_for(models::ModelRole::embedder));
}

}  // namespace velmorrith::desktop::retrieval
