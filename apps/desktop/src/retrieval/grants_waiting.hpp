#pragma once
// Folders granted while the embedder is not on this computer (its download runs, failed, or
// has not begun): the grant answers at once and keeps the folder, listed as waiting for the
// model ("held_for": "model_download"), and its first pass runs by itself when the model comes.
// One thread, "grant-wait", looks after every such folder while any waits: four times a second
// it asks whether the embedder's entry is ready, and then grants each folder again on the road
// a grant takes. Meanwhile a failed download of the model is tried again by itself, on the
// program's clock: the registry's retry wait after the failure is seen, then twice as long each
// time, up to models::kRetryMost, and at once when the kernel says the machine's network came up
// (platform::network::NetworkChanges); not for a model the build cannot fetch, nor for files
// here that were refused, whose new download is the user's to ask for. A start that finds a folder whose first pass never ended while the embedder is
// missing keeps it waiting the same way (and asks for the model), instead of leaving it to the
// launch catch-up, whose pass would fail without the model.
//
// The thread is kept by the watcher registry, which joins it at exit; it ends at the program's
// stop, or once no folder waits.
//
// Thread safety: every function may be called from any thread; the waiting folders are behind
// `EmbedderWaits::mutex`, held only to read or change them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval {

// Keeps the folder waiting for the embedder and starts "grant-wait" unless it runs or the
// program is stopping.
void wait_for_embedder(const std::shared_ptr<platform::shell::App>& app, RetrievalState& state, std::string id,
                       std::filesystem::path root, std::string display_path);

// Whether the folder's first pass waits for the embedder.
[[nodiscard]] bool waits_for_embedder(RetrievalState& state, std::string_view id);

// The folder no longer waits (its grant runs now); every folder with `id` empty (a wiped store).
void stop_waiting_for_embedder(RetrievalState& state, std::string_view id);

// The start's part: every kept folder whose first pass has not ended waits for the embedder
// when the embedder's entry is not ready, and the model's download is asked for once.
void hold_unfinished_for_embedder(platform::shell::App& app);

}  // namespace velmorrith::desktop::retrieval
