#pragma once
// The speech-to-text interfaces every tier and every combinator implements.
//
// A TranscriptionProvider turns SessionSettings into a running TranscriptionSession. The owner
// of a session pushes 16 kHz mono audio into it, reads TranscriptionEvent values from its event
// channel, forwards key-term updates and the cloud permission, asks for billed cloud seconds and
// finally closes it.
//
// Thread safety: providers are shared and callable from any thread. A session has one owner and
// is used by one thread at a time (it may move between threads); implementations may feed the
// event channel from threads of their own. The handle returned by events() is shared: it stays
// readable after close() (queued events are still delivered) until it reports disconnection.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorrith/support/audio_source.hpp"
#include "velmorrith/support/channel.hpp"

namespace velmorrith::transcription {

// Which captured stream audio or text belongs to. debug_name() gives "Mic" / "Loopback" for
// messages, wire_value() "mic" / "loopback" for the front end.
using AudioSource = support::AudioSource;
using support::debug_name;
using support::wire_value;

// What kind of tier a provider is.
enum class TierKind : std::uint8_t { Cloud = 0, Local = 1 };
std::string_view wire_value(TierKind tier);  // "cloud", "local"

// One vocabulary hint. No tier reads the weight; the live session gives every term 1.0.
struct KeyTerm {
  std::string text;
  float weight = 1.0f;
  friend bool operator==(const KeyTerm&, const KeyTerm&) = default;
};

// Handed by value to TranscriptionProvider::start; every tier start gets its own copy.
struct SessionSettings {
  std::vector<AudioSource> sources;  // the sources the session must carry, in order
  std::vector<KeyTerm> key_terms;    // replaced by configure()
  std::vector<std::string> languages;  // speech language codes for the cloud providers
  friend bool operator==(const SessionSettings&, const SessionSettings&) = default;
};

// The variants of TranscriptionEvent, in tag order. Times are microseconds on the clock of the
// t_us values passed to push_audio.
namespace event {
struct Interim {  // provisional text of the utterance in progress
  AudioSource source;
  std::int64_t t_us;
  std::string text;
  friend bool operator==(const Interim&, const Interim&) = default;
};
struct Final {  // settled text of an utterance
  AudioSource source;
  std::int64_t t_us;
  std::string text;
  friend bool operator==(const Final&, const Final&) = default;
};
struct Turn {  // the provider detected the end of a speaker's turn
  AudioSource source;
  friend bool operator==(const Turn&, const Turn&) = default;
};
struct Error {  // a provider failure while the session runs
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Tier {  // the session now runs on another tier
  TierKind tier;
  std::string reason;
  friend bool operator==(const Tier&, const Tier&) = default;
};
}  // namespace event

using TranscriptionEvent = std::variant<event::Interim, event::Final, event::Turn, event::Error, event::Tier>;

// The queued form of the session operations (the failover worker's command channel).
namespace command {
struct PushAudio {
  std::vector<float> samples;  // owned copy
  std::int64_t t_us = 0;
  AudioSource source = AudioSource::Mic;
};
struct Configure {
  std::vector<KeyTerm> key_terms;
};
struct SetCloudAllowed {
  bool allowed = true;
};
struct Close {};
}  // namespace command

using TranscriptionCommand =
    std::variant<command::PushAudio, command::Configure, command::SetCloudAllowed, command::Close>;

// The result of close().
struct SessionTotals {
  double audio_seconds = 0.0;  // seconds of audio accepted by push_audio (samples / 16,000)
  std::uint64_t count = 0;     // audio chunks a cloud tier dropped because its queue was full
  friend bool operator==(const SessionTotals&, const SessionTotals&) = default;
};

// What the live session and the speech model's download say when the build has no pins for it.
inline constexpr std::string_view kSpeechModelUnavailable = "the on-device speech model is not available in this build";
// What they say when the model's files are here but the recognizer cannot use them.
inline constexpr std::string_view kSpeechModelUnusable =
    "the on-device speech model on this computer could not be loaded; download it again, then start the session again";

}  // namespace velmorrith::transcription

namespace velmorrith::egress {
enum class FailureCause : std::uint8_t;  // velmorrith/egress/fetch.hpp
}

namespace velmorrith::transcription {

// The error of every tier and combinator. display() is the fixed text the live session shows;
// detail() is what diagnostics print.
class TranscriptionError {
 public:
  enum class Kind : std::uint8_t {
    Connection = 0,
    Protocol = 1,
    ModelLoad = 2,
    ModelFetch = 3,
    DownloadCancelled = 4,
    Closed = 5,
    ModelUnavailable = 6,  // the build carries no pins for the on-device speech model
    ModelUnusable = 7,     // the speech model's files are here, but the recognizer cannot use them
    Refused = 8,           // the system refused what the session runs on (a thread), as a machine at its limit does
  };

  static TranscriptionError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static TranscriptionError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static TranscriptionError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  // A failed download of the speech model: `text` says what failed (file names, URLs), `cause`
  // (by default a network failure) what the user is told.
  static TranscriptionError model_fetch(std::string text) { return {Kind::ModelFetch, std::move(text)}; }
  static TranscriptionError model_fetch(std::string text, egress::FailureCause cause) {
    TranscriptionError e{Kind::ModelFetch, std::move(text)};
    e.cause_ = cause;
    return e;
  }
  // The recognizer refused or failed on the model's files: `text` is its own words (paths among
  // them), for diagnostics; the user reads kSpeechModelUnusable.
  static TranscriptionError model_unusable(std::string text);
  static TranscriptionError model_unavailable() { return {Kind::ModelUnavailable, {}}; }
  static TranscriptionError download_cancelled() { return {Kind::DownloadCancelled, {}}; }
  static TranscriptionError closed() { return {Kind::Closed, {}}; }
  // `text` says what could not start and the system's reason, in plain words; it is shown as it is.
  static TranscriptionError refused(std::string text) { return {Kind::Refused, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text (empty for DownloadCancelled, Closed and ModelUnavailable).
  [[nodiscard]] const std::string& text() const { return text_; }
  // Why a ModelFetch failed ("unusable" for ModelUnusable, the network for the other kinds).
  [[nodiscard]] egress::FailureCause cause() const { return cause_; }
  // "transcription connection error: <text>", ..., "session already closed"; for ModelFetch the
  // plain sentence of its cause, with no file name or address in it; for ModelUnusable
  // kSpeechModelUnusable; for Refused the text as it is.
  [[nodiscard]] std::string display() const;
  // The same, except ModelFetch: "could not fetch local transcription model: <text>", and
  // ModelUnusable: "could not load local transcription model: <text>".
  [[nodiscard]] std::string detail() const;

  friend bool operator==(const TranscriptionError&, const TranscriptionError&) = default;

 private:
  TranscriptionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  egress::FailureCause cause_{};  // network
};

template <class T>
using Result = std::expected<T, TranscriptionError>;
using Status = std::expected<void, TranscriptionError>;

using EventSender = support::Sender<TranscriptionEvent>;
using EventReceiver = support::Receiver<TranscriptionEvent>;
// The shared receiving end that events() hands out.
using SharedEvents = std::shared_ptr<EventReceiver>;

// A running speech-to-text session.
class TranscriptionSession {
 public:
  virtual ~TranscriptionSession() = default;

  // Copies the samples (mono, 16 kHz; t_us of the first sample). Never blocks on the network.
  // Closed when the session can no longer take audio; Protocol "no session carries <Mic|Loopback>"
  // when it was not built for the source.
  virtual Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) = 0;
  // Replaces the key terms for the rest of the session; Closed when the session is gone.
  virtual Status configure(std::vector<KeyTerm> key_terms) = 0;
  // The event channel: unbounded, in order, disconnected once the session's producer has ended.
  virtual SharedEvents events() = 0;
  // Stops the session's threads and connections and waits for them. Called once; afterwards the
  // session produces nothing more and only events() and destruction remain.
  virtual Result<SessionTotals> close() = 0;
  // Whether cloud tiers may be used from now on; single-tier sessions ignore it.
  virtual void set_cloud_allowed(bool allowed) {}
  // Seconds of audio billed by a cloud provider so far (local tiers: 0.0). For a cloud tier the
  // call also books the growth since the previous call.
  virtual double audio_seconds() = 0;
  // True while a cloud tier has not yet heard from its service: it is still asking for its
  // credential or opening its connection, and the audio pushed meanwhile waits unsent. Tiers
  // that need no service (the device) never wait for one.
  virtual bool awaiting_service() { return false; }
};

using SessionPtr = std::unique_ptr<TranscriptionSession>;

// Starts sessions of one tier.
class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // A new session owned by the caller. May be called again after an earlier session failed.
  virtual Result<SessionPtr> start(SessionSettings settings) = 0;
  [[nodiscard]] virtual TierKind tier() const = 0;
};

using ProviderPtr = std::shared_ptr<TranscriptionProvider>;

// A stateless stand-in for a session that has just been taken away.
class NullSession final : public TranscriptionSession {
 public:
  Status push_audio(AudioSource, std::span<const float>, std::int64_t) override;
  Status configure(std::vector<KeyTerm>) override;
  // REQUIRES: never called; stops the program ("NullSession is never polled for events").
  SharedEvents events() override;
  Result<SessionTotals> close() override;
  double audio_seconds() override { return 0.0; }
};

// Seconds of 16 kHz audio in `samples` samples.
[[nodiscard]] inline double seconds_of(std::size_t samples) { return static_cast<double>(samples) / 16000.0; }

// Prints `message` to stderr and aborts: a broken internal invariant.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace velmorrith::transcription
