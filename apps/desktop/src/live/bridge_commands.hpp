#pragma once
// The command handlers of the live transcription, the model list, the model prefetch, the speech
// model and the transcript repair gate: each reads its arguments and managed state, runs the
// body and replies. `transcript_bridge_start`, `_stop` and `_prewarm` wait on threads or models
// and run as tasks; the others answer at once.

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

// A task: the parameters are read in the task, in their order ("capture", "bridge",
// "retrieval", then the JSON arguments), before the bridge is touched.
void transcript_bridge_start(CommandRequest req);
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

// The status list of the on-device models ({"models": [...]}).
void models_state(CommandRequest req);
void models_prefetch_start(CommandRequest req);
void models_want_answer_check(CommandRequest req);
void models_download_again(CommandRequest req);

void speech_model_state(CommandRequest req);
void speech_model_download(CommandRequest req);
void speech_model_cancel(CommandRequest req);

// Whether a proposed repair of a transcript line may replace the original ("original",
// "proposed", and "notesTerms": absent or null is no terms, else a list of texts).
void gate_transcript_repair(CommandRequest req);

}  // namespace velmorrith::desktop::live
