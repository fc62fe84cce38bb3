#pragma once
// The background prefetch of the on-device models: one thread "model-prefetch" at a time walks
// the catalogue and makes every model that is not ready present, waiting while a live
// transcription runs so that no download competes with it. Progress and failures reach the
// front end only through the models' status list and events. The program's exit step stops and
// joins it.
//
// Thread safety: `running`, `pending` and `stopping` are single atomic exchanges; the thread
// handle is kept under its own mutex.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "models/models.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::live {
class TranscriptBridge;
}  // namespace velmorrith::desktop::live

namespace velmorrith::desktop::models {

// Managed state.
struct ModelPrefetch {
  ModelPrefetch() = default;
  ModelPrefetch(const ModelPrefetch&) = delete;
  ModelPrefetch& operator=(const ModelPrefetch&) = delete;
  // Joins a thread still running, unless this is that thread dropping the last handle.
  ~ModelPrefetch();

  std::atomic<bool> running{false};   // a thread exists and owns the right to run passes
  std::atomic<bool> pending{false};   // one more pass was asked for
  std::atomic<bool> stopping{false};  // the program is closing: no pass starts or goes on
  std::mutex worker_mutex;
  std::jthread worker;  // the latest thread; an earlier one has ended or is ending
};

// How a pass makes one model present; ensure_model unless a test puts its own in.
using EnsureFn = std::function<std::expected<ModelPaths, std::string>(platform::shell::App& app, const ModelSpec& spec)>;

// Starts the thread unless one runs or the program is closing.
void start_prefetch(std::shared_ptr<ModelPrefetch> prefetch, std::shared_ptr<platform::shell::App> app,
                    std::shared_ptr<live::TranscriptBridge> bridge, EnsureFn ensure = {});
// One walk: every role that is not ready (the answer check only when wanted), each after the
// live transcription has ended (asking every 2 s); the first failure ends the walk.
void prefetch_pass(live::TranscriptBridge& bridge, platform::shell::App& app, const EnsureFn& ensure = {},
                   const std::atomic<bool>* stopping = nullptr);
// The exit step: no further pass, downloads cancelled, the thread joined. Call after the live
// transcription has stopped (a pass waits for it).
void stop_prefetch(ModelPrefetch& prefetch);

}  // namespace velmorrith::desktop::models
