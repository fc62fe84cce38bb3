#include "sherpa_api.hpp"

#include <dlfcn.h>

#include <mutex>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::transcription::sherpa {

namespace {

std::string last_dl_error() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

std::filesystem::path default_library_path() {
  // The build copies the recognizer's library, with the runtime it links, beside the program.
  auto folder = support::program_folder();
  if (!folder) return std::filesystem::path(kLibraryFolder) / kLibraryFileName;  // not absolute: refused, with its name
  return *folder / kLibraryFolder / kLibraryFileName;
}

support::Result<const Api*> open_library(const std::filesystem::path& path) {
  static std::mutex mutex;
  static Api api{};
  static bool loaded = false;
  // Never a search path: a relative name could load whatever the loader finds first.
  if (!path.is_absolute()) return support::fail("the recognizer library path is not absolute: {}", path.string());
  std::lock_guard lock(mutex);
  if (loaded) return &api;
  // RTLD_LOCAL keeps its symbols (and its own onnxruntime's) out of the global namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return support::fail("could not open {}: {}", path.string(), last_dl_error());
  Api a{};
  std::string missing;
  bool ok = bind(handle, "SherpaOnnxGetVersionStr", a.get_version, missing) &
            bind(handle, "SherpaOnnxGetOnnxruntimeVersionStr", a.get_onnxruntime_version, missing) &
            bind(handle, "SherpaOnnxCreateOnlineRecognizer", a.create_recognizer, missing) &
            bind(handle, "SherpaOnnxDestroyOnlineRecognizer", a.destroy_recognizer, missing) &
            bind(handle, "SherpaOnnxCreateOnlineStream", a.create_stream, missing) &
            bind(handle, "SherpaOnnxCreateOnlineStreamWithHotwords", a.create_stream_with_hotwords, missing) &
            bind(handle, "SherpaOnnxDestroyOnlineStream", a.destroy_stream, missing) &
            bind(handle, "SherpaOnnxOnlineStreamAcceptWaveform", a.accept_waveform, missing) &
            bind(handle, "SherpaOnnxIsOnlineStreamReady", a.is_ready, missing) &
            bind(handle, "SherpaOnnxDecodeOnlineStream", a.decode, missing) &
            bind(handle, "SherpaOnnxGetOnlineStreamResultAsJson", a.result_json, missing) &
            bind(handle, "SherpaOnnxDestroyOnlineStreamResultJson", a.destroy_result_json, missing) &
            bind(handle, "SherpaOnnxOnlineStreamReset", a.reset, missing) &
            bind(handle, "SherpaOnnxOnlineStreamInputFinished", a.input_finished, missing) &
            bind(handle, "SherpaOnnxOnlineStreamIsEndpoint", a.is_endpoint, missing);
  if (!ok) {
    // Not the library we expect; it stays mapped, as unloading a half-known library is no safer.
    return support::fail("{} lacks {}", path.string(), missing);
  }
  api = a;
  loaded = true;
  return &api;
}

}  // namespace velmorrith::transcription::sherpa
