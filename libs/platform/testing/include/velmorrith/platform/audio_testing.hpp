#pragma once
// Test doubles of the audio host.
//
// ScriptedHost: an in-memory AudioHost whose devices, formats and failures the test sets, and
// whose open streams the test drives: deliver() and fail_stream() call the current input
// stream's callbacks on the test's thread, fire_default_changed() calls the default watches.
// A stream being destroyed waits for a callback in progress, so no callback runs after its
// destructor returns (as with a real host).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmorrith/platform/audio.hpp"

namespace velmorrith::platform::audio::testing {

class ScriptedHost final : public AudioHost, public std::enable_shared_from_this<ScriptedHost> {
 public:
  struct Failures {
    std::optional<std::string> input_config;   // default_input_config fails with this text
    std::optional<std::string> build_input;    // build_input_stream fails
    std::optional<std::string> play_input;     // play() of an input stream fails
    std::optional<std::string> output;         // build_output_stream fails
  };

  static std::shared_ptr<ScriptedHost> make() { return std::shared_ptr<ScriptedHost>(new ScriptedHost()); }

  // ---- the script
  void set_default_input(std::optional<Device> d);
  void set_default_output(std::optional<Device> d);
  // The format of a device id (default: 48000 Hz, 2 channels).
  void set_format(const std::string& id, StreamConfig c);
  void set_failures(Failures f);
  void set_input_count(std::optional<std::size_t> n);

  // ---- driving
  // Calls the data callback of the newest live input stream; false when none plays.
  bool deliver(const std::vector<float>& samples);
  // Calls its error callback.
  bool fail_stream(StreamError e);
  // Calls the changed callback of every live watch of that kind.
  void fire_default_changed(DeviceKind kind);

  // ---- observation
  struct Opened {
    DeviceKind stream_kind;  // input: a capture stream; output: a keep-alive
    std::string device_id;
    StreamConfig config;
  };
  // Every stream that started playing, in order.
  [[nodiscard]] std::vector<Opened> opened() const;
  // Calls of default_input / default_output so far.
  [[nodiscard]] int default_lookups(DeviceKind kind) const;
  [[nodiscard]] int live_inputs() const;
  [[nodiscard]] int live_outputs() const;
  [[nodiscard]] int live_watches() const;

  // ---- AudioHost
  std::optional<Device> default_input() override;
  std::optional<Device> default_output() override;
  support::Result<StreamConfig> default_input_config(const Device& device) override;
  support::Result<StreamConfig> default_output_config(const Device& device) override;
  support::Result<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                              InputCallback data, ErrorCallback error) override;
  support::Result<std::unique_ptr<Stream>> build_output_stream(const Device& device, const StreamConfig& config,
                                                               OutputCallback data, ErrorCallback error) override;
  std::optional<std::size_t> count_input_devices() override;
  support::Result<std::unique_ptr<Watch>> watch_default(DeviceKind kind, std::function<void()> changed) override;

  struct StreamSlot;
  struct WatchSlot;

 private:
  ScriptedHost() = default;
  friend class ScriptedStream;
  friend class ScriptedWatch;

  // Guarded by mutex_ (recursive: a callback may look the host up again).
  mutable std::recursive_mutex mutex_;
  std::optional<Device> input_, output_;
  std::map<std::string, StreamConfig> formats_;
  Failures failures_;
  std::optional<std::size_t> input_count_ = 1;
  std::vector<Opened> opened_;
  int input_lookups_ = 0, output_lookups_ = 0;
  std::vector<StreamSlot*> streams_;
  std::vector<WatchSlot*> watches_;
};

}  // namespace velmorrith::platform::audio::testing
