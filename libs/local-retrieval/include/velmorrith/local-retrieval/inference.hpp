#pragma once
// The inference layer the on-device text models run on: a session over one model file that
// takes named 64-bit integer inputs and gives float outputs with their shapes.
//
// `open_model_session` makes real sessions through the committed ONNX Runtime with the
// settings every on-device text model uses (2 intra-op threads, 1 inter-op thread, no spinning
// in either pool); a bulk stage may ask for another intra-op thread count. Tests substitute
// their own `Session`.
//
// Thread safety: a Session is not used from two threads at once; its owners serialise runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

class Session {
 public:
  virtual ~Session() = default;
  // Runs the model and returns every output it has, in the model's order. Errors are the
  // runtime's own texts.
  [[nodiscard]] virtual std::expected<std::vector<FloatOutput>, std::string> run(
      std::span<const Int64Input> inputs) = 0;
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
};
[[nodiscard]] std::expected<std::unique_ptr<Session>, std::string> open_model_session(
    const std::filesystem::path& model, const SessionOptions& options = {});

}  // namespace velmorrith::inference
