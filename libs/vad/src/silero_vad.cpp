/*
 * Runs a voice activity model through ONNX Runtime, one frame per call, and returns a speech
 * probability or a typed error. Loading opens a session; each later call joins the tail of the
 * previous frame to the new one, feeds in the recurrent state and keeps the state the model hands
 * back. Because context and state carry over between calls, an object follows one audio stream and
 * needs its frames in order.
 */
#include "velmorrith/vad/silero_vad.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"

namespace velmorrith::vad {

namespace ort = platform::ort;

// For a failed fetch this gives only the plain text for the cause; the underlying message is left
// to detail(). The other kinds read the same in both.
std::string VadError::display() const {
  switch (kind) {
    case Kind::Load: return "could not load Silero VAD model: " + message;
    case Kind::Inference: return "Silero VAD inference failed: " + message;
    case Kind::FrameSize: return fmt::format("expected a {}-sample frame, got {}", expected, got);
    case Kind::Fetch: return std::string(egress::failure_text(cause));
    case Kind::Unavailable: return "the on-device voice activity model is not available in this build";
  }
  return message;
}

std::string VadError::detail() const {
  if (kind == Kind::Fetch) return "could not fetch Silero VAD model: " + message;
  return display();
}

SileroVad::SileroVad(std::unique_ptr<ort::Session> session) : session_(std::move(session)) {}
SileroVad::~SileroVad() = default;

std::expected<std::unique_ptr<SileroVad>, VadError> SileroVad::load(const std::filesystem::path& model) {
  if (auto ready = ai_engine::ensure_ready(); !ready) return std::unexpected(VadError::load(ready.error()));
  auto runtime = ai_engine::runtime();
  if (!runtime) return std::unexpected(VadError::load(std::string(ai_engine::kNotReadyText)));
  ort::SessionConfig config;
  config.intra_op_threads = 1;
  config.inter_op_threads = 1;
  // With spinning off, idle worker threads sleep instead of busy-waiting for the next frame, which
  // would burn CPU between calls.
  config.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
  auto session = runtime->open_session(model, config);
  if (!session) return std::unexpected(VadError::load(session.error().message));
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(*session)));
}

std::expected<float, VadError> SileroVad::process_frame(std::span<const float> frame) {
  // Checked before anything changes, so a frame of the wrong size leaves context and state as they
  // were. Taking the last kContext samples further down also relies on this length.
  if (frame.size() != kFrame) return std::unexpected(VadError::frame_size(kFrame, frame.size()));

  std::array<ort::InputTensor, 3> inputs;
  inputs[0].name = "input";
  inputs[0].shape = {1, static_cast<std::int64_t>(kContext + kFrame)};
  inputs[0].floats.reserve(kContext + kFrame);
  inputs[0].floats.assign(context_.begin(), context_.end());
  inputs[0].floats.insert(inputs[0].floats.end(), frame.begin(), frame.end());
  // The context moves on before the run, so a failed run still sees the next frame in order.
  std::copy(frame.end() - kContext, frame.end(), context_.begin());

  inputs[1].name = "state";
  // The shape accounts for 2 * 1 * 128 = 256 floats, which state_ has to supply.
  inputs[1].shape = {2, 1, 128};
  inputs[1].floats.assign(state_.begin(), state_.end());
  // The published model declares the rate without a shape; the runtime takes a one-element vector.
  inputs[2].name = "sr";
  inputs[2].shape = {1};
  inputs[2].int64s = {16000};
  inputs[2].is_int64 = true;

  const auto& names = session_->output_names();
  if (std::find(names.begin(), names.end(), "output") == names.end()) {
    return std::unexpected(VadError::inference("model produced no 'output' tensor"));
  }
  const bool has_state = std::find(names.begin(), names.end(), "stateN") != names.end();
  // Results are read back by position, so this order makes outputs[0] the probability and
  // outputs[1] the next state. Without 'stateN' the span is cut to the first name.
  static const std::array<std::string, 2> kOutputs = {"output", "stateN"};
  auto outputs = session_->run(std::span<const ort::InputTensor>(inputs),
                               std::span<const std::string>(kOutputs.data(), has_state ? 2 : 1));
  if (!outputs) return std::unexpected(VadError::inference(outputs.error().message));
  const auto& probability = (*outputs)[0].values;
  if (probability.empty()) return std::unexpected(VadError::inference("model's 'output' tensor was empty"));
  if (!has_state) return std::unexpected(VadError::inference("model produced no 'stateN' tensor"));
  const auto& next = (*outputs)[1].values;
  // A state of another size cannot come from the pinned model; taking part of it, or resizing
  // ours, would feed the model garbage from here on.
  if (next.size() != kState) {
    return std::unexpected(VadError::inference(
        fmt::format("model's 'stateN' tensor has {} values, expected {}", next.size(), kState)));
  }
  // Stored only after every check has passed: a failed call keeps the old state, even though the
  // context has already moved on.
  std::copy(next.begin(), next.end(), state_.begin());
  return probability[0];
}

}  // namespace velmorrith::vad
