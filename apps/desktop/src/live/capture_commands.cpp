/*
 * Binds the shell's capture commands to the session functions of the same names. A handler lists
 * the arguments it needs, and base::now passes them to its lambda in that order. The lambda calls
 * the overload that takes the unpacked session rather than a CommandRequest, so the shared name is
 * not recursion. Results come back either as a finished Reply or as a plain value left to
 * base::now.
 */
#include "live/capture_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/args.hpp"
#include "base/command.hpp"
#include "live/capture_session.hpp"
#include "retrieval/retrieval_state.hpp"
#include "velmorrith/audio-capture/capture_stream.hpp"
#include "wire/wire_capture.hpp"

namespace velmorrith::desktop::live {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

auto capture_state() { return base::state<CaptureSession>("state"); }

using Capture = std::shared_ptr<CaptureSession>;
using Retrieval = std::shared_ptr<retrieval::RetrievalState>;

// A text, or null when there is none.
Reply text_or_null(const std::optional<std::string>& text) { return text ? Reply::ok(json::Value(*text)) : Reply::null(); }

}  // namespace

void capture_session_start(CommandRequest req) {
  base::now(std::move(req), base::args(capture_state(), base::state<retrieval::RetrievalState>("retrieval"), base::text("token")),
            [](CommandRequest& req, const Capture& state, const Retrieval& retrieval, const std::string& token) {
              // Only a failed start is returned as an error; if pinning the folders fails, that is
              // logged and the command still succeeds.
              return capture_session_start(req.app, *state, *retrieval, token);
            });
}

void capture_session_renew(CommandRequest req) {
  // Renewal moves the expiry of the running capture without touching its streams. It fails if
  // nothing is active or if the new token drops a source now being captured.
  base::now(std::move(req), base::args(capture_state(), base::text("token")),
            [](CommandRequest&, const Capture& state, const std::string& token) { return capture_session_renew(*state, token); });
}

void capture_session_stop(CommandRequest req) {
  base::now(std::move(req), base::args(capture_state(), base::state<retrieval::RetrievalState>("retrieval")),
            [](CommandRequest& req, const Capture& state, const Retrieval& retrieval) {
              // Blocks the delivering thread until the stream workers and the expiry watcher have
              // been joined.
              capture_session_stop(req.app, *state, *retrieval);
            });
}

void capture_session_is_active(CommandRequest req) {
  base::now(std::move(req), base::args(capture_state()), [](CommandRequest&, const Capture& state) { return state->is_active(); });
}

void capture_session_mic_name(CommandRequest req) {
  // Null covers no capture, a capture without a microphone and a blank device name.
  base::now(std::move(req), base::args(capture_state()),
            [](CommandRequest&, const Capture& state) { return text_or_null(capture_session_mic_name(*state)); });
}

void restart_mic_capture(CommandRequest req) {
  base::now(std::move(req), base::args(capture_state()), [](CommandRequest&, const Capture& state) {
    // Null means the restart was requested, not that the microphone has already reopened. A
    // loopback-only capture gets the error too.
    return restart_mic_capture(*state) ? Reply::null() : Reply::error("No microphone is being captured right now.");
  });
}

void mic_diagnosis(CommandRequest req) {
  // Also answers with no capture running; the failure state and sample rate are then not filled
  // in.
  base::now(std::move(req), base::args(capture_state()),
            [](CommandRequest&, const Capture& state) { return Reply::ok(wire::write(mic_diagnosis(*state))); });
}

void audio_default_input_name(CommandRequest req) {
  // No managed state of its own: the devices are the capture session's audio host.
  base::now(std::move(req), [](CommandRequest& req) {
    auto state = req.app->try_state<CaptureSession>();
    if (!state) return Reply::null();
    // Asks the host for its default device, which can differ from the one a running capture
    // opened.
    return text_or_null(audio_capture::describe_input_device(state->host()));
  });
}

}  // namespace velmorrith::desktop::live
