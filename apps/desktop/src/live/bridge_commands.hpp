#pragma once
// The command handlers of the live transcription, the model prefetch and the speech model: each
// reads its arguments and managed state, runs the body and replies. `transcript_bridge_stop` and
// `_prewarm` wait on threads or models and run as tasks; the others answer at once. The start's
// wrapper lives with the other argument readers of its family in commands.cpp.

#include <expected>
#include <string>

#include "velmorrith/platform/shell.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::desktop::base {
class Args;
}  // namespace velmorrith::desktop::base

namespace velmorrith::desktop::live {

using platform::shell::CommandRequest;

// The start's arguments: "cloud" (null or absent: none), "keyterms", "micQuestions" (default
// off) and "sessionShape" (default interview), read in that order.
[[nodiscard]] std::expected<wire::StartArgs, std::string> read_start_args(const base::Args& args);

void transcript_bridge_stop(CommandRequest req);
void transcript_bridge_prewarm(CommandRequest req);
void transcript_bridge_pause(CommandRequest req);
void transcript_bridge_resume(CommandRequest req);
void transcript_bridge_is_active(CommandRequest req);
void transcript_bridge_is_paused(CommandRequest req);
void transcript_bridge_idle_seconds(CommandRequest req);
void transcript_bridge_levels(CommandRequest req);
void transcript_bridge_stats(CommandRequest req);
void transcript_bridge_mark_activity(CommandRequest req);
void transcript_bridge_set_cloud_allowed(CommandRequest req);
void transcript_bridge_provide_cloud_socket(CommandRequest req);

void models_prefetch_start(CommandRequest req);
void models_want_answer_check(CommandRequest req);
void models_download_again(CommandRequest req);

void speech_model_state(CommandRequest req);
void speech_model_download(CommandRequest req);
void speech_model_cancel(CommandRequest req);

}  // namespace velmorrith::desktop::live
