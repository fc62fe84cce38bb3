#pragma once
// Handlers of the session history and practice list commands, registered in the command table.
// The history commands are synchronous; the two practice lists run on the async runtime.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop {

void private_session_save(platform::shell::CommandRequest req);
void private_session_list(platform::shell::CommandRequest req);
void private_session_get(platform::shell::CommandRequest req);
void private_session_delete(platform::shell::CommandRequest req);
void private_session_delete_all(platform::shell::CommandRequest req);
void private_session_apply_retention(platform::shell::CommandRequest req);
void practice_asked_questions(platform::shell::CommandRequest req);
void practice_weak_spots(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop
