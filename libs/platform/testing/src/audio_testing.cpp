/*
 * Simulates an audio host by keeping lists of the streams and watches that are alive and calling
 * their callbacks on request. The build and watch methods wrap a slot in a ScriptedStream or
 * ScriptedWatch, which owns it and enters a raw pointer to it in the host's list until destroyed.
 * A stream receives data or errors only after play() has marked its slot as playing. Callbacks run
 * with the host's recursive mutex held, which is what makes a destructor on another thread wait
 * for them.
 */
#include "velmorrith/platform/audio_testing.hpp"

#include <algorithm>

namespace velmorrith::platform::audio::testing {

using support::fail;
using support::Result;

// Owned by its ScriptedStream, while the host's `streams_` holds only a raw pointer. `playing` is
// read and written under the host's mutex.
struct ScriptedHost::StreamSlot {
  DeviceKind kind;
  Device device;
  StreamConfig config;
  InputCallback data;
  ErrorCallback error;
  bool playing = false;
};

struct ScriptedHost::WatchSlot {
  DeviceKind kind;
  std::function<void()> changed;
};

class ScriptedStream final : public Stream {
 public:
  // The shared pointer keeps the host, and with it the mutex and list used by the destructor,
  // alive for as long as the stream exists.
  ScriptedStream(std::shared_ptr<ScriptedHost> host, std::unique_ptr<ScriptedHost::StreamSlot> slot)
      : host_(std::move(host)), slot_(std::move(slot)) {
    std::lock_guard lk(host_->mutex_);
    host_->streams_.push_back(slot_.get());
  }
  ~ScriptedStream() override {
    std::lock_guard lk(host_->mutex_);
    // The pointer leaves the list before the slot is freed, since members are destroyed only after
    // this body ends. deliver() therefore cannot meet a dangling entry.
    std::erase(host_->streams_, slot_.get());
  }
  Result<void> play() override {
    std::lock_guard lk(host_->mutex_);
    // Read at play time, so a failure set after the stream was built still applies. A failed
    // play() leaves the slot not playing and adds nothing to `opened_`.
    if (slot_->kind == DeviceKind::input && host_->failures_.play_input) {
      return fail("{}", *host_->failures_.play_input);
    }
    slot_->playing = true;
    host_->opened_.push_back({slot_->kind, slot_->device.id, slot_->config});
    return {};
  }

 private:
  std::shared_ptr<ScriptedHost> host_;
  std::unique_ptr<ScriptedHost::StreamSlot> slot_;
};

// Registers its slot for its whole lifetime, in the same way as ScriptedStream; there is no start
// step, so it can fire as soon as it is constructed.
class ScriptedWatch final : public Watch {
 public:
  ScriptedWatch(std::shared_ptr<ScriptedHost> host, std::unique_ptr<ScriptedHost::WatchSlot> slot)
      : host_(std::move(host)), slot_(std::move(slot)) {
    std::lock_guard lk(host_->mutex_);
    host_->watches_.push_back(slot_.get());
  }
  ~ScriptedWatch() override {
    std::lock_guard lk(host_->mutex_);
    std::erase(host_->watches_, slot_.get());
  }

 private:
  std::shared_ptr<ScriptedHost> host_;
  std::unique_ptr<ScriptedHost::WatchSlot> slot_;
};

void ScriptedHost::set_default_input(std::optional<Device> d) {
  std::lock_guard lk(mutex_);
  input_ = std::move(d);
}
void ScriptedHost::set_default_output(std::optional<Device> d) {
  std::lock_guard lk(mutex_);
  output_ = std::move(d);
}
void ScriptedHost::set_format(const std::string& id, StreamConfig c) {
  std::lock_guard lk(mutex_);
  formats_[id] = c;
}
void ScriptedHost::set_failures(Failures f) {
  std::lock_guard lk(mutex_);
  // Replaces the whole set, so a field left empty in `f` clears a failure set earlier.
  failures_ = std::move(f);
}
void ScriptedHost::set_input_count(std::optional<std::size_t> n) {
  std::lock_guard lk(mutex_);
  input_count_ = n;
}

bool ScriptedHost::deliver(const std::vector<float>& samples) {
  std::lock_guard lk(mutex_);
  // Walks from the newest stream back. With A playing and a later B built but not yet played, B is
  // skipped and A gets the samples.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->kind == DeviceKind::input && (*it)->playing) {
      if ((*it)->data) (*it)->data(samples);
      // Leaving right after the callback matters: the callback may build or destroy streams under
      // the recursive lock, which would invalidate the iterator.
      return true;
    }
  }
  return false;
}

bool ScriptedHost::fail_stream(StreamError e) {
  std::lock_guard lk(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->kind == DeviceKind::input && (*it)->playing) {
      // The slot stays marked as playing after the error, so deliver() still reaches this stream
      // until its owner destroys it.
      if ((*it)->error) (*it)->error(e);
      return true;
    }
  }
  return false;
}

void ScriptedHost::fire_default_changed(DeviceKind kind) {
  std::lock_guard lk(mutex_);
  for (auto* w : watches_) {
    if (w->kind == kind && w->changed) w->changed();
  }
}

std::vector<ScriptedHost::Opened> ScriptedHost::opened() const {
  std::lock_guard lk(mutex_);
  // A history: entries stay after their streams are destroyed, unlike the live counts below.
  return opened_;
}
int ScriptedHost::default_lookups(DeviceKind kind) const {
  std::lock_guard lk(mutex_);
  return kind == DeviceKind::input ? input_lookups_ : output_lookups_;
}
int ScriptedHost::live_inputs() const {
  std::lock_guard lk(mutex_);
  // Counts streams from construction to destruction, whether or not play() was called.
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](auto* s) { return s->kind == DeviceKind::input; }));
}
int ScriptedHost::live_outputs() const {
  std::lock_guard lk(mutex_);
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](auto* s) { return s->kind == DeviceKind::output; }));
}
int ScriptedHost::live_watches() const {
  std::lock_guard lk(mutex_);
  return static_cast<int>(watches_.size());
}

std::optional<Device> ScriptedHost::default_input() {
  std::lock_guard lk(mutex_);
  // Counted even when no default device is set and the answer is empty.
  ++input_lookups_;
  return input_;
}
std::optional<Device> ScriptedHost::default_output() {
  std::lock_guard lk(mutex_);
  ++output_lookups_;
  return output_;
}
Result<StreamConfig> ScriptedHost::default_input_config(const Device& d) {
  std::lock_guard lk(mutex_);
  // The scripted failure wins over any format set for the device.
  if (failures_.input_config) return fail("{}", *failures_.input_config);
  auto it = formats_.find(d.id);
  return it != formats_.end() ? it->second : StreamConfig{48000, 2, std::nullopt};
}
Result<StreamConfig> ScriptedHost::default_output_config(const Device& d) {
  std::lock_guard lk(mutex_);
  if (d.kind != DeviceKind::output) return fail("not an output device");
  auto it = formats_.find(d.id);
  return it != formats_.end() ? it->second : StreamConfig{48000, 2, std::nullopt};
}
Result<std::unique_ptr<Stream>> ScriptedHost::build_input_stream(const Device& d, const StreamConfig& c,
                                                                 InputCallback data, ErrorCallback error) {
  {
    std::lock_guard lk(mutex_);
    // Tested before a slot exists, so a failed build never shows up in live_inputs().
    if (failures_.build_input) return fail("{}", *failures_.build_input);
  }
  auto slot = std::make_unique<StreamSlot>(StreamSlot{DeviceKind::input, d, c, std::move(data), std::move(error)});
  // shared_from_this() needs a host already owned by a shared_ptr, which make() ensures as the
  // constructor is private.
  return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(shared_from_this(), std::move(slot)));
}
Result<std::unique_ptr<Stream>> ScriptedHost::build_output_stream(const Device& d, const StreamConfig& c,
                                                                  OutputCallback, ErrorCallback error) {
  {
    std::lock_guard lk(mutex_);
    if (failures_.output) return fail("{}", *failures_.output);
  }
  // The data callback is dropped, so an output stream never asks for samples; it only counts as
  // live and is recorded by play().
  auto slot = std::make_unique<StreamSlot>(StreamSlot{DeviceKind::output, d, c, nullptr, std::move(error)});
  return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(shared_from_this(), std::move(slot)));
}
std::optional<std::size_t> ScriptedHost::count_input_devices() {
  std::lock_guard lk(mutex_);
  return input_count_;
}
Result<std::unique_ptr<Watch>> ScriptedHost::watch_default(DeviceKind kind, std::function<void()> changed) {
  auto slot = std::make_unique<WatchSlot>(WatchSlot{kind, std::move(changed)});
  return std::unique_ptr<Watch>(std::make_unique<ScriptedWatch>(shared_from_this(), std::move(slot)));
}

}  // namespace velmorrith::platform::audio::testing
