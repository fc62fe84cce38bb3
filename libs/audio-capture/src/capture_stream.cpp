#include "velmorrith/audio-capture/capture_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/core.h>

#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::audio_capture {

namespace audio = platform::audio;
using namespace std::chrono_literals;
using support::Result;

// The slots shared by the owner, the worker and the device callbacks.
struct CaptureSlots {
  CaptureSlots(AudioSource s, std::uint64_t capacity, CaptureContext c)
      : source(s), ctx(std::move(c)), ring(std::make_shared<RingBuffer>(capacity)),
        jitter(std::make_shared<Jitter>(ctx.clock, 10'000)) {}

  // Constant after construction.
  const AudioSource source;
  const CaptureContext ctx;
  const std::shared_ptr<RingBuffer> ring;
  const std::shared_ptr<Jitter> jitter;

  std::atomic<std::uint64_t> restarts{0};
  std::mutex name_mutex;
  std::string device_name;  // guarded by name_mutex
  std::atomic<std::uint32_t> sample_rate{0};
  std::atomic<std::uint16_t> channels{0};
  std::mutex error_mutex;
  std::optional<std::string> last_open_error;  // guarded by error_mutex
  // 0 none, 1 the device went away, 2 another stream failure; written by the error callback.
  std::atomic<std::uint8_t> fault{0};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> stop_requested{false};
  // Set by the default-device listener.
  std::atomic<bool> device_changed{false};
};

namespace {

void print_line(const std::string& line) {
  // One write per line, so lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// What the data and error callbacks of one open share.
struct CallbackState {
  std::shared_ptr<CaptureSlots> slots;
  std::atomic<bool> delivered{false};
};

struct OpenStreams {
  std::unique_ptr<audio::Stream> input;
  std::unique_ptr<audio::Stream> keep_alive;  // Loopback only
  std::string name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // Input first, so no data callback runs once the keep-alive goes.
  void close() {
    input.reset();
    keep_alive.reset();
  }
};

Result<OpenStreams> build_streams(const std::shared_ptr<CaptureSlots>& s) {
  audio::AudioHost& host = *s->ctx.host;
  const bool mic = s->source == AudioSource::Mic;
  auto device = mic ? host.default_input() : host.default_output();
  if (!device) return support::fail("no device available");
  const std::string name = device->name;
  auto config = mic ? host.default_input_config(*device) : host.default_output_config(*device);
  if (!config) return support::fail("no default config for {}: {}", name, config.error().message);
  audio::StreamConfig in_cfg{config->sample_rate, config->channels, config->sample_rate / 10};

  auto cb = std::make_shared<CallbackState>();
  cb->slots = s;
  // The real-time path: no allocation, no waiting on the reader.
  audio::InputCallback on_data = [cb](std::span<const float> samples) {
    CaptureSlots& slots = *cb->slots;
    slots.jitter->record_callback();
    cb->delivered.store(true, std::memory_order_relaxed);
    slots.ring->write(samples);
  };
  audio::ErrorCallback on_error = [cb](const audio::StreamError& e) {
    CaptureSlots& slots = *cb->slots;
    const bool gap = e.kind == audio::StreamErrorKind::underrun_overrun;
    // A gap before the first data is the device settling, not a failure worth a line.
    if (cb->delivered.load(std::memory_order_relaxed) || !gap) {
      print_line(fmt::format("[{}] stream error: {}\n", support::debug_name(slots.source), e.text));
    }
    if (e.kind == audio::StreamErrorKind::device_not_available) {
      slots.fault.store(1, std::memory_order_release);
    } else if (!gap) {
      slots.fault.store(2, std::memory_order_release);
    }
  };
  auto input = host.build_input_stream(*device, in_cfg, std::move(on_data), std::move(on_error));
  if (!input) return support::fail("failed to build stream on {}: {}", name, input.error().message);
  if (auto played = (*input)->play(); !played) {
    return support::fail("failed to play stream on {}: {}", name, played.error().message);
  }
  OpenStreams open;
  open.input = std::move(*input);
  open.name = name;
  open.sample_rate = config->sample_rate;
  open.channels = config->channels;

  if (!mic) {
    // The keep-alive: silence on the same output, so loopback capture gets buffers while
    // nothing else plays. Without it the capture still opens.
    auto keep = [&]() -> Result<std::unique_ptr<audio::Stream>> {
      VEL_ASSIGN_OR_RETURN(auto out_cfg, host.default_output_config(*device));
      VEL_ASSIGN_OR_RETURN(auto out, host.build_output_stream(
          *device, {out_cfg.sample_rate, out_cfg.channels, std::nullopt},
          [](std::span<float> buf) { std::fill(buf.begin(), buf.end(), 0.0f); },
          [](const audio::StreamError& e) { print_line(fmt::format("[Loopback keepalive] stream error: {}\n", e.text)); }));
      VEL_TRY(out->play());
      return out;
    }();
    if (keep) {
      open.keep_alive = std::move(*keep);
    } else {
      print_line(fmt::format("[Loopback] could not keep {} rendering: {}\n", name, keep.error().message));
    }
  }
  return open;
}

// Closes what is open, then opens anew; the slots tell the outcome.
bool open_streams(const std::shared_ptr<CaptureSlots>& s, std::optional<OpenStreams>& open) {
  if (open) {
    open->close();
    open.reset();
  }
  s->fault.store(0, std::memory_order_release);
  auto built = build_streams(s);
  if (built) {
    {
      std::lock_guard lk(s->name_mutex);
      s->device_name = built->name;
    }
    s->sample_rate.store(built->sample_rate, std::memory_order_release);
    s->channels.store(built->channels, std::memory_order_release);
    {
      std::lock_guard lk(s->error_mutex);
      s->last_open_error.reset();
    }
    s->running.store(true, std::memory_order_release);
    open = std::move(*built);
    return true;
  }
  {
    std::lock_guard lk(s->error_mutex);
    s->last_open_error = built.error().message;
  }
  s->running.store(false, std::memory_order_release);
  return false;
}

support::Clock::Duration retry_delay(std::uint64_t failures) {
  const std::uint64_t exp = std::min<std::uint64_t>(failures, 5);
  return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{1} << exp, 30));
}

void capture_worker(std::stop_token stop, std::shared_ptr<CaptureSlots> s) {
  support::Clock& clock = *s->ctx.clock;
  const auto role = s->source == AudioSource::Mic ? DeviceRole::DefaultInput : DeviceRole::DefaultOutput;
  std::unique_ptr<audio::Watch> listener;
  {
    auto w = s->ctx.host->watch_default(
        s->source == AudioSource::Mic ? audio::DeviceKind::input : audio::DeviceKind::output,
        [s] { s->device_changed.store(true, std::memory_order_release); });
    if (w) {
      listener = std::move(*w);
    } else {
      print_line(fmt::format("[{}] device listener: not registered: {}\n", debug_name(role), w.error().message));
    }
  }
  auto opened_at = clock.monotonic_now();
  std::optional<OpenStreams> open;
  std::optional<support::Clock::MonoTime> deadline;
  if (!open_streams(s, open)) deadline = opened_at + 1s;

  bool first = true;
  while (!s->stop_requested.load(std::memory_order_acquire)) {
    if (!first && !clock.sleep_for(100ms, stop)) break;
    first = false;
    if (s->stop_requested.load(std::memory_order_acquire)) break;
    const auto now = clock.monotonic_now();
    const auto whole_seconds_open = std::chrono::duration_cast<std::chrono::seconds>(now - opened_at).count();
    if (open && s->fault.load(std::memory_order_acquire) != 0 && !deadline) {
      // A stream that dies soon after a reopening backs off further each time.
      std::uint64_t f = s->failures.load();
      if (s->restarts.load() > 0 && whole_seconds_open < 10) f = s->failures.fetch_add(1) + 1;
      deadline = now + retry_delay(f);
    }
    const bool due = deadline && now >= *deadline;
    const bool changed = s->device_changed.exchange(false, std::memory_order_acq_rel);
    const bool restart = s->restart_requested.exchange(false, std::memory_order_acq_rel);
    bool counted = false;
    if (changed) {
      counted = false;
    } else if (restart || due) {
      counted = due && !restart;
    } else {
      if (open && s->fault.load(std::memory_order_acquire) == 0 && whole_seconds_open >= 10) s->failures.store(0);
      continue;
    }
    if (open_streams(s, open)) {
      s->restarts.fetch_add(1);
      deadline.reset();
      opened_at = now;
    } else {
      const std::uint64_t f = counted ? s->failures.fetch_add(1) + 1 : s->failures.load();
      deadline = now + retry_delay(f);
    }
  }
  if (open) open->close();
  listener.reset();
}

}  // namespace

std::string_view debug_name(DeviceRole role) {
  return role == DeviceRole::DefaultInput ? "DefaultInput" : "DefaultOutput";
}

AudioDeviceState classify_device_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("no device available")) return AudioDeviceState::no_device;
  for (std::string_view k : {"in use", "busy", "0x8889000a", "exclusive", "!hog", "560492391"}) {
    if (has(k)) return AudioDeviceState::busy;
  }
  for (std::string_view k : {"no longer available", "not available", "device not found"}) {
    if (has(k)) return AudioDeviceState::disconnected;
  }
  return AudioDeviceState::open_failed;
}

CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    stop();
    slots_ = std::move(other.slots_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}
CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::stop() {
  if (!slots_) return;
  slots_->stop_requested.store(true, std::memory_order_release);
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void CaptureStream::request_restart() {
  slots_->failures.store(0);
  slots_->restart_requested.exchange(true);
}

AudioDeviceState CaptureStream::device_state() const {
  if (slots_->running.load(std::memory_order_acquire)) {
    switch (slots_->fault.load(std::memory_order_acquire)) {
      case 0: return AudioDeviceState::none;
      case 1: return AudioDeviceState::disconnected;
      default: return AudioDeviceState::stream_error;
    }
  }
  std::lock_guard lk(slots_->error_mutex);
  if (!slots_->last_open_error) return AudioDeviceState::none;
  return classify_device_error(*slots_->last_open_error);
}

AudioSource CaptureStream::source() const { return slots_->source; }
std::string CaptureStream::device_name() const {
  std::lock_guard lk(slots_->name_mutex);
  return slots_->device_name;
}
std::uint32_t CaptureStream::sample_rate() const { return slots_->sample_rate.load(std::memory_order_acquire); }
std::uint16_t CaptureStream::channels() const { return slots_->channels.load(std::memory_order_acquire); }
std::shared_ptr<const std::atomic<std::uint32_t>> CaptureStream::sample_rate_slot() const {
  return {slots_, &slots_->sample_rate};
}
std::shared_ptr<const std::atomic<std::uint16_t>> CaptureStream::channels_slot() const {
  return {slots_, &slots_->channels};
}
std::uint64_t CaptureStream::failures() const { return slots_->failures.load(); }
std::uint64_t CaptureStream::restarts() const { return slots_->restarts.load(); }
const std::shared_ptr<RingBuffer>& CaptureStream::ring() const { return slots_->ring; }
const std::shared_ptr<Jitter>& CaptureStream::jitter() const { return slots_->jitter; }

std::string CaptureStartError::message() const {
  if (kind == Kind::not_authorized) return CaptureNotAuthorized{source}.message();
  return fmt::format("could not start the {} capture worker: {}", support::debug_name(source), reason);
}

std::expected<CaptureStream, CaptureStartError> start_capture(const CaptureContext& ctx, AudioSource source,
                                                              std::uint64_t capacity, const RawClaims& claims) {
  using Kind = CaptureStartError::Kind;
  if (!claims.allows(source)) return std::unexpected(CaptureStartError{Kind::not_authorized, source, {}});
  CaptureStream stream;
  stream.slots_ = std::make_shared<CaptureSlots>(source, capacity, ctx);
  auto worker = support::spawn_named(source == AudioSource::Mic ? "capture-mic" : "capture-loopback",
                                     [slots = stream.slots_](std::stop_token st) {
                                       try {
                                         capture_worker(st, slots);
                                       } catch (const std::exception& e) {
                                         print_line(fmt::format("[{}] capture worker stopped: {}\n",
                                                                support::debug_name(slots->source), e.what()));
                                       } catch (...) {
                                         print_line(fmt::format("[{}] capture worker stopped\n",
                                                                support::debug_name(slots->source)));
                                       }
                                     });
  // A system at its limit of threads is the machine's state: this start fails, and the caller
  // says why. No device was opened, since only the worker opens them.
  if (!worker) return std::unexpected(CaptureStartError{Kind::worker_not_started, source, worker.error().message});
  stream.worker_ = std::move(*worker);
  return stream;
}

std::optional<std::string> describe_input_device(platform::audio::AudioHost& host) {
  auto d = host.default_input();
  if (!d || unicode::trim(d->name).empty()) return std::nullopt;
  return d->name;
}

std::optional<std::size_t> probe_input_device(platform::audio::AudioHost& host) { return host.count_input_devices(); }

}  // namespace velmorrith::audio_capture
