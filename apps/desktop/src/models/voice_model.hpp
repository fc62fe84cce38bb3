#pragma once
// The voice-activity model's file ("models/vad/silero_vad.onnx" under the data folder) as the
// live start, the prefetch and the fetch on demand meet it. Its download is told as the
// catalogue models' are: "models:needed" when it is asked for and not here, its status entry
// ("voice_activity") downloading with progress at most every 100 ms, then ready, or failed with
// the failure's cause; a failure is tried again by the next need once a minute has passed.
//
// Thread safety: every function may be called from any thread; ensure_voice_model blocks for
// its download (call it on a worker), the others read one file at most.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "models/models.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/vad/silero_vad.hpp"

namespace velmorrith::desktop::models {

// Where the voice model comes from: the deployment's download host and storage mirror, then the
// publisher's copy, against the build's pin (empty: the build has no voice model).
[[nodiscard]] vad::SileroModelSource voice_model_source();

// Whether the build pins a voice model (without a pin none is ever fetched or accepted).
[[nodiscard]] bool voice_model_available();

// The "vad" folder under "models" (created when missing), or its error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> voice_model_dir(const platform::shell::App& app);

// The model file when it is on this computer and matches the pin; its entry turns ready then.
// Never downloads. The check hears the program's stop (ClosingForExit), and one it ends is
// `stopped`: nothing is known of the file.
[[nodiscard]] std::expected<std::filesystem::path, NotPresent> voice_model_if_present(platform::shell::App& app);

// Makes the model file present, telling its download through the status list. The file's path,
// or the user's text of why it is not here (the build has none, a failure less than a minute
// ago, the folder, or the download's failure); the program's exit ends the check of a file here
// and the download with kShuttingDownText, and then nothing more is told.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_voice_model(platform::shell::App& app);

// The start-up scan's part for the voice model: its entry ready when its file matches the pin.
void scan_voice_model(platform::shell::App& app);

}  // namespace velmorrith::desktop::models
