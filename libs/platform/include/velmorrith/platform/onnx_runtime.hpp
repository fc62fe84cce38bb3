#pragma once
// A small ONNX Runtime loader: opens the runtime library by path, checks its version, and runs
// models on float and 64-bit integer tensors through the runtime's C API.
//
// A library found to be ONNX Runtime stays loaded for the rest of the process, even when its
// version is refused: it sets up global state and threads that do not survive unloading.
//
// Ownership: a Session keeps its Runtime alive. Thread safety: Runtime::open_session and
// Session::run may be called from several threads at once, on one session too: the weights are
// held once and each run keeps its own buffers (with one intra-op thread a run computes on the
// calling thread alone).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::ort {

using support::Error;
using support::Result;

// The runtime version the build is pinned to.
inline constexpr std::string_view kExpectedVersion = "1.22.0";
// The name of the runtime's one environment.
inline constexpr const char* kEnvironmentName = "default";

// A named float tensor in row-major order. REQUIRES: the product of `shape` equals values.size().
struct FloatTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// A named 64-bit signed integer tensor in row-major order. REQUIRES: the product of `shape`
// equals values.size().
struct Int64Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;
};

// An input of either element type, for models that take both.
struct InputTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> floats;          // used when is_int64 is false
  std::vector<std::int64_t> int64s;   // used when is_int64 is true
  bool is_int64 = false;
};

struct SessionConfig {
  int intra_op_threads = 1;  // 0: the runtime's own choice
  int inter_op_threads = 0;  // 0: the runtime's own choice
  // Session configuration entries ("session.intra_op.allow_spinning" = "0", ...), set in order
  // after the thread counts.
  std::vector<std::pair<std::string, std::string>> config_entries;
  // Graph optimisation level (0 none, 1 basic, 2 extended, 99 all); none: the runtime's default.
  std::optional<int> graph_optimization_level;
  // Where runs take their buffers from.
  enum class Buffers {
    kPool,      // the session's own pool, which keeps what its largest runs needed for its life
    kHeap,      // the heap (no pool); the heap may keep freed blocks for its own later use
  };
  Buffers buffers = Buffers::kPool;
  // false: buffers are taken one by one as a run needs them and given back as soon as it is
  // done with each, instead of all of a run's in one block planned for its whole length.
  bool memory_pattern = true;
};

// How one run may be ended or tidied after.
struct RunControl {
  // A stop requested before or during the run ends it at the runtime's next step; the run then
  // fails with kStoppedText.
  std::stop_token stop;
  // Gives the session pool's unused blocks back when the run ends.
  bool shrink_arena = false;
};

// The failure of a run that a stop ended.
inline constexpr std::string_view kStoppedText = "the run was stopped";

class Session;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Loads the library at `library` (an absolute path; no search path is used), requires that
  // it reports `expected_version`, and creates the runtime's environment.
  [[nodiscard]] static Result<std::shared_ptr<Runtime>> load(const std::filesystem::path& library,
                                                             std::string_view expected_version = kExpectedVersion);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] const std::string& version() const;

  // Loads the model file at `model`.
  [[nodiscard]] Result<std::unique_ptr<Session>> open_session(const std::filesystem::path& model,
                                                              const SessionConfig& config = {});

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] const std::vector<std::string>& input_names() const;
  [[nodiscard]] const std::vector<std::string>& output_names() const;

  // Runs the model on `inputs` and returns the named outputs, in the order asked for.
  // Fails when an input is malformed, the runtime refuses the run, or an output is not a float
  // tensor.
  [[nodiscard]] Result<std::vector<FloatTensor>> run(std::span<const FloatTensor> inputs,
                                                     std::span<const std::string> output_names);

  // The same for inputs of either element type. Outputs must be float tensors; an output's
  // shape is the one the runtime reports (a dimension may be 0).
  [[nodiscard]] Result<std::vector<FloatTensor>> run(std::span<const InputTensor> inputs,
                                                     std::span<const std::string> output_names);
  [[nodiscard]] Result<std::vector<FloatTensor>> run(std::span<const InputTensor> inputs,
                                                     std::span<const std::string> output_names,
                                                     const RunControl& control);

  struct Impl;
  struct InputView;

 private:
  friend class Runtime;
  [[nodiscard]] Result<std::vector<FloatTensor>> run_views(std::span<const InputView> inputs,
                                                           std::span<const std::string> output_names,
                                                           const RunControl& control);
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::platform::ort
