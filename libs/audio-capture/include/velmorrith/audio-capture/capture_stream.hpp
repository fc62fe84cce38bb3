#pragma once
// CaptureStream: one running capture of one audio source. Mic captures the default input
// device, Loopback what the default output device plays (with a silent keep-alive stream so the
// output keeps rendering while nothing else plays). The device callback fills the stream's ring
// and jitter counters; a capture worker thread owns the device streams and reopens them after a
// fault (with a backoff of 1, 2, 4, 8, 16, then 30 s), after a change of the default device (at
// once, uncounted) and on request, and closes them when the stream is stopped.
//
// Ownership: the caller owns the CaptureStream; the ring, the jitter and the status slots are
// shared with the worker and the device callbacks, and stay the same objects across reopenings.
// Thread safety: every reader may be called from any thread at any time; stop() and
// request_restart() too. stop() returns once the worker has closed the streams and ended.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velmorrith/audio-capture/capture_token.hpp"
#include "velmorrith/audio-capture/jitter.hpp"
#include "velmorrith/audio-capture/ring_buffer.hpp"
#include "velmorrith/platform/audio.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::audio_capture {

// Wire values: "none" 0, "no_device" 1, "busy" 2, "open_failed" 3, "disconnected" 4,
// "stream_error" 5.
enum class AudioDeviceState : std::uint8_t { none = 0, no_device, busy, open_failed, disconnected, stream_error };

// Names the default-device listener in messages: DefaultInput for Mic, DefaultOutput for
// Loopback.
enum class DeviceRole { DefaultInput, DefaultOutput };
[[nodiscard]] std::string_view debug_name(DeviceRole role);

// The state a failure text stands for (ASCII case ignored): "no device available" no_device;
// "in use", "busy", "0x8889000a", "exclusive", "!hog", "560492391" busy; "no longer available",
// "not available", "device not found" disconnected; anything else open_failed.
[[nodiscard]] AudioDeviceState classify_device_error(std::string_view text);

// What the capture needs of its surroundings.
struct CaptureContext {
  std::shared_ptr<platform::audio::AudioHost> host;
  std::shared_ptr<support::Clock> clock;
};

struct CaptureSlots;

// Why start_capture started nothing: the claims do not allow the source, or the system refused
// the capture worker's thread (`reason` then holds the system's words).
struct CaptureStartError {
  enum class Kind : std::uint8_t { not_authorized, worker_not_started };
  Kind kind = Kind::not_authorized;
  AudioSource source = AudioSource::Mic;
  std::string reason;

  // "capture token does not authorize Mic capture" (CaptureNotAuthorized's), or "could not
  // start the Mic capture worker: <reason>".
  [[nodiscard]] std::string message() const;
};

class CaptureStream {
 public:
  CaptureStream(CaptureStream&&) noexcept;
  CaptureStream& operator=(CaptureStream&&) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  // Stops the stream if stop() was not called.
  ~CaptureStream();

  // Asks the worker to end and waits for it (at most one 100 ms tick plus closing the streams).
  void stop();
  // Resets the failure count and asks for a reopen at the worker's next pass.
  void request_restart();
  [[nodiscard]] AudioDeviceState device_state() const;

  [[nodiscard]] AudioSource source() const;
  // The display name of the device last opened; empty before the first open.
  [[nodiscard]] std::string device_name() const;
  // The format of the last successful open (0 before the first).
  [[nodiscard]] std::uint32_t sample_rate() const;
  [[nodiscard]] std::uint16_t channels() const;
  // The same two slots as shared handles, for a reader that may outlive this object (a
  // conditioning thread); they follow every reopening.
  [[nodiscard]] std::shared_ptr<const std::atomic<std::uint32_t>> sample_rate_slot() const;
  [[nodiscard]] std::shared_ptr<const std::atomic<std::uint16_t>> channels_slot() const;
  // Consecutive failures (sets the retry delay) and successful reopenings after the first open.
  [[nodiscard]] std::uint64_t failures() const;
  [[nodiscard]] std::uint64_t restarts() const;
  [[nodiscard]] const std::shared_ptr<RingBuffer>& ring() const;
  [[nodiscard]] const std::shared_ptr<Jitter>& jitter() const;

 private:
  friend std::expected<CaptureStream, CaptureStartError> start_capture(const CaptureContext&, AudioSource,
                                                                        std::uint64_t, const RawClaims&);
  CaptureStream() = default;
  std::shared_ptr<CaptureSlots> slots_;
  std::jthread worker_;
};

// Refuses a source the claims do not allow (nothing is opened); otherwise starts the worker (a
// thread named "capture-mic" or "capture-loopback") and returns at once: the devices open
// afterwards, so a device that cannot be opened shows in device_state(), not here. A worker the
// system refuses is this call's failure (worker_not_started), with nothing opened.
// REQUIRES: capacity > 0.
[[nodiscard]] std::expected<CaptureStream, CaptureStartError> start_capture(const CaptureContext& ctx,
                                                                            AudioSource source,
                                                                            std::uint64_t capacity,
                                                                            const RawClaims& claims);

// The default input device's display name; none without a default input or for a blank name.
[[nodiscard]] std::optional<std::string> describe_input_device(platform::audio::AudioHost& host);
// The number of capture devices; none when the list cannot be had.
[[nodiscard]] std::optional<std::size_t> probe_input_device(platform::audio::AudioHost& host);

}  // namespace velmorrith::audio_capture
