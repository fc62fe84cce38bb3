#pragma once
// The command handlers of the capture session: each reads its arguments and the managed
// capture session (and the retrieval state where the session pins or unpins folders), runs the
// session's body (capture_session.hpp) and replies at once, on the delivering thread.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::live {

void capture_session_start(platform::shell::CommandRequest req);
void capture_session_renew(platform::shell::CommandRequest req);
void capture_session_stop(platform::shell::CommandRequest req);
void capture_session_is_active(platform::shell::CommandRequest req);
void capture_session_mic_name(platform::shell::CommandRequest req);
void restart_mic_capture(platform::shell::CommandRequest req);
void mic_diagnosis(platform::shell::CommandRequest req);
// The default input device's name, or null; without a capture session, null.
void audio_default_input_name(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::live
