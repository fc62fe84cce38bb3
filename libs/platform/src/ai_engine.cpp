#include "velmorrith/platform/ai_engine.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::ai_engine {

namespace {

std::atomic<bool> g_ready{false};
std::mutex g_mutex;
// Guarded by g_mutex. Never destroyed: the runtime library tears its own state down at exit
// before the destructors of this program's statics run, so releasing its environment then
// would touch freed state. The committed runtime lives for the rest of the process anyway.
std::shared_ptr<platform::ort::Runtime>& g_runtime = *new std::shared_ptr<platform::ort::Runtime>();
std::optional<std::filesystem::path>& g_path = *new std::optional<std::filesystem::path>();

std::string loader_error() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

std::expected<void, std::string> ensure_ready() {
  if (g_ready.load(std::memory_order_acquire)) return {};
  return std::unexpected(std::string(kNotReadyText));
}

bool is_ready() { return g_ready.load(std::memory_order_acquire); }

void commit(std::shared_ptr<platform::ort::Runtime> runtime) {
  if (runtime == nullptr) return;
  std::lock_guard lock(g_mutex);
  if (g_runtime == nullptr) g_runtime = std::move(runtime);
  // Set after the runtime is in place, so a loader that sees the flag finds it.
  g_ready.store(true, std::memory_order_release);
}

std::expected<void, std::string> probe_library(const std::filesystem::path& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected("onnxruntime library will not load (local_ai_engine_load_failed): " + loader_error());
  }
  dlerror();
  void* symbol = dlsym(handle, "OrtGetApiBase");
  if (symbol == nullptr) {
    std::string why = loader_error();
    dlclose(handle);
    return std::unexpected("onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): " + why);
  }
  // A library with the runtime's entry point has already run its initialisers, and the runtime's
  // global state does not survive unloading: it is marked to stay resident, and only this
  // handle is released. Nothing in it is called.
  if (void* pinned = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  dlclose(handle);
  return {};
}

std::expected<void, std::string> commit_library(const std::filesystem::path& path) { return commit_library(path, path); }

std::expected<void, std::string> commit_library(const std::filesystem::path& path,
                                                const std::filesystem::path& recorded_as) {
  if (is_ready()) return {};
  auto loaded = platform::ort::Runtime::load(path);
  if (!loaded) return std::unexpected("ort::init_from(..).commit() failed: " + loaded.error().message);
  {
    std::lock_guard lock(g_mutex);
    if (!g_path) g_path = recorded_as;
  }
  commit(std::move(*loaded));
  return {};
}

std::optional<std::filesystem::path> committed_path() {
  std::lock_guard lock(g_mutex);
  if (!g_ready.load(std::memory_order_acquire)) return std::nullopt;
  return g_path;
}

std::shared_ptr<platform::ort::Runtime> runtime() {
  std::lock_guard lock(g_mutex);
  if (!g_ready.load(std::memory_order_acquire)) return nullptr;
  return g_runtime;
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  // The runtime itself stays loaded; only the gate closes until the next commit.
  g_ready.store(false, std::memory_order_release);
}

}  // namespace velmorrith::ai_engine
