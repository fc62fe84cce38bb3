#include "models/model_prefetch.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::models {

namespace shell = platform::shell;
using namespace std::chrono_literals;

ModelPrefetch::~ModelPrefetch() {
  std::lock_guard lk(worker_mutex);
  support::join_unless_self(worker);
  support::join_unless_self(asked_worker);
  support::join_unless_self(voice_worker);
}

void prefetch_pass(const LiveTranscription& live, shell::App& app, const EnsureFn& ensure, const VoiceEnsureFn& voice,
                   std::stop_token stop) {
  auto closing = [&stop] { return stop.stop_requested(); };
  const std::shared_ptr<ModelRegistry> models = registry(app);
  // The voice model first, not waiting for a live session: a session that starts without it
  // runs without a detector until it comes. It comes from other hosts than the catalogue's, so
  // its failure (told by its entry) does not hold them back.
  if (auto s = models->status_of(ModelRole::voice_activity); s && s->status != ModelState::ready && voice_model_available()) {
    if (closing()) return;
    (void)(voice ? voice(app) : ensure_voice_model(app));
  }
  static constexpr ModelRole kOrder[] = {ModelRole::embedder, ModelRole::reranker, ModelRole::answer_check,
                                         ModelRole::repeat_check, ModelRole::multilingual_rerank};
  for (ModelRole role : kOrder) {
    if (closing()) return;
    if (auto s = models->status_of(role); s && s->status == ModelState::ready) continue;
    const ModelSpec& spec = models->spec_for(role);
    // A model the build cannot fetch is passed over, so the models after it still come.
    if (!available_in_this_build(spec) && !models->development_files(spec)) continue;
    if (role == ModelRole::answer_check) {
      const auto wanted = models->wanted_roles();
      if (std::find(wanted.begin(), wanted.end(), role) == wanted.end()) continue;
    }
    while (live.running()) {
      if (closing()) return;
      live.clock->sleep_for(2s, stop);
    }
    if (closing()) return;
    auto r = ensure ? ensure(app, spec) : ensure_model(app, spec);
    if (!r) return;
  }
}

bool start_prefetch(std::shared_ptr<ModelPrefetch> prefetch, std::shared_ptr<shell::App> app,
                    LiveTranscription live, EnsureFn ensure) {
  std::lock_guard lk(prefetch->worker_mutex);
  if (prefetch->wake.stop_requested() || app->stopping()) return false;
  if (prefetch->running.exchange(true)) return true;
  // An earlier thread gave up the right to run passes, so it has ended or is just returning.
  if (prefetch->worker.joinable()) prefetch->worker.join();
  auto t = support::spawn_named("model-prefetch", [prefetch, app, live = std::move(live), ensure = std::move(ensure)] {
    for (;;) {
      try {
        prefetch_pass(live, *app, ensure, prefetch->voice_ensure, prefetch->wake.get_token());
      } catch (...) {
        // A failed pass is dropped; the status list already shows what failed.
      }
      prefetch->running.store(false);
      if (!prefetch->pending.exchange(false)) return;
      if (prefetch->running.exchange(true)) return;
    }
  });
  if (!t) {
    prefetch->running.store(false);
    return true;
  }
  prefetch->worker = std::move(*t);
  return true;
}

void stop_prefetch(ModelPrefetch& prefetch) {
  // The downloads it waits on see this and end at their next chunk.
  prefetch.wake.request_stop();
  std::jthread worker, asked_worker, voice_worker;
  {
    std::lock_guard lk(prefetch.worker_mutex);
    worker = std::move(prefetch.worker);
    asked_worker = std::move(prefetch.asked_worker);
    voice_worker = std::move(prefetch.voice_worker);
    prefetch.asked.clear();
  }
  support::join_unless_self(worker);
  support::join_unless_self(asked_worker);
  support::join_unless_self(voice_worker);
}

// ---- the fetch on demand

namespace {

// The thread body: the queued roles in turn, until none is left or the program is closing. A
// failure ends only that role's fetch: its entry already says so.
void fetch_asked(const std::shared_ptr<ModelPrefetch>& prefetch, shell::App& app) {
  for (;;) {
    ModelRole role;
    {
      std::lock_guard lk(prefetch->worker_mutex);
      prefetch->fetching.reset();
      if (prefetch->wake.stop_requested() || prefetch->asked.empty()) return;
      role = prefetch->asked.front();
      prefetch->asked.erase(prefetch->asked.begin());
      prefetch->fetching = role;
    }
    try {
      const ModelSpec& spec = registry(app)->spec_for(role);
      (void)(prefetch->asked_ensure ? prefetch->asked_ensure(app, spec) : ensure_model(app, spec));
    } catch (...) {
      // Dropped like a failed pass: the status list shows what failed.
    }
  }
}

// The voice model's fetch on its own thread; its failure is told by its entry.
bool fetch_voice_model(const std::shared_ptr<ModelPrefetch>& prefetch, std::shared_ptr<shell::App> app) {
  if (prefetch->voice_fetching) return true;
  // An earlier thread cleared the mark under this lock as its last step, so it has ended or is
  // just returning.
  if (prefetch->voice_worker.joinable()) support::join_unless_self(prefetch->voice_worker);
  prefetch->voice_fetching = true;
  auto t = support::spawn_named("voice-fetch", [prefetch, app = std::move(app)] {
    try {
      (void)(prefetch->voice_ensure ? prefetch->voice_ensure(*app) : ensure_voice_model(*app));
    } catch (...) {
      // Dropped like a failed pass: the status list shows what failed.
    }
    std::lock_guard lk(prefetch->worker_mutex);
    prefetch->voice_fetching = false;
  });
  if (!t) {
    prefetch->voice_fetching = false;
    return false;
  }
  prefetch->voice_worker = std::move(*t);
  return true;
}

std::string not_here_text(const ModelSpec& spec) {
  std::string what(wire_name(spec.role));
  std::replace(what.begin(), what.end(), '_', ' ');
  return fmt::format("the {} model {} is not on this computer yet", what, spec.name);
}

}  // namespace

bool fetch_in_background(const std::shared_ptr<ModelPrefetch>& prefetch, std::shared_ptr<shell::App> app,
                         ModelRole role) {
  std::lock_guard lk(prefetch->worker_mutex);
  if (prefetch->wake.stop_requested()) return false;
  // What a live session needs goes beside the queue, never behind it.
  if (role == ModelRole::voice_activity) return fetch_voice_model(prefetch, std::move(app));
  if (prefetch->fetching == role) return true;
  if (std::find(prefetch->asked.begin(), prefetch->asked.end(), role) != prefetch->asked.end()) return true;
  prefetch->asked.push_back(role);
  // The running thread takes the new role before it ends: it looks under this lock.
  if (prefetch->fetching || prefetch->asked.size() > 1) return true;
  // An earlier thread found the queue empty under this lock, so it has ended or is just returning.
  if (prefetch->asked_worker.joinable()) support::join_unless_self(prefetch->asked_worker);
  auto t = support::spawn_named("model-fetch", [prefetch, app = std::move(app)] { fetch_asked(prefetch, *app); });
  if (!t) {
    prefetch->asked.clear();
    return false;
  }
  prefetch->asked_worker = std::move(*t);
  return true;
}

std::expected<ModelPaths, NotHereNow> present_or_fetch_in_background(shell::App& app, const ModelSpec& spec) {
  const ModelRole role = spec.role;
  const std::shared_ptr<ModelRegistry> models = registry(app);
  auto files = local_model_if_present(app, spec);
  if (files) {
    models->mark_present(role);
    return std::move(*files);
  }
  // A check the program's stop ended says nothing of the files: nothing is fetched for them.
  if (files.error() == NotPresent::stopped) return std::unexpected(NotHereNow{std::string(shell::kShuttingDownText), false});
  if (!available_in_this_build(spec)) return std::unexpected(NotHereNow{unavailable_text(spec), false});
  NotHereNow out{not_here_text(spec), false};
  const auto entry = models->status_of(role);
  if (entry && entry->status == ModelState::downloading) {
    out.fetching = true;
  } else if (!entry || entry->status != ModelState::failed || models->failure_retry_due(role)) {
    // A failure is tried again by the next need of the model once a minute has passed.
    if (auto prefetch = app.try_state<ModelPrefetch>()) out.fetching = fetch_in_background(prefetch, app.handle(), role);
  }
  return std::unexpected(std::move(out));
}

}  // namespace velmorrith::desktop::models
