/*
 * Wraps an ONNX Runtime session behind the Session interface, turning integer inputs into runtime
 * tensors and runtime tensors back into float outputs. open_model_session builds the wrapper once
 * the shared runtime is there, and callers then go through run_session. Failures travel as plain
 * text in std::expected, and run_session turns exceptions into the same form.
 */
#include <utility>

#include "velmorrith/local-retrieval/inference.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::inference {

namespace {

class OrtSession final : public Session {
 public:
  explicit OrtSession(std::unique_ptr<platform::ort::Session> session) : session_(std::move(session)) {}

  std::expected<std::vector<FloatOutput>, std::string> run(std::span<const Int64Input> inputs) override {
    return run(inputs, std::stop_token{});
  }

  // Both overloads end up here. Outputs are asked for by the session's own names, so the result
  // holds the model's named outputs.
  std::expected<std::vector<FloatOutput>, std::string> run(std::span<const Int64Input> inputs,
                                                           std::stop_token stop) override {
    std::vector<platform::ort::InputTensor> tensors;
    tensors.reserve(inputs.size());
    for (const Int64Input& in : inputs) {
      platform::ort::InputTensor t;
      t.name = in.name;
      t.shape = in.shape;
      t.int64s = in.values;
      t.is_int64 = true;
      tensors.push_back(std::move(t));
    }
    platform::ort::RunControl control;
    control.stop = std::move(stop);
    auto out = session_->run(std::span<const platform::ort::InputTensor>(tensors), session_->output_names(), control);
    // On an error this returns its text, so below here `out` holds a value and may be
    // dereferenced.
    VEL_TRY(out, support::as_text);
    std::vector<FloatOutput> result;
    result.reserve(out->size());
    for (auto& t : *out) result.push_back(FloatOutput{std::move(t.name), std::move(t.shape), std::move(t.values)});
    return result;
  }

 private:
  std::unique_ptr<platform::ort::Session> session_;
};

}  // namespace

std::expected<std::unique_ptr<Session>, std::string> open_model_session(const std::filesystem::path& model,
                                                                          const SessionOptions& options) {
  auto runtime = ai_engine::runtime();
  // A missing runtime is an ordinary error for the caller to show; the call below would otherwise
  // go through a null pointer.
  if (runtime == nullptr) return std::unexpected(std::string(ai_engine::kNotReadyText));
  platform::ort::SessionConfig config;
  config.intra_op_threads = options.intra_op_threads;
  config.inter_op_threads = 1;
  // With spinning off, idle pool threads sleep instead of using up processor time between runs.
  config.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
  if (options.weights_outside_pool) config.config_entries.emplace_back("session.use_device_allocator_for_initializers", "1");
  config.graph_optimization_level = options.graph_optimization_level;
  config.memory_pattern = !options.buffers_as_needed;

  auto session = runtime->open_session(model, config);
  VEL_TRY(session, support::as_text);
  return std::make_unique<OrtSession>(std::move(*session));
}

std::expected<std::vector<FloatOutput>, std::string> run_session(Session& session, std::span<const Int64Input> inputs,
                                                                 std::stop_token stop) {
  try {
    // A default-made token can never ask for a stop, so it takes the overload without one.
    return stop.stop_possible() ? session.run(inputs, std::move(stop)) : session.run(inputs);
  } catch (...) {
    return std::unexpected("the model run failed: " + support::current_exception_text());
  }
}

}  // namespace velmorrith::inference
