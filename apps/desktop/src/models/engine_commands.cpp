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

void local_ai_engine_status(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return Reply::ok(wire::write_engine_status(ai_engine::is_ready())); });
}

void local_ai_engine_retry(CommandRequest req) {
  // A retry may download the runtime: it runs in the command's task, never on the delivering
  // thread.
  base::on_task(std::move(req), base::args(base::state<LocalAiEngine>("engine")),
                [](CommandRequest&, const std::shared_ptr<LocalAiEngine>& engine) {
                  return Reply::ok(wire::write_engine_status(start(*engine)));
                });
}

}  // namespace velmorrith::desktop::models
