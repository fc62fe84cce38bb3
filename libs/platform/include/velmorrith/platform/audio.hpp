#pragma once
// The audio host: default devices with their display names and formats, capture streams on an
// input device or on what an output device plays (loopback), output streams, and a notice when
// a default device changes. Samples are interleaved 32-bit floats.
//
// Implementations: PulseAudio (`pulse_host`; "input" is the default source, loopback is the
// default sink's monitor), WAV files played in real time (`file_host`), and a scripted host for
// tests (velmorrith/platform/audio_testing.hpp).
//
// Ownership: a Stream or Watch closes when destroyed; once its destructor returns none of its
// callbacks runs any more. Callbacks run on the host's own threads and must not block.
// Thread safety: every AudioHost member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::audio {

enum class DeviceKind { input, output };

struct Device {
  DeviceKind kind = DeviceKind::input;
  std::string id;    // the host's own name of the device
  std::string name;  // the display name
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  // Frames per buffer; none: the host's default. Capture hosts deliver a buffer in periods of
  // at most 10 ms, as a sound card does.
  std::optional<std::uint32_t> buffer_frames;
};

enum class StreamErrorKind {
  device_not_available,  // the device went away
  underrun_overrun,      // samples were lost or a gap was filled; the stream goes on
  other,
};
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::other;
  std::string text;
};

// One buffer of captured samples (frames x channels, interleaved).
using InputCallback = std::function<void(std::span<const float>)>;
// Fills one buffer to be played.
using OutputCallback = std::function<void(std::span<float>)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the flow of buffers.
  [[nodiscard]] virtual support::Result<void> play() = 0;
};

class Watch {
 public:
  virtual ~Watch() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  [[nodiscard]] virtual std::optional<Device> default_input() = 0;
  [[nodiscard]] virtual std::optional<Device> default_output() = 0;
  // The device's own format as an input (for an output device: the format of what it plays),
  // or as an output.
  [[nodiscard]] virtual support::Result<StreamConfig> default_input_config(const Device& device) = 0;
  [[nodiscard]] virtual support::Result<StreamConfig> default_output_config(const Device& device) = 0;
  // A capture stream; on an output device it captures what the device plays.
  [[nodiscard]] virtual support::Result<std::unique_ptr<Stream>> build_input_stream(const Device& device,
                                                                                    const StreamConfig& config,
                                                                                    InputCallback data,
                                                                                    ErrorCallback error) = 0;
  [[nodiscard]] virtual support::Result<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                                                     const StreamConfig& config,
                                                                                     OutputCallback data,
                                                                                     ErrorCallback error) = 0;
  // Devices that capture sound themselves (monitors of outputs not counted); none when the list
  // cannot be had.
  [[nodiscard]] virtual std::optional<std::size_t> count_input_devices() = 0;
  // Calls `changed` whenever the default device of that kind becomes another one.
  [[nodiscard]] virtual support::Result<std::unique_ptr<Watch>> watch_default(DeviceKind kind,
                                                                              std::function<void()> changed) = 0;
};

// PulseAudio (or PipeWire's PulseAudio server): the server libpulse finds by itself
// ($PULSE_SERVER, then the user's runtime directory).
[[nodiscard]] std::shared_ptr<AudioHost> pulse_host();

// WAV files as the two sources: each plays once in real time in 10 ms buffers at the file's
// rate and channels, then silence. A source without a file has no device.
struct FileSources {
  std::optional<std::filesystem::path> mic;
  std::optional<std::filesystem::path> loopback;
};
[[nodiscard]] std::shared_ptr<AudioHost> file_host(FileSources files);
// Whether `path` can be played as a source: a regular file that reads as WAV and holds at least
// one frame. The error names the file and the reason.
[[nodiscard]] support::Result<void> check_wav_file(const std::filesystem::path& path);

}  // namespace velmorrith::platform::audio
