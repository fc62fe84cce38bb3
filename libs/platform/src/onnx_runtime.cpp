/*
 * Loads the ONNX Runtime shared library while the program runs and drives it through its C API.
 * Runtime::load checks the library's version and creates the environment and CPU memory
 * description that its sessions share. open_session builds a session and reads its input and
 * output names. The run overloads describe their inputs as views for run_views, which checks the
 * shapes, runs the model and copies the outputs out. A session keeps its Runtime alive through a
 * shared pointer. Failures arrive as OrtStatus objects, and take_message turns them into text.
 */
#include "velmorrith/platform/onnx_runtime.hpp"

#include <dlfcn.h>

#include <onnxruntime_c_api.h>
#include <onnxruntime_run_options_config_keys.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::ort {

using support::fail;

namespace {

// Copies a run's output out of the runtime's buffer. The runtime's worker threads write the
// outputs and hand them back through the runtime's own atomics, which ThreadSanitizer cannot see
// (the library is built without it), so every copy would be reported as a race, and each such
// report, though suppressed as the library's, costs a search through every earlier one: embedding
// a folder of a few hundred files then slowed down with every chunk until a grant outlasted any
// bound. Run() returns only after its workers are done with the outputs, so the copy is ordered
// after their writes; the sanitizer is told not to check it.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif
void copy_output(const float* from, std::size_t count, std::vector<float>& to) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  to.assign(from, from + count);
#if defined(__SANITIZE_THREAD__)
  // Ends the exemption right after the copy, so that the thread's other reads are still checked.
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

// Owns an OrtStatus; empty means success.
struct StatusDeleter {
  // The release function is reachable only through the API table, so the deleter has to carry the
  // table along.
  const OrtApi* api;
  void operator()(OrtStatus* s) const { api->ReleaseStatus(s); }
};
using StatusPtr = std::unique_ptr<OrtStatus, StatusDeleter>;

// The status's message, releasing the status; empty on success.
std::string take_message(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return {};
  StatusPtr owned(status, StatusDeleter{api});
  const char* m = api->GetErrorMessage(status);
  std::string text = (m != nullptr && *m != '\0') ? m : "unknown ONNX Runtime error";
  return text;
}

// Owns a runtime object together with the API's release function for it.
template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

template <class T>
Owned<T> own(T* p, void (*release)(T*)) {
  // The pointer may be null: unique_ptr then skips the release function, which is why a null
  // output can be wrapped too.
  return Owned<T>(p, release);
}

// Formats dimensions for error messages: 2 and 3 become "[2, 3]", and a scalar's empty shape
// becomes "[]".
std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }


// One output of a run as a float tensor, copied out of the runtime's buffer.
Result<FloatTensor> read_output(const OrtApi* api, OrtValue* value, const std::string& name, const std::string& model) {
  int is_tensor = 0;
  // The null test comes first so that the runtime is not asked about a missing value. A failed
  // query is reported in the same way as a value of another kind.
  if (value == nullptr || !take_message(api, api->IsTensor(value, &is_tensor)).empty() || !is_tensor) {
    return fail("output '{}' of model {} is not a tensor", name, model);
  }
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto m = take_message(api, api->GetTensorTypeAndShape(value, &raw_info)); !m.empty()) {
    return fail("output '{}' of model {}: {}", name, model, m);
  }
  // Owned from here on, so the early returns below release it as well.
  auto info = own(raw_info, api->ReleaseTensorTypeAndShapeInfo);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t dims = 0, count = 0;
  // From here each query runs only while m is empty, so the first failure is the one reported and
  // later calls do not overwrite it.
  std::string m = take_message(api, api->GetTensorElementType(info.get(), &type));
  if (m.empty()) m = take_message(api, api->GetDimensionsCount(info.get(), &dims));
  // The shape vector must have its final length before GetDimensions writes dims entries into it.
  // If the count could not be read, dims is still 0 and the vector stays empty.
  FloatTensor out{name, std::vector<std::int64_t>(dims), {}};
  if (m.empty()) m = take_message(api, api->GetDimensions(info.get(), out.shape.data(), dims));
  if (m.empty()) m = take_message(api, api->GetTensorShapeElementCount(info.get(), &count));
  if (!m.empty()) return fail("output '{}' of model {}: {}", name, model, m);
  // The element type has to be checked before the buffer is read as float, since the data pointer
  // itself carries no type.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail("output '{}' of model {} is not a float tensor", name, model);
  }
  void* data = nullptr;
  // A tensor with a zero dimension, such as [0, 384], has no elements; it keeps its shape and gets
  // an empty values vector. A scalar has no dimensions but an element count of 1, so it is copied.
  if (count > 0) {
    if (auto e = take_message(api, api->GetTensorMutableData(value, &data)); !e.empty()) {
      return fail("output '{}' of model {}: {}", name, model, e);
    }
    copy_output(static_cast<const float*>(data), count, out.values);
  }
  return out;
}

}  // namespace

// Holds what the sessions of one Runtime borrow: the API table, the environment and the CPU memory
// description.
struct Runtime::Impl {
  std::filesystem::path library;
  std::string version;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  Owned<OrtMemoryInfo> cpu_memory{nullptr, nullptr};

  ~Impl() {
    cpu_memory.reset();
    // env is null when load gave up before or during its creation. The API table is still usable
    // here because the library is not unloaded after the table has been obtained.
    if (env != nullptr) api->ReleaseEnv(env);
  }
};

// The order of the members matters: they are destroyed in reverse, so session is released before
// runtime lets go of the environment it was created in. cpu_memory is borrowed from that same
// runtime and is not released here.
struct Session::Impl {
  std::shared_ptr<Runtime> runtime;  // keeps the environment and library alive
  const OrtApi* api = nullptr;
  const OrtMemoryInfo* cpu_memory = nullptr;
  std::filesystem::path model;
  Owned<OrtSession> session{nullptr, nullptr};
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

const std::string& Runtime::version() const { return impl_->version; }

Result<std::shared_ptr<Runtime>> Runtime::load(const std::filesystem::path& library, std::string_view expected_version) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) {
    return fail("ONNX Runtime library not found: {}", library.string());
  }
  // A path with a slash is opened as given; dlopen searches nothing.
  const std::filesystem::path absolute = std::filesystem::absolute(library, ec);
  if (ec) return fail("ONNX Runtime library not found: {}", library.string());

  // Clears any earlier error, so that the text read after a failed dlopen belongs to that call.
  dlerror();
  // RTLD_NOW resolves the library's symbols at once, so a missing dependency shows up as an error
  // here and not in the middle of a run. RTLD_LOCAL keeps its symbols from being used to resolve
  // those of libraries loaded later.
  void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("could not load the ONNX Runtime library {}: {}", absolute.string(), why ? why : "unknown error");
  }

  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    // Unloading is still possible at this point because none of the runtime's API functions has
    // been called yet.
    dlclose(handle);
    return fail("{} is not an ONNX Runtime library: the symbol OrtGetApiBase is missing", absolute.string());
  }
  const OrtApiBase* base = get_api_base();
  // A missing version string becomes an empty one, which the mismatch message below shows as "no
  // version".
  const char* found = (base != nullptr && base->GetVersionString != nullptr) ? base->GetVersionString() : nullptr;
  const std::string version = found != nullptr ? found : "";
  // From here on the library stays loaded, even when refused: it has set up global state that
  // unloading would orphan.
  if (version != expected_version) {
    return fail("wrong ONNX Runtime version in {}: expected {}, found {}", absolute.string(), expected_version,
                version.empty() ? "no version" : version);
  }
  // Asks for the table that matches the headers this code was built with; a runtime too old for
  // that API version returns null.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return fail("ONNX Runtime {} does not serve API version {}", version, ORT_API_VERSION);
  }

  auto impl = std::make_unique<Impl>();
  impl->library = absolute;
  impl->version = version;
  impl->api = api;
  // Failures come back as error values; the runtime's own log lines are only wanted while
  // diagnosing.
  const OrtLoggingLevel log_level =
      support::diagnostics_enabled() ? ORT_LOGGING_LEVEL_WARNING : ORT_LOGGING_LEVEL_FATAL;
  if (auto m = take_message(api, api->CreateEnv(log_level, kEnvironmentName, &impl->env)); !m.empty()) {
    // Keeps the destructor of impl from releasing an environment that was not created.
    impl->env = nullptr;
    return fail("could not create the ONNX Runtime environment: {}", m);
  }
  OrtMemoryInfo* mem = nullptr;
  if (auto m = take_message(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)); !m.empty()) {
    return fail("could not describe CPU memory to ONNX Runtime: {}", m);
  }
  // From here the description belongs to impl, and sessions only borrow the pointer.
  impl->cpu_memory = own(mem, api->ReleaseMemoryInfo);
  // open_session calls shared_from_this, which works only on a Runtime that a shared_ptr already
  // owns.
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

// Builds the options step by step, and the first setting the runtime refuses ends the attempt with
// its message. Settings left at zero or unset are not passed on, so the runtime's own defaults
// apply to them.
Result<std::unique_ptr<Session>> Runtime::open_session(const std::filesystem::path& model, const SessionConfig& config) {
  const OrtApi* api = impl_->api;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec)) return fail("model file not found: {}", model.string());

  OrtSessionOptions* raw_options = nullptr;
  if (auto m = take_message(api, api->CreateSessionOptions(&raw_options)); !m.empty()) {
    return fail("could not load model {}: {}", model.string(), m);
  }
  // The options are needed only until CreateSession has returned, and they are released on each
  // way out of this function.
  auto options = own(raw_options, api->ReleaseSessionOptions);
  if (config.intra_op_threads > 0) {
    if (auto m = take_message(api, api->SetIntraOpNumThreads(options.get(), config.intra_op_threads)); !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }
  if (config.inter_op_threads > 0) {
    if (auto m = take_message(api, api->SetInterOpNumThreads(options.get(), config.inter_op_threads)); !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }
  for (const auto& [key, value] : config.config_entries) {
    if (auto m = take_message(api, api->AddSessionConfigEntry(options.get(), key.c_str(), value.c_str()));
        !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }
  // Without the arena, CPU buffers are allocated and freed one by one and are not kept in a pool
  // for later runs.
  if (config.buffers == SessionConfig::Buffers::kHeap) {
    if (auto m = take_message(api, api->DisableCpuMemArena(options.get())); !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }
  if (!config.memory_pattern) {
    if (auto m = take_message(api, api->DisableMemPattern(options.get())); !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }
  if (config.graph_optimization_level) {
    if (auto m = take_message(api, api->SetSessionGraphOptimizationLevel(
                                       options.get(), static_cast<GraphOptimizationLevel>(*config.graph_optimization_level)));
        !m.empty()) {
      return fail("could not load model {}: {}", model.string(), m);
    }
  }

  OrtSession* raw_session = nullptr;
  if (auto m = take_message(api, api->CreateSession(impl_->env, model.c_str(), options.get(), &raw_session));
      !m.empty()) {
    return fail("could not load model {}: {}", model.string(), m);
  }

  auto impl = std::make_unique<Session::Impl>();
  // The session uses the environment and the API table throughout its life, so it shares ownership
  // of this Runtime.
  impl->runtime = shared_from_this();
  impl->api = api;
  impl->cpu_memory = impl_->cpu_memory.get();
  impl->model = model;
  // Ownership moves into impl before the names are read, so a failure below releases the session.
  // raw_session remains usable as a plain pointer for those reads.
  impl->session = own(raw_session, api->ReleaseSession);

  // This is the runtime's shared default allocator; it is borrowed and must not be released.
  OrtAllocator* allocator = nullptr;
  if (auto m = take_message(api, api->GetAllocatorWithDefaultOptions(&allocator)); !m.empty()) {
    return fail("could not load model {}: {}", model.string(), m);
  }
  using CountFn = OrtStatus* (*)(const OrtSession*, size_t*);
  using NameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
  // Serves inputs and outputs alike, as their count and name functions have the same signatures.
  // It follows take_message in returning an empty string for success.
  auto read_names = [&](CountFn count_fn, NameFn name_fn, std::vector<std::string>& out) -> std::string {
    size_t count = 0;
    if (auto m = take_message(api, count_fn(raw_session, &count)); !m.empty()) return m;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (auto m = take_message(api, name_fn(raw_session, i, allocator, &name)); !m.empty()) return m;
      // The runtime allocates each name with the allocator passed in, so the text is copied and
      // the original goes back to that same allocator.
      out.emplace_back(name);
      (void)take_message(api, api->AllocatorFree(allocator, name));
    }
    return {};
  };
  if (auto m = read_names(api->SessionGetInputCount, api->SessionGetInputName, impl->inputs); !m.empty()) {
    return fail("could not load model {}: {}", model.string(), m);
  }
  if (auto m = read_names(api->SessionGetOutputCount, api->SessionGetOutputName, impl->outputs); !m.empty()) {
    return fail("could not load model {}: {}", model.string(), m);
  }
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

// One input as the runtime sees it: a buffer, its element type and its shape.
struct Session::InputView {
  const std::string* name;
  std::span<const std::int64_t> shape;
  void* data;  // the runtime only reads input buffers; the C API takes them as non-const
  std::size_t count;
  std::size_t element_size;
  ONNXTensorElementDataType type;
};

Result<std::vector<FloatTensor>> Session::run(std::span<const FloatTensor> inputs,
                                              std::span<const std::string> output_names) {
  std::vector<InputView> views;
  views.reserve(inputs.size());
  for (const FloatTensor& in : inputs) {
    views.push_back(InputView{&in.name, in.shape, const_cast<float*>(in.values.data()), in.values.size(),
                              sizeof(float), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT});
  }
  // The default RunControl asks for neither a stop nor arena shrinking.
  return run_views(views, output_names, RunControl{});
}

Result<std::vector<FloatTensor>> Session::run(std::span<const InputTensor> inputs,
                                              std::span<const std::string> output_names) {
  return run(inputs, output_names, RunControl{});
}

Result<std::vector<FloatTensor>> Session::run(std::span<const InputTensor> inputs,
                                              std::span<const std::string> output_names, const RunControl& control) {
  std::vector<InputView> views;
  views.reserve(inputs.size());
  for (const InputTensor& in : inputs) {
    // The flag alone decides which vector is used; values in the other one are ignored.
    if (in.is_int64) {
      views.push_back(InputView{&in.name, in.shape, const_cast<std::int64_t*>(in.int64s.data()), in.int64s.size(),
                                sizeof(std::int64_t), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64});
    } else {
      views.push_back(InputView{&in.name, in.shape, const_cast<float*>(in.floats.data()), in.floats.size(),
                                sizeof(float), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT});
    }
  }
  return run_views(views, output_names, control);
}

// Does the work behind the run overloads and blocks until the model has finished, failed or been
// stopped. Results come back in the order of output_names.
Result<std::vector<FloatTensor>> Session::run_views(std::span<const InputView> inputs,
                                                    std::span<const std::string> output_names,
                                                    const RunControl& control) {
  const OrtApi* api = impl_->api;
  const std::string model = impl_->model.string();

  std::vector<Owned<OrtValue>> input_values;
  std::vector<const char*> input_names;
  input_values.reserve(inputs.size());
  // A zero-sized buffer still needs a valid address for the runtime.
  static std::int64_t empty_buffer = 0;
  for (const InputView& in : inputs) {
    // Starting at 1 gives a scalar's empty shape its single value. Shape [2, 3] needs 1 * 2 * 3 =
    // 6 values, and any zero dimension brings the count to 0.
    std::size_t count = 1;
    for (std::int64_t d : in.shape) {
      if (d < 0) return fail("input '{}' has a negative dimension in shape {}", *in.name, shape_text(in.shape));
      count *= static_cast<std::size_t>(d);
    }
    // Six values fit shape [2, 3], while five are refused here with a message that names the input
    // and both counts.
    if (count != in.count) {
      return fail("input '{}' has {} values but shape {} needs {}", *in.name, in.count, shape_text(in.shape), count);
    }
    OrtValue* value = nullptr;
    void* data = in.data != nullptr ? in.data : &empty_buffer;
    // The tensor wraps the caller's memory without copying it, and its size is given in bytes: six
    // floats make 6 * 4 = 24.
    if (auto m = take_message(api, api->CreateTensorWithDataAsOrtValue(impl_->cpu_memory, data,
                                                                       in.count * in.element_size, in.shape.data(),
                                                                       in.shape.size(), in.type, &value));
        !m.empty()) {
      return fail("input '{}' was refused: {}", *in.name, m);
    }
    input_values.push_back(own(value, api->ReleaseValue));
    input_names.push_back(in.name->c_str());
  }
  // The C API wants a plain array of pointers; input_values keeps the ownership and must outlive
  // the run.
  std::vector<const OrtValue*> input_ptrs;
  for (const auto& v : input_values) input_ptrs.push_back(v.get());

  std::vector<const char*> out_names;
  for (const std::string& n : output_names) out_names.push_back(n.c_str());
  // Null entries tell the runtime to allocate the outputs itself. The pointers it writes here then
  // belong to this function.
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);

  // Options of this run alone: a stop sets their terminate flag, which the runtime reads between
  // the graph's steps, from whichever thread asks for it.
  Owned<OrtRunOptions> run_options{nullptr, nullptr};
  const bool stoppable = control.stop.stop_possible();
  // Without a stop token or a shrink request run_options stays null, which Run accepts as its
  // defaults.
  if (stoppable || control.shrink_arena) {
    OrtRunOptions* raw = nullptr;
    if (auto m = take_message(api, api->CreateRunOptions(&raw)); !m.empty()) return fail("could not run model {}: {}", model, m);
    run_options = own(raw, api->ReleaseRunOptions);
    // Asks the runtime to give unused arena memory back once this run ends, which otherwise stays
    // reserved for later runs.
    if (control.shrink_arena) {
      if (auto m = take_message(api, api->AddRunConfigEntry(run_options.get(), kOrtRunOptionsConfigEnableMemoryArenaShrinkage,
                                                            "cpu:0"));
          !m.empty()) {
        return fail("could not run model {}: {}", model, m);
      }
    }
  }
  OrtStatus* status = nullptr;
  {
    // The inner scope removes the callback as soon as Run is done. Its destructor waits for a
    // callback that is executing on another thread, so the terminate flag is not touched after
    // run_options has been released.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stoppable) {
      on_stop.emplace(control.stop, std::function<void()>([api, opts = run_options.get()] {
                        (void)take_message(api, api->RunOptionsSetTerminate(opts));
                      }));
    }
    // A stop requested before this point skips the run entirely. One that arrives later sets the
    // terminate flag through the callback, so there is no gap between this test and Run.
    if (control.stop.stop_requested()) return fail("could not run model {}: {}", model, kStoppedText);
    status = api->Run(impl_->session.get(), run_options.get(), input_names.data(), input_ptrs.data(),
                      input_ptrs.size(), out_names.data(), out_names.size(), raw_outputs.data());
  }
  std::vector<Owned<OrtValue>> outputs;
  // The outputs are taken over before the status is examined, so whatever a failed run left behind
  // is released too. Null entries are harmless.
  for (OrtValue* v : raw_outputs) outputs.push_back(own(v, api->ReleaseValue));
  const std::string m = take_message(api, status);
  // A terminated run comes back as an ordinary runtime error, so the token decides whether to
  // report it as stopped. A run that succeeded despite a late stop has an empty message and still
  // returns its results.
  if (!m.empty() && stoppable && control.stop.stop_requested()) return fail("could not run model {}: {}", model, kStoppedText);
  if (!m.empty()) return fail("could not run model {}: {}", model, m);

  std::vector<FloatTensor> result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // outputs and output_names share their indexes, since both arrays passed to Run were sized
    // from output_names. The values are copied, so the result does not depend on the runtime's
    // buffers, which are released on return.
    auto out = read_output(api, outputs[i].get(), output_names[i], model);
    VEL_TRY(out);
    result.push_back(std::move(*out));
  }
  return result;
}

}  // namespace velmorrith::platform::ort
