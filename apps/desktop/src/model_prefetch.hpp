#pragma once
// The background prefetch of the on-device models: one detached thread "model-prefetch" at a
// time walks the catalogue and makes every model that is not ready present, waiting while a
// live transcription runs so that no download competes with it. Progress and failures reach the
// front end only through the models' status list and events.
//
// Thread safety: `running` and `pending` are single atomic exchanges; nothing else is shared.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "models.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop {
class TranscriptBridge;
}

namespace velmorrith::models {

// Managed state.
struct ModelPrefetch {
  std::atomic<bool> running{false};  // a thread exists and owns the right to run passes
  std::atomic<bool> pending{false};  // one more pass was asked for
};

// How a pass makes one model present; ensure_model unless a test puts its own in.
using EnsureFn = std::function<std::expected<ModelPaths, std::string>(platform::shell::App& app, const ModelSpec& spec)>;

// Starts the thread unless one runs.
void start_prefetch(std::shared_ptr<ModelPrefetch> prefetch, std::shared_ptr<platform::shell::App> app,
                    std::shared_ptr<desktop::TranscriptBridge> bridge, EnsureFn ensure = {});
// One walk: every role that is not ready (the answer check only when wanted), each after the
// live transcription has ended (asking every 2 s); the first failure ends the walk.
void prefetch_pass(desktop::TranscriptBridge& bridge, platform::shell::App& app, const EnsureFn& ensure = {});

}  // namespace velmorrith::models
