#include "models/engine_commands.hpp"

#include <memory>

#include "base/args.hpp"
#include "base/command.hpp"
#include "models/local_ai_engine.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::models {

using platform::shell::CommandRequest;
using platform::shell::Reply;

namespace {

// What the reply says of a failed start, in plain words; the failure's own text, with the files
// and hosts it names, is the diagnostics line "[AE-01]" (and "[AE-02]" for the copy beside the
// program).
std::string plain_failure(std::string_view error) {
  if (error.find("local_ai_engine_load_failed") != std::string_view::npos || error.find("commit() failed") != std::string_view::npos) {
    return "the on-device AI engine's library will not load on this computer";
  }
  return "the on-device AI engine's library is not beside the program, and it could not be fetched";
}

// The reply, with the last start's failure when the engine is not ready: an engine that cannot
// run says why, not only that it does not.
Reply engine_status(bool ready, const std::shared_ptr<LocalAiEngine>& engine) {
  std::optional<std::string> error;
  if (!ready && engine) {
    if (auto guard = engine->last_error.lock(); guard && **guard) error = plain_failure(***guard);
  }
  return Reply::ok(wire::write_engine_status(ready, error));
}

}  // namespace

void local_ai_engine_status(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest& r) {
    const bool ready = ai_engine::is_ready();
    return engine_status(ready, ready ? nullptr : r.app->try_state<LocalAiEngine>());
  });
}

void local_ai_engine_retry(CommandRequest req) {
  // A retry may download the runtime: it runs in the command's task, never on the delivering
  // thread.
  base::on_task(std::move(req), base::args(base::state<LocalAiEngine>("engine")),
                [](CommandRequest&, const std::shared_ptr<LocalAiEngine>& engine) {
                  return engine_status(start(*engine), engine);
                });
}

}  // namespace velmorrith::desktop::models
