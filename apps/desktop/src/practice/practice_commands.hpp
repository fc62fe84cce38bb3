#pragma once
// Handlers of the session history and practice commands, registered in the command table.
// The history commands are synchronous; the practice commands run on the async runtime, and
// the reading of a session file on its blocking pool.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "practice/session_files.hpp"
#include "velmorrith/platform/shell.hpp"
#include "wire/wire_practice.hpp"

namespace velmorrith::desktop::practice {


void session_file_read(platform::shell::CommandRequest req);
void practice_session_file_questions(platform::shell::CommandRequest req);
void practice_session_file_feedback(platform::shell::CommandRequest req);
void practice_feedback(platform::shell::CommandRequest req);
void practice_note_questions(platform::shell::CommandRequest req);

void private_session_save(platform::shell::CommandRequest req);
void private_session_list(platform::shell::CommandRequest req);
void private_session_get(platform::shell::CommandRequest req);
void private_session_delete(platform::shell::CommandRequest req);
void private_session_delete_all(platform::shell::CommandRequest req);
void private_session_apply_retention(platform::shell::CommandRequest req);
void practice_asked_questions(platform::shell::CommandRequest req);
void practice_weak_spots(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::practice
