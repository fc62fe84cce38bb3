#pragma once
// AudioProcessor: the real-time voice processor over 10 ms mono frames at the device rate.
//
// Settings, as near as the processor library offers them:
// - echo cancellation on, with a stream delay of 0 given before every frame (the library refuses
//   a frame without one); no far-end signal is ever given, so it has nothing to cancel;
// - noise suppression on at the second of its four levels ("moderate");
// - high-pass filter on;
// - gain control in adaptive digital mode: target level 5 dBFS below full scale (the headroom),
//   a compression gain of 15 dB (the initial gain: the library's digital gain has no separate
//   initial and maximum gains), limiter on; the maximum gain change per second and the output
//   noise ceiling have no counterpart and are left to the library;
// - everything else (analog gain and the experimental microphone volume manager, level
//   estimation, voice detection, beamforming) off.
//
// Thread safety: none; the owning Resampler's thread uses it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velmorrith::audio_dsp {

class AudioProcessor {
 public:
  // Fails with the library's error code name and value ("kBadSampleRateError (-7)").
  [[nodiscard]] static std::expected<std::unique_ptr<AudioProcessor>, std::string> create(std::uint32_t rate);
  ~AudioProcessor();

  // Processes one frame in place. REQUIRES: frame.size() == rate / 100.
  [[nodiscard]] std::expected<void, std::string> process(std::span<float> frame);

  // The digital compression gain in force, in dB (the configured 15 unless something rewrote it).
  [[nodiscard]] int compression_gain_db() const;

  struct Impl;

 private:
  explicit AudioProcessor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "<name> (<value>)" for one of the library's error codes.
[[nodiscard]] std::string apm_error_text(int code);

}  // namespace velmorrith::audio_dsp
