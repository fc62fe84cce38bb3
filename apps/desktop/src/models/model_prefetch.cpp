#include "models/model_prefetch.hpp"

#include <algorithm>

#include "live/transcript_bridge.hpp"
#include "velmorrith/support/thread.hpp"

namespace velmorrith::desktop::models {

namespace shell = platform::shell;
using namespace std::chrono_literals;

ModelPrefetch::~ModelPrefetch() {
  std::lock_guard lk(worker_mutex);
  support::join_unless_self(worker);
}

void prefetch_pass(live::TranscriptBridge& bridge, shell::App& app, const EnsureFn& ensure,
                   const std::atomic<bool>* stopping) {
  auto closing = [stopping] { return stopping != nullptr && stopping->load(); };
  static constexpr ModelRole kOrder[] = {ModelRole::embedder, ModelRole::reranker, ModelRole::answer_check,
                                         ModelRole::repeat_check, ModelRole::multilingual_rerank};
  for (ModelRole role : kOrder) {
    if (closing()) return;
    if (auto s = status_of(role); s && s->status == ModelState::ready) continue;
    // A model the build cannot fetch is passed over, so the models after it still come.
    if (!available_in_this_build(spec_for(role)) && !development_files(spec_for(role))) continue;
    if (role == ModelRole::answer_check) {
      const auto wanted = wanted_roles();
      if (std::find(wanted.begin(), wanted.end(), role) == wanted.end()) continue;
    }
    while (live::transcript_bridge_is_active(bridge)) {
      if (closing()) return;
      bridge.env().clock->sleep_for(2s);
    }
    if (closing()) return;
    auto r = ensure ? ensure(app, spec_for(role)) : ensure_model(app, spec_for(role));
    if (!r) return;
  }
}

void start_prefetch(std::shared_ptr<ModelPrefetch> prefetch, std::shared_ptr<shell::App> app,
                    std::shared_ptr<live::TranscriptBridge> bridge, EnsureFn ensure) {
  std::lock_guard lk(prefetch->worker_mutex);
  if (prefetch->stopping.load() || prefetch->running.exchange(true)) return;
  // An earlier thread gave up the right to run passes, so it has ended or is just returning.
  if (prefetch->worker.joinable()) prefetch->worker.join();
  auto t = support::spawn_named("model-prefetch", [prefetch, app, bridge, ensure = std::move(ensure)] {
    for (;;) {
      try {
        prefetch_pass(*bridge, *app, ensure, &prefetch->stopping);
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
    return;
  }
  prefetch->worker = std::move(*t);
}

void stop_prefetch(ModelPrefetch& prefetch) {
  prefetch.stopping.store(true);
  cancel_downloads_for_exit();
  std::jthread worker;
  {
    std::lock_guard lk(prefetch.worker_mutex);
    worker = std::move(prefetch.worker);
  }
  support::join_unless_self(worker);
}

}  // namespace velmorrith::desktop::models
