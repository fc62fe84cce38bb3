#pragma once
// The command handlers of the local inference engine: its status, answered at once, and a retry
// of its start, which may download the runtime and so runs in the command's task.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::models {

void local_ai_engine_status(platform::shell::CommandRequest req);
void local_ai_engine_retry(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::models
