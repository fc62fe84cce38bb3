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
#include <filesystem>
#include <memory>
#include <optional>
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

// Loads the library at `path`, looks up "OrtGetApiBase" and releases the handle, calling nothing
// in it (so a library that only pretends to be the runtime is never initialised). A library
// without the symbol is unloaded; one with it stays resident, as the runtime's global state does
// not survive unloading. Fails with
// "onnxruntime library will not load (local_ai_engine_load_failed): <loader error>" or
// "onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): <loader error>".
[[nodiscard]] std::expected<void, std::string> probe_library(const std::filesystem::path& path);

// Loads the runtime from `path` (an absolute path; /proc/self/fd/N of an open, checked file
// serves) with its environment named "default" and commits it. Fails with
// "ort::init_from(..).commit() failed: <error>". A commit already made is kept: success.
// `recorded_as` is the path committed_path() reports (the file's own name when `path` is a
// descriptor's).
[[nodiscard]] std::expected<void, std::string> commit_library(const std::filesystem::path& path,
                                                              const std::filesystem::path& recorded_as);
[[nodiscard]] std::expected<void, std::string> commit_library(const std::filesystem::path& path);

// The path the committed runtime was loaded from, or nothing before the commit.
[[nodiscard]] std::optional<std::filesystem::path> committed_path();

// The committed runtime, or null before the commit.
[[nodiscard]] std::shared_ptr<platform::ort::Runtime> runtime();

// Tests only: clears the flag (the runtime stays loaded), so a test can see the gate closed in
// a process where another test already opened it. The next commit opens it again.
void reset_for_tests();

}  // namespace velmorrith::ai_engine
