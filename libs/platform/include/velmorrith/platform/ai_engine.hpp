#pragma once
// The readiness gate of the on-device inference runtime.
//
// The runtime loader commits a loaded runtime once; from then on the ready flag is set and
// never cleared. Every loader of an on-device model asks `ensure_ready` first and stops with its
// text while the runtime is not there yet, so a model load never waits for a download.
//
// Thread safety: all functions may be called from any thread; `ensure_ready` and `is_ready`
// only read an atomic flag.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmorrith::platform::ort {
class Runtime;
}

namespace velmorrith::ai_engine {

inline constexpr std::string_view kNotReadyText = "on-device AI engine is not ready (local_ai_engine_not_ready)";

// Nothing when the runtime has been loaded and committed, else kNotReadyText.
[[nodiscard]] std::expected<void, std::string> ensure_ready();
[[nodiscard]] bool is_ready();

// Called by the runtime loader once loading has succeeded: keeps the runtime for the rest of
// the process and sets the ready flag. A second commit keeps the first runtime.
void commit(std::shared_ptr<platform::ort::Runtime> runtime);

// The committed runtime, or null before the commit.
[[nodiscard]] std::shared_ptr<platform::ort::Runtime> runtime();

// Tests only: clears the flag (the runtime stays loaded), so a test can see the gate closed in
// a process where another test already opened it. The next commit opens it again.
void reset_for_tests();

}  // namespace velmorrith::ai_engine
