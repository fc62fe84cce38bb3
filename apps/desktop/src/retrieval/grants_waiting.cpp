#include "retrieval/grants_waiting.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"
#include "velmorrith/platform/network_changes.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::retrieval {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

namespace {

// How often the thread looks whether the model has come (its stop ends the wait between looks).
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
    if (!granted) {
      support::diag("GW-01", "{} {}", id, granted.error());
    } else if (!waits_for_embedder(state, id)) {
      // Indexed at last, with no command of the user's: the user hears of it.
      tell_folder_searchable(app, id, folder.display_path, kWaitedForModel);
    }
  }
  return true;
}

// The embedder's download tried again by itself while folders wait for it: the first attempt
// the registry's retry wait after a failure is seen, each further one twice as long after the
// one before, up to models::kRetryMost, and one at once when the machine's network comes up (or
// once a download that ran meanwhile has failed); a model that came starts the steps again.
class DownloadRetry {
 public:
  // One turn's look, on the program's clock; `network_came_up`: the machine's network came up
  // since the last turn, and an attempt is due at once.
  void turn(shell::App& app, const support::Clock& clock, bool network_came_up) {
    const std::shared_ptr<models::ModelRegistry> models = models::registry(app);
    const auto entry = models->status_of(models::ModelRole::embedder);
    if (!entry || entry->status == models::ModelState::downloading) {
      next_.reset();
      // Heard while a download runs, which may have begun on the network that went: should it
      // fail, the next attempt comes at once.
      heard_meanwhile_ = heard_meanwhile_ || network_came_up;
      return;
    }
    if (entry->status == models::ModelState::ready) {
      next_.reset();
      step_.reset();
      heard_meanwhile_ = false;
      return;
    }
    // A model the build cannot fetch, or files here that were refused (a new download is the
    // user's to ask for), is not tried again by itself.
    if (!models::available_in_this_build(models->spec_for(models::ModelRole::embedder))) return;
    if (entry->status == models::ModelState::failed && entry->cause == egress::FailureCause::unusable) return;
    const auto now = clock.monotonic_now();
    if (!step_) step_ = models->retry_after();
    network_came_up = network_came_up || std::exchange(heard_meanwhile_, false);
    if (network_came_up) next_ = now;
    if (!next_) {
      next_ = now + *step_;
      return;
    }
    if (now < *next_) return;
    next_.reset();
    step_ = std::min<support::Clock::Duration>(*step_ * 2, std::max<support::Clock::Duration>(models::kRetryMost, *step_));
    auto prefetch = app.try_state<models::ModelPrefetch>();
    if (!prefetch) return;
    // The registry holds a failed download back for its retry wait, against every search that
    // needs the model trying again; this attempt is due on this schedule, which waits as long
    // by the clock, and a network that came up within that wait is heard at once.
    models->allow_retry_now(models::ModelRole::embedder);
    support::diag("GW-03", "the embedder's download is tried again by itself");
    (void)models::fetch_in_background(prefetch, app.handle(), models::ModelRole::embedder);
  }

 private:
  std::optional<support::Clock::Duration> step_;   // the wait before the next attempt
  std::optional<support::Clock::MonoTime> next_;   // when it is due, once a failure is seen
  bool heard_meanwhile_ = false;                   // the network came up during a download
};

void look_after(const std::weak_ptr<shell::App>& weak, const std::stop_token& stop) {
  bool tried = false;
  DownloadRetry retry;
  // The kernel's word that the network came up; without it, the steps alone.
  auto network = platform::network::NetworkChanges::open();
  if (!network) support::diag("GW-04", "{}", network.error().message);
  std::shared_ptr<support::Clock> clock;
  for (;;) {
    {
      auto app = weak.lock();
      if (!app || stop.stop_requested()) break;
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
      retry.turn(*app, *clock, network && network->came_up());
    }
    if (!clock->sleep_for(kLookEvery, stop)) break;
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
  // The thread's own stop (the registry's stop_all), which the program's stop requests too.
  std::stop_source stop;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto worker = support::spawn_named("grant-wait", [weak = std::weak_ptr<shell::App>(app), stop, ended,
                                                    exiting = app->stop_token()] {
    const std::stop_callback linked(exiting, RequestStop{stop});
    try {
      look_after(weak, stop.get_token());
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
