// The PulseAudio audio host. Every stream, watch and query has its own connection with its own
// threaded main loop, so closing one joins exactly the loop thread it started and nothing is
// shared between capture workers. Callbacks run on that loop thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "velmorrith/platform/audio.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::audio {

namespace {

using support::fail;
using support::Result;

// Texts carry the words the device-error classification knows.
std::string error_text(int err) {
  // The server library's own text is kept in parentheses behind the added words, so the cause
  // stays readable. Codes without a case return that text alone.
  std::string base = pa_strerror(err);
  switch (err) {
    case PA_ERR_NOENTITY: return "device not available (" + base + ")";
    case PA_ERR_BUSY: return "device busy (" + base + ")";
    case PA_ERR_KILLED: return "device no longer available (" + base + ")";
    default: return base;
  }
}

// A connection: main loop thread plus context, ready once open() returns.
class Conn {
 public:
  // Blocks until the server accepts the connection or refuses it. Each early return destroys `c`,
  // whose destructor copes with whatever was built so far: no loop, no context, or a loop that was
  // not started.
  static Result<std::unique_ptr<Conn>> open() {
    auto c = std::unique_ptr<Conn>(new Conn());
    c->ml_ = pa_threaded_mainloop_new();
    if (c->ml_ == nullptr) return fail("could not create the audio main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->ml_), "Velmorrith");
    if (c->ctx_ == nullptr) return fail("could not create the audio context");
    // Set before connecting, so the wait below is woken by each state change. No lock is needed
    // yet because the loop thread does not run.
    pa_context_set_state_callback(c->ctx_, &Conn::on_state, c.get());
    // Never start a server of our own: only the one that runs is used.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail("no device available: connection to the audio server failed: {}",
                  pa_strerror(pa_context_errno(c->ctx_)));
    }
    if (pa_threaded_mainloop_start(c->ml_) < 0) return fail("could not start the audio main loop");
    c->started_ = true;
    pa_threaded_mainloop_lock(c->ml_);
    for (;;) {
      // The state is read before waiting, since the connection may have become ready between the
      // start of the loop and taking the lock. After a wake-up it is read again, because a signal
      // only says that something changed.
      auto st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        int err = pa_context_errno(c->ctx_);
        // Unlocked before returning: the destructor takes the lock itself and must have released
        // it fully before it stops the loop.
        pa_threaded_mainloop_unlock(c->ml_);
        return fail("no device available: connection to the audio server failed: {}", pa_strerror(err));
      }
      pa_threaded_mainloop_wait(c->ml_);
    }
    pa_threaded_mainloop_unlock(c->ml_);
    return c;
  }

  // The lock is taken only when the loop thread runs. Callbacks are cleared before the disconnect,
  // which would otherwise call them with owners that are being destroyed. Stopping must happen
  // without the lock, as the loop thread needs it to finish, and from another thread than the
  // loop's, as it joins that thread.
  ~Conn() {
    if (ml_ != nullptr && started_) pa_threaded_mainloop_lock(ml_);
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_ != nullptr) {
      if (started_) {
        pa_threaded_mainloop_unlock(ml_);
        pa_threaded_mainloop_stop(ml_);  // joins the loop thread
      }
      pa_threaded_mainloop_free(ml_);
    }
  }

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }
  void lock() { pa_threaded_mainloop_lock(ml_); }
  void unlock() { pa_threaded_mainloop_unlock(ml_); }
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // Waits (lock held) until the operation is done. False when it could not be started.
  bool wait(pa_operation* op) {
    // Requests return null when they cannot be sent, for instance on a context that has failed.
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    // The loop also ends when the operation was cancelled by a lost connection. True therefore
    // means that no callback will follow, not that an answer came; whether one came shows in what
    // the callback stored.
    pa_operation_unref(op);
    return true;
  }

 private:
  Conn() = default;
  // Wakes `open()` and `wait()`. PulseStream puts its own callback in this place, which has to
  // signal as well.
  static void on_state(pa_context*, void* self) { static_cast<Conn*>(self)->signal(); }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// Holds the loop's lock for a scope. Declare it after the owner of the connection, so that it
// unlocks before the connection is destroyed.
struct Locked {
  Conn& c;
  explicit Locked(Conn& conn) : c(conn) { c.lock(); }
  ~Locked() { c.unlock(); }
};

struct ServerNames {
  std::string sink, source;
};

// Lives on the caller's stack while the request runs, which is sound because `wait()` does not
// return before the operation has ended.
struct ServerQuery {
  Conn* conn;
  ServerNames names;
};
void on_server_info(pa_context*, const pa_server_info* i, void* p) {
  auto* q = static_cast<ServerQuery*>(p);
  // The server info is null when the request failed; the names then stay empty. A missing default
  // is stored as an empty name too.
  if (i != nullptr) {
    q->names.sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
    q->names.source = i->default_source_name != nullptr ? i->default_source_name : "";
  }
  // Without this signal `wait()` would go on sleeping after the answer. It runs on only once this
  // thread gives up the lock, when the operation is marked done.
  q->conn->signal();
}

// Lock held.
std::optional<ServerNames> server_names(Conn& c) {
  ServerQuery q{&c, {}};
  if (!c.wait(pa_context_get_server_info(c.context(), &on_server_info, &q))) return std::nullopt;
  return q.names;
}

// Filled by the source and sink callbacks below. `found` stays false when the server knows no
// device of that name.
struct DeviceQuery {
  Conn* conn;
  bool found = false;
  std::string description;
  pa_sample_spec spec{};
  std::string monitor;  // sinks only
  std::size_t sources = 0;
};
void on_source_info(pa_context*, const pa_source_info* i, int eol, void* p) {
  auto* q = static_cast<DeviceQuery*>(p);
  // List callbacks run once for each entry with `eol` at 0, then once more with a nonzero `eol`:
  // positive at the end, negative on an error. Only that last call wakes the waiter.
  if (eol == 0 && i != nullptr) {
    q->found = true;
    q->description = i->description != nullptr ? i->description : "";
    q->spec = i->sample_spec;
    // Counts real inputs and leaves out the monitor sources that belong to sinks: one microphone
    // and two sinks with monitors are three entries, but `sources` becomes 1.
    if (i->monitor_of_sink == PA_INVALID_INDEX) ++q->sources;
  }
  if (eol != 0) q->conn->signal();
}
void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* p) {
  auto* q = static_cast<DeviceQuery*>(p);
  if (eol == 0 && i != nullptr) {
    q->found = true;
    q->description = i->description != nullptr ? i->description : "";
    q->spec = i->sample_spec;
    // The name of the source that carries what this sink plays; recording an output device goes
    // through it.
    q->monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
  }
  if (eol != 0) q->conn->signal();
}

// Lock held.
DeviceQuery query_device(Conn& c, DeviceKind kind, const std::string& id) {
  DeviceQuery q;
  q.conn = &c;
  // The result of `wait()` is not needed: when the request cannot be sent, `found` stays false.
  if (kind == DeviceKind::input) {
    c.wait(pa_context_get_source_info_by_name(c.context(), id.c_str(), &on_source_info, &q));
  } else {
    c.wait(pa_context_get_sink_info_by_name(c.context(), id.c_str(), &on_sink_info, &q));
  }
  return q;
}

// Resolves the default in two requests over one short-lived connection: first the server's default
// name, then that device's description. No server, no default, or a device that vanished between
// the two requests all give nullopt.
std::optional<Device> default_device(DeviceKind kind) {
  auto conn = Conn::open();
  if (!conn) return std::nullopt;
  Locked l(**conn);
  auto names = server_names(**conn);
  if (!names) return std::nullopt;
  const std::string& id = kind == DeviceKind::input ? names->source : names->sink;
  if (id.empty()) return std::nullopt;
  auto q = query_device(**conn, kind, id);
  if (!q.found) return std::nullopt;
  return Device{kind, id, q.description};
}

Result<StreamConfig> device_config(const Device& d) {
  auto conn = Conn::open();
  VEL_TRY(conn);
  Locked l(**conn);
  auto q = query_device(**conn, d.kind, d.id);
  if (!q.found) return fail("device not available");
  // The device's own rate and channel count. The buffer size is left open, which makes
  // `PulseStream::play` use 10 ms.
  return StreamConfig{q.spec.rate, static_cast<std::uint16_t>(q.spec.channels), std::nullopt};
}

// One stream with its own connection. Closing: stream first, then the connection (which joins
// the loop thread).
class PulseStream final : public Stream {
 public:
  enum class Dir { record, playback };

  // Prepares the stream and its callbacks without connecting it, so no audio flows before
  // `play()`.
  static Result<std::unique_ptr<PulseStream>> make(Dir dir, const Device& device, const StreamConfig& cfg,
                                                   InputCallback in, OutputCallback out, ErrorCallback err) {
    // The upper bound also protects the cast to 8 bits below: 258 channels would otherwise turn
    // into 2.
    if (cfg.channels == 0 || cfg.channels > PA_CHANNELS_MAX || cfg.sample_rate == 0) {
      return fail("unsupported stream format");
    }
    VEL_ASSIGN_OR_RETURN(auto conn, Conn::open());
    auto s = std::unique_ptr<PulseStream>(new PulseStream());
    s->conn_ = std::move(conn);
    s->dir_ = dir;
    s->in_ = std::move(in);
    s->out_ = std::move(out);
    s->err_ = std::move(err);
    s->cfg_ = cfg;
    // Declared after `s`, so an early return unlocks before `s` and its connection are destroyed.
    Locked l(*s->conn_);
    s->target_ = device.id;
    // Recording an output device means capturing what it plays, so the target becomes the sink's
    // monitor source. A sink without one cannot be captured.
    if (dir == Dir::record && device.kind == DeviceKind::output) {
      auto q = query_device(*s->conn_, DeviceKind::output, device.id);
      if (!q.found || q.monitor.empty()) return fail("device not available");
      s->target_ = q.monitor;
    }
    // The server converts between the device's sample format and 32-bit floats, so the callbacks
    // deal in floats whatever the hardware uses.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, cfg.sample_rate, static_cast<std::uint8_t>(cfg.channels)};
    s->stream_ = pa_stream_new(s->conn_->context(), dir == Dir::record ? "capture" : "keep-alive", &ss, nullptr);
    if (s->stream_ == nullptr) return fail("{}", error_text(pa_context_errno(s->conn_->context())));
    pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, s.get());
    if (dir == Dir::record) {
      pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, s.get());
      pa_stream_set_overflow_callback(s->stream_, &PulseStream::on_overflow, s.get());
    } else {
      pa_stream_set_write_callback(s->stream_, &PulseStream::on_write, s.get());
      pa_stream_set_underflow_callback(s->stream_, &PulseStream::on_underflow, s.get());
    }
    // Takes the place of the connection's own state callback, so that a lost server is reported as
    // a lost device once the stream is ready.
    pa_context_set_state_callback(s->conn_->context(), &PulseStream::on_context_state, s.get());
    return s;
  }

  ~PulseStream() override {
    if (conn_) {
      Locked l(*conn_);
      // With `closing_` set and the callbacks cleared, the disconnect below is not reported as a
      // lost device. The lock keeps a callback from running in the middle of this.
      closing_ = true;
      pa_context_set_state_callback(conn_->context(), nullptr, nullptr);
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Stops the loop thread while every member is still alive.
    conn_.reset();
  }

  // Connects the stream and blocks until the server has it ready. Waiting releases the lock, so
  // the loop thread can make progress, and `on_state` wakes it up.
  Result<void> play() override {
    Locked l(*conn_);
    int rc = 0;
    // Stay on this device: when it goes away the capture worker is told and reopens on the new
    // default, instead of the server moving the stream on its own.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (dir_ == Dir::record) {
      pa_buffer_attr attr;
      // All bits set is the value for "server's choice" in each field; only the fragment size is
      // then filled in.
      std::memset(&attr, 0xff, sizeof attr);
      // The buffer asked for is how much may wait; it comes in 10 ms fragments, as a sound
      // card's period would deliver it: the capture's jitter and the DSP chain expect a
      // callback every 10 ms, not one per buffer.
      const std::uint32_t period = std::max<std::uint32_t>(1, cfg_.sample_rate / 100);
      // A larger request is cut to one period and a smaller one is kept: at 48000 Hz the period is
      // 480 frames, so 960 becomes 480 and 240 stays 240.
      const std::uint32_t frames = std::min(cfg_.buffer_frames.value_or(period), period);
      // In bytes: 480 frames of stereo floats are 480 * 2 * 4 = 3840.
      attr.fragsize = frames * cfg_.channels * static_cast<std::uint32_t>(sizeof(float));
      rc = pa_stream_connect_record(stream_, target_.c_str(), &attr, flags);
    } else {
      // Without buffer attributes the server picks the playback latency.
      rc = pa_stream_connect_playback(stream_, target_.c_str(), nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr);
    }
    if (rc < 0) return fail("{}", error_text(pa_context_errno(conn_->context())));
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      // A failure while connecting is returned from here, not sent to the error callback, because
      // `ready_` is still false.
      if (!PA_STREAM_IS_GOOD(st)) return fail("{}", error_text(pa_context_errno(conn_->context())));
      pa_threaded_mainloop_wait(conn_->loop());
    }
    // From now on a failed stream or a lost connection goes to the error callback.
    ready_ = true;
    return {};
  }

 private:
  PulseStream() = default;

  // Runs on the loop thread with its lock held. The handler must therefore not destroy the stream,
  // which would make the loop thread join itself; it should hand the news to another thread.
  void report(StreamErrorKind kind, std::string text) {
    if (closing_ || !err_) return;
    err_(StreamError{kind, std::move(text)});
  }

  static void on_state(pa_stream* st, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    self->conn_->signal();
    auto state = pa_stream_get_state(st);
    // Losing the server changes both the context's and the stream's state. `lost_`, shared with
    // `on_context_state`, keeps that to one report.
    if (self->ready_ && !self->lost_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->lost_ = true;
      self->report(StreamErrorKind::device_not_available,
                   "device no longer available (" + std::string(pa_strerror(pa_context_errno(self->conn_->context()))) + ")");
    }
  }
  static void on_context_state(pa_context* c, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    self->conn_->signal();
    if (self->ready_ && !self->lost_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->lost_ = true;
      self->report(StreamErrorKind::device_not_available, "device no longer available (audio server connection lost)");
    }
  }
  // Hands over whatever has arrived, which may be several fragments in one call. The samples are
  // interleaved and belong to the server library, so the callback must copy what it wants to keep.
  static void on_read(pa_stream* st, std::size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      // A size of zero means the buffer is empty, and then nothing may be dropped. This also ends
      // the loop when the readable size was an error value, since the peek fails as well.
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
      // Null data with a nonzero size is a hole in the recording. It is not passed on, but it must
      // still be dropped or the loop would meet it again.
      if (data != nullptr && self->in_) {
        self->in_(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
      }
      pa_stream_drop(st);
    }
  }
  static void on_write(pa_stream* st, std::size_t nbytes, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    void* buf = nullptr;
    std::size_t n = nbytes;
    // `n` goes in as the size wanted and comes back as the size of the buffer given, which may be
    // smaller.
    if (pa_stream_begin_write(st, &buf, &n) < 0 || buf == nullptr) return;
    // Cut to whole frames, as the write requires: in stereo a frame is 8 bytes, so 4099 becomes
    // 4096, which is 1024 samples.
    n -= n % (sizeof(float) * self->cfg_.channels);
    auto samples = std::span<float>(static_cast<float*>(buf), n / sizeof(float));
    if (self->out_) {
      self->out_(samples);
    } else {
      // Without a callback the stream is fed silence, so it keeps running.
      std::fill(samples.begin(), samples.end(), 0.0f);
    }
    // Passes back the buffer from `pa_stream_begin_write`, so no free callback is given.
    pa_stream_write(st, buf, n, nullptr, 0, PA_SEEK_RELATIVE);
  }
  // Overruns and underruns leave `lost_` alone: the stream goes on, and a later one is reported
  // again.
  static void on_overflow(pa_stream*, void* p) {
    static_cast<PulseStream*>(p)->report(StreamErrorKind::underrun_overrun, "buffer overrun");
  }
  static void on_underflow(pa_stream*, void* p) {
    static_cast<PulseStream*>(p)->report(StreamErrorKind::underrun_overrun, "buffer underrun");
  }

  // Declared first and so destroyed last by default, after the callbacks are gone; that is why the
  // destructor resets it explicitly.
  std::unique_ptr<Conn> conn_;
  pa_stream* stream_ = nullptr;
  Dir dir_ = Dir::record;
  std::string target_;
  StreamConfig cfg_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  // Touched under the loop's lock (callbacks run with it held).
  bool ready_ = false;
  bool lost_ = false;
  bool closing_ = false;
};

// Tells when the default device of one kind changes. It remembers the last name and asks the
// server again on each event, because an event does not say what changed.
class PulseWatch final : public Watch {
 public:
  static Result<std::unique_ptr<PulseWatch>> make(DeviceKind kind, std::function<void()> changed) {
    VEL_ASSIGN_OR_RETURN(auto conn, Conn::open());
    auto w = std::unique_ptr<PulseWatch>(new PulseWatch());
    w->conn_ = std::move(conn);
    w->kind_ = kind;
    w->changed_ = std::move(changed);
    Locked l(*w->conn_);
    auto names = server_names(*w->conn_);
    if (!names) return fail("could not read the server's default devices");
    // The name to compare with, stored before events are subscribed to, so the first one is not
    // mistaken for a change.
    w->current_ = kind == DeviceKind::input ? names->source : names->sink;
    pa_context_set_subscribe_callback(w->conn_->context(), &PulseWatch::on_event, w.get());
    pa_operation* op = pa_context_subscribe(w->conn_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (op == nullptr) return fail("{}", pa_strerror(pa_context_errno(w->conn_->context())));
    // Gives up the reference without waiting; the subscription request carries on.
    pa_operation_unref(op);
    return w;
  }
  ~PulseWatch() override {
    if (conn_) {
      Locked l(*conn_);
      pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
      // An answer to a request from `on_event` may still arrive before the loop stops; this flag
      // makes `on_info` ignore it.
      closing_ = true;
    }
    // Joins the loop thread before `changed_` and `current_` are destroyed. The lock was released
    // at the end of the block above, as the join needs.
    conn_.reset();
  }

 private:
  PulseWatch() = default;
  static void on_event(pa_context* c, pa_subscription_event_type_t, std::uint32_t, void* p) {
    // Runs on the loop thread: ask without waiting; the answer comes back on this thread.
    pa_operation* op = pa_context_get_server_info(c, &PulseWatch::on_info, p);
    // Dropping the reference does not cancel the request; `on_info` still gets the answer.
    if (op != nullptr) pa_operation_unref(op);
  }
  static void on_info(pa_context*, const pa_server_info* i, void* p) {
    auto* self = static_cast<PulseWatch*>(p);
    if (i == nullptr || self->closing_) return;
    const char* now = self->kind_ == DeviceKind::input ? i->default_source_name : i->default_sink_name;
    std::string name = now != nullptr ? now : "";
    // Server events also come for other reasons. While the input is watched, a new default output
    // leaves this name the same and is ignored.
    if (name != self->current_) {
      self->current_ = std::move(name);
      // Called on the loop thread with its lock held, so the handler must not destroy the watch.
      // The new name is already stored, so the same change is not told twice.
      if (self->changed_) self->changed_();
    }
  }

  std::unique_ptr<Conn> conn_;
  DeviceKind kind_ = DeviceKind::input;
  std::function<void()> changed_;
  // Touched on the loop thread or under its lock.
  std::string current_;
  bool closing_ = false;
};

// Keeps no state: each call that needs the server opens its own connection and may block while it
// is set up.
class PulseHost final : public AudioHost {
 public:
  std::optional<Device> default_input() override { return default_device(DeviceKind::input); }
  std::optional<Device> default_output() override { return default_device(DeviceKind::output); }
  // Takes an output device too: its format is the one for capturing what it plays.
  Result<StreamConfig> default_input_config(const Device& d) override { return device_config(d); }
  Result<StreamConfig> default_output_config(const Device& d) override {
    if (d.kind != DeviceKind::output) return fail("not an output device");
    return device_config(d);
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const Device& d, const StreamConfig& c, InputCallback data,
                                                     ErrorCallback error) override {
    VEL_ASSIGN_OR_RETURN(auto s, PulseStream::make(PulseStream::Dir::record, d, c, std::move(data), nullptr, std::move(error)));
    return std::unique_ptr<Stream>(std::move(s));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const Device& d, const StreamConfig& c, OutputCallback data,
                                                      ErrorCallback error) override {
    if (d.kind != DeviceKind::output) return fail("not an output device");
    VEL_ASSIGN_OR_RETURN(auto s, PulseStream::make(PulseStream::Dir::playback, d, c, nullptr, std::move(data), std::move(error)));
    return std::unique_ptr<Stream>(std::move(s));
  }
  std::optional<std::size_t> count_input_devices() override {
    auto conn = Conn::open();
    // No server gives nullopt, which callers can tell from a count of zero.
    if (!conn) return std::nullopt;
    Locked l(**conn);
    DeviceQuery q;
    q.conn = conn->get();
    if (!(*conn)->wait(pa_context_get_source_info_list((*conn)->context(), &on_source_info, &q))) return std::nullopt;
    return q.sources;
  }
  Result<std::unique_ptr<Watch>> watch_default(DeviceKind kind, std::function<void()> changed) override {
    VEL_ASSIGN_OR_RETURN(auto w, PulseWatch::make(kind, std::move(changed)));
    return std::unique_ptr<Watch>(std::move(w));
  }
};

}  // namespace

// Makes no connection yet, so this succeeds without a running server; the first call on the host
// finds out.
std::shared_ptr<AudioHost> pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace velmorrith::platform::audio
