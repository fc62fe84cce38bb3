#include "audio_processor.hpp"

#include <fmt/core.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace velmorrith::audio_dsp {

namespace apm = webrtc;

struct AudioProcessor::Impl {
  std::unique_ptr<apm::AudioProcessing> processing;
  apm::StreamConfig stream;
};

std::string apm_error_text(int code) {
  const char* name = "unknown error";
  switch (code) {
    case apm::AudioProcessing::kNoError: name = "kNoError"; break;
    case apm::AudioProcessing::kUnspecifiedError: name = "kUnspecifiedError"; break;
    case apm::AudioProcessing::kCreationFailedError: name = "kCreationFailedError"; break;
    case apm::AudioProcessing::kUnsupportedComponentError: name = "kUnsupportedComponentError"; break;
    case apm::AudioProcessing::kUnsupportedFunctionError: name = "kUnsupportedFunctionError"; break;
    case apm::AudioProcessing::kNullPointerError: name = "kNullPointerError"; break;
    case apm::AudioProcessing::kBadParameterError: name = "kBadParameterError"; break;
    case apm::AudioProcessing::kBadSampleRateError: name = "kBadSampleRateError"; break;
    case apm::AudioProcessing::kBadDataLengthError: name = "kBadDataLengthError"; break;
    case apm::AudioProcessing::kBadNumberChannelsError: name = "kBadNumberChannelsError"; break;
    case apm::AudioProcessing::kFileError: name = "kFileError"; break;
    case apm::AudioProcessing::kStreamParameterNotSetError: name = "kStreamParameterNotSetError"; break;
    case apm::AudioProcessing::kNotEnabledError: name = "kNotEnabledError"; break;
    case apm::AudioProcessing::kBadStreamParameterWarning: name = "kBadStreamParameterWarning"; break;
    default: break;
  }
  return fmt::format("{} ({})", name, code);
}

namespace {

// Runs one configuration call; the first failure wins.
struct Checked {
  int first = apm::AudioProcessing::kNoError;
  void operator()(int code) {
    if (first == apm::AudioProcessing::kNoError && code != apm::AudioProcessing::kNoError) first = code;
  }
};

}  // namespace

AudioProcessor::AudioProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioProcessor::~AudioProcessor() = default;

std::expected<std::unique_ptr<AudioProcessor>, std::string> AudioProcessor::create(std::uint32_t rate) {
  auto impl = std::make_unique<Impl>();
  apm::Config config;
  // The library's default turns on its experimental analog gain manager beside gain control: a
  // microphone volume controller that, in digital mode too, runs a pitch-based voice detector
  // on every frame and rewrites the compression gain from its own figures (15 dB became 12 dB).
  // Input volume control stays off, so the gain set below is the one that applies.
  config.Set<apm::ExperimentalAgc>(new apm::ExperimentalAgc(false));
  impl->processing.reset(apm::AudioProcessing::Create(config));
  if (!impl->processing) return std::unexpected(apm_error_text(apm::AudioProcessing::kCreationFailedError));
  const int hz = static_cast<int>(rate);
  impl->stream = apm::StreamConfig(hz, 1);
  // Capture input and output and the two far-end streams, all mono at the device rate.
  apm::ProcessingConfig streams = {{impl->stream, impl->stream, impl->stream, impl->stream}};
  Checked check;
  check(impl->processing->Initialize(streams));
  auto& p = *impl->processing;
  check(p.echo_cancellation()->Enable(true));
  check(p.noise_suppression()->set_level(apm::NoiseSuppression::kModerate));
  check(p.noise_suppression()->Enable(true));
  check(p.high_pass_filter()->Enable(true));
  check(p.gain_control()->set_mode(apm::GainControl::kAdaptiveDigital));
  check(p.gain_control()->set_target_level_dbfs(5));
  check(p.gain_control()->set_compression_gain_db(15));
  check(p.gain_control()->enable_limiter(true));
  check(p.gain_control()->Enable(true));
  check(p.level_estimator()->Enable(false));
  check(p.voice_detection()->Enable(false));
  if (check.first != apm::AudioProcessing::kNoError) return std::unexpected(apm_error_text(check.first));
  return std::unique_ptr<AudioProcessor>(new AudioProcessor(std::move(impl)));
}

std::expected<void, std::string> AudioProcessor::process(std::span<float> frame) {
  auto& p = *impl_->processing;
  // The echo canceller wants a delay for every frame; with no far-end signal 0 is as good as any.
  int code = p.set_stream_delay_ms(0);
  if (code != apm::AudioProcessing::kNoError) return std::unexpected(apm_error_text(code));
  float* channel = frame.data();
  code = p.ProcessStream(&channel, impl_->stream, impl_->stream, &channel);
  if (code != apm::AudioProcessing::kNoError) return std::unexpected(apm_error_text(code));
  return {};
}

int AudioProcessor::compression_gain_db() const { return impl_->processing->gain_control()->compression_gain_db(); }

}  // namespace velmorrith::audio_dsp
