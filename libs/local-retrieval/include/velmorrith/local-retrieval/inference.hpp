#pragma once
// The inference layer the on-device text models run on: a session over one model file that
// takes named 64-bit integer inputs and gives float outputs with their shapes.
//
// `open_model_session` makes real sessions through the committed ONNX Runtime with the
// settings every on-device text model uses (2 intra-op threads, 1 inter-op thread, no spinning
// in either pool); a bulk stage may ask for another intra-op thread count. Tests substitute
// their own `Session`.
//
// Thread safety: the sessions `open_model_session` makes may be run from any number of threads at
// once, over one copy of the weights (the runtime's runs are thread-safe; with one intra-op
// thread each run computes on its caller's thread). A stand-in session says whether it may.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::inference {

struct Int64Input {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> values;  // row-major; the product of shape
};

struct FloatOutput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major
};

// The failure text of a run that a stop ended.
inline constexpr std::string_view kStoppedText = "the run was stopped";

class Session {
 public:
  virtual ~Session() = default;
  // Runs the model and returns every output it has, in the model's order. Errors are the
  // runtime's own texts.
  [[nodiscard]] virtual std::expected<std::vector<FloatOutput>, std::string> run(
      std::span<const Int64Input> inputs) = 0;
  // The same, ended early when `stop` is asked for before or during the run (it then fails with
  // a text ending in kStoppedText). A session that cannot end a run early runs it whole.
  [[nodiscard]] virtual std::expected<std::vector<FloatOutput>, std::string> run(std::span<const Int64Input> inputs,
                                                                                std::stop_token stop) {
    (void)stop;
    return run(inputs);
  }
};

// Fails with the readiness text when no runtime has been committed, or with the runtime's text
// when the options or the model are refused.
// What a caller may change of those settings.
struct SessionOptions {
  // ONNX Runtime graph optimisation level (1 = basic); none keeps the runtime's default.
  std::optional<int> graph_optimization_level;
  // Threads of one run. With 1 the run happens on the calling thread alone.
  int intra_op_threads = 2;
  // The weights in blocks of their own rather than in the runtime's growing pool, which then
  // holds only what runs need: a session kept beside others costs less.
  bool weights_outside_pool = false;
  // Each run takes its buffers one by one as it goes and gives each back once done with it,
  // rather than one block planned for the whole run: runs from many threads at once then hold
  // less together.
  bool buffers_as_needed = false;
};
[[nodiscard]] std::expected<std::unique_ptr<Session>, std::string> open_model_session(
    const std::filesystem::path& model, const SessionOptions& options = {});

// Runs `session` (with `stop` when it can be asked for); an exception out of the run becomes the
// run's error text, so a lock its caller holds around the run is released sound.
[[nodiscard]] std::expected<std::vector<FloatOutput>, std::string> run_session(Session& session,
                                                                             std::span<const Int64Input> inputs,
                                                                             std::stop_token stop = {});

}  // namespace velmorrith::inference
