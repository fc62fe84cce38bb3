#pragma once
// The frame both cloud speech-to-text providers run on: the check of a front-end-supplied
// socket address, the secure WebSocket connection with its error texts, the per-source audio
// queue, the usage counters and egress declarations, the event stamping, the connect retry, and
// the session object with one worker thread per audio source.
//
// A provider supplies only its worker body (what it sends and how it reads its provider's
// messages); CloudStreamSession does the rest of the TranscriptionSession contract.
//
// Thread safety: check_socket_address and has_space_or_control are pure. CloudAudioQueue,
// CloudSessionStats and the atomics of a SourceWorker are shared between the pushing thread and
// the worker and do their own locking. StreamUsage, EventEmitter and StreamConnection belong to
// the one worker thread that owns them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "velmorrith/platform/tls_websocket.hpp"
#include "velmorrith/support/channel.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::cloud_stream {

// ---------------------------------------------------------------------------------------------
// Address check

// True when some character is Unicode White_Space or a control (U+0000..U+001F,
// U+007F..U+009F). Text that is not UTF-8 counts as holding one: it cannot be checked.
[[nodiscard]] bool has_space_or_control(std::string_view text);

// The address unchanged when it is "wss://" to `provider_host` (letter case aside) on port 443
// with no user information, fragment, white space or control character; otherwise a Connection
// error "refused the speech-to-text address: " and one of "not wss", "it carries user
// information", "not the provider's host", "not port 443", "it is malformed". The address
// itself never appears in the error.
[[nodiscard]] Result<std::string> check_socket_address(std::string_view address, std::string_view provider_host);

// The request target of a checked address: its path and query, "/" when it has no path.
[[nodiscard]] std::string request_target(std::string_view checked_address);

// ---------------------------------------------------------------------------------------------
// Accounting

inline constexpr std::string_view kEgressDestination = "speech-to-text provider";
inline constexpr std::string_view kAudioPurpose = "live speech to text: audio";
inline constexpr std::string_view kTranscriptPurpose = "live speech to text: transcript";
inline constexpr auto kFlushPeriod = std::chrono::seconds(5);
inline constexpr auto kCloseAnswerWait = std::chrono::milliseconds(200);

// Bytes moved since the last declaration, per direction. Dropping it declares what is left.
class StreamUsage {
 public:
  explicit StreamUsage(std::shared_ptr<support::Clock> clock);
  ~StreamUsage();
  StreamUsage(const StreamUsage&) = delete;
  StreamUsage& operator=(const StreamUsage&) = delete;

  std::uint64_t audio_bytes = 0;       // sent since the last flush
  std::uint64_t transcript_bytes = 0;  // received since the last flush

  // At least 5 s since the last flush (or since the record was made).
  [[nodiscard]] bool flush_due() const;
  // One egress use per direction that moved bytes; then both counts are 0 and the period restarts.
  void flush();

 private:
  std::shared_ptr<support::Clock> clock_;
  support::Clock::MonoTime last_flush_;
};

// Seconds of 16 kHz audio behind a mutex. Once the mutex is poisoned, additions are skipped and
// reads give 0.
class CloudSessionStats {
 public:
  void add(double seconds);
  [[nodiscard]] double audio_seconds();
  // For tests of the poisoned rule: leaves the lock poisoned.
  void poison_for_test();

 private:
  support::PoisonableMutex<double> seconds_{"cloud session statistics lock", 0.0};
};

// A bounded queue of 16 kHz chunks: beyond 32,000 samples (2 s) the oldest chunks go, counted,
// but never the newest one, so one long chunk stays queued alone.
class CloudAudioQueue {
 public:
  static constexpr std::uint64_t kMaxSamples = 32'000;

  void push(std::vector<float> chunk);
  [[nodiscard]] std::optional<std::vector<float>> pop();
  [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(); }
  [[nodiscard]] std::uint64_t queued_samples() const;
  [[nodiscard]] std::size_t queued_chunks() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::vector<float>> chunks_;
  std::uint64_t samples_ = 0;
  // Never reset.
  std::atomic<std::uint64_t> dropped_{0};
};

// Stamps Interim and Final events with strictly increasing times that never fall behind the
// newest pushed audio, and sends every event on the session's channel.
class EventEmitter {
 public:
  EventEmitter(EventSender sender, std::shared_ptr<std::atomic<std::int64_t>> audio_clock)
      : sender_(std::move(sender)), audio_clock_(std::move(audio_clock)) {}

  // False when the session's receiving end is gone (the event is dropped).
  bool emit(TranscriptionEvent event);
  [[nodiscard]] std::int64_t last_t_us() const { return last_t_us_; }
  [[nodiscard]] bool receiver_alive() const { return sender_.receiver_alive(); }

 private:
  EventSender sender_;
  std::shared_ptr<std::atomic<std::int64_t>> audio_clock_;
  std::int64_t last_t_us_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Connection

// How connections reach the network. Tests dial the provider's host to a loopback peer and add
// its root; the server name, verification and address check stay those of the provider host.
struct StreamNetwork {
  platform::wss::Dialer dialer;  // null: the system resolver
  std::string extra_root_pem;
  std::chrono::milliseconds connect_deadline{10'000};  // the whole opening sequence
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds close_timeout{1'000};      // the closing handshake
  std::chrono::milliseconds read_timeout{50};
  std::size_t read_message_max = 4u << 20;
};

class StreamConnection {
 public:
  StreamConnection(std::unique_ptr<platform::wss::Connection> ws, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds close_timeout = std::chrono::milliseconds(1'000))
      : ws_(std::move(ws)), read_timeout_(read_timeout), close_timeout_(close_timeout) {}

  // One text message; Protocol "send failed: <cause>".
  [[nodiscard]] Status send_text(std::string_view text);
  // One read under the read timeout.
  [[nodiscard]] platform::wss::ReadResult read_frame();
  // A close frame without a status code, the peer's answer awaited at most kCloseAnswerWait:
  // the session's stop sends it and goes, and a peer slow to answer (or one that never does)
  // does not hold the stop, nor the quit behind it, for the whole closing handshake.
  void close_without_status();

 private:
  std::unique_ptr<platform::wss::Connection> ws_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds close_timeout_;
};

using ConnectionPtr = std::unique_ptr<StreamConnection>;

// The opening sequence for an address that passed check_socket_address: TCP to
// `provider_host`:443 (never a host from the address), no-delay, TLS with the provider host as
// server name and verified name, the upgrade with `headers`. Connection errors "TCP connect to
// <host>: ", "set_nodelay: ", "TLS connector setup: ", "TLS handshake: ", "invalid URL: ",
// "WS handshake: ", each followed by a cause made from error codes only.
// A stop request ends the sequence at once ("stopped" as the cut-off step's cause).
[[nodiscard]] Result<ConnectionPtr> connect_stream(std::string_view checked_address, std::string_view provider_host,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   const StreamNetwork& network, std::stop_token stop = {});

// One read, mapped as both providers do apart from close frames: nothing, a text (a binary
// message that is UTF-8 counts as text), Protocol "non-UTF-8 binary frame: <cause>" or Connection
// "read failed: <cause>". Close frames in the long form: "server closed the connection (<code>:
// <first 120 characters of the reason>)", or "server closed the connection" without a code.
[[nodiscard]] Result<std::optional<std::string>> read_text(StreamConnection& connection);
// The same for a read already made; `close_text` turns a close frame into its error text.
[[nodiscard]] Result<std::optional<std::string>> map_read(platform::wss::ReadResult result,
                                                          std::string (*close_text)(const platform::wss::ReadResult&));
[[nodiscard]] std::string long_close_text(const platform::wss::ReadResult& closed);

// Up to 3 attempts, each asking `fetch` for a fresh credential and then calling `connect`; 400 ms
// apart on `clock`. A failed fetch ends at once with Connection <its text>; after the third
// failed connect, its error is the result. A stop request ends the pause between attempts at
// once, and no attempt starts after it: the result is then Closed.
template <class Credential, class Connected>
Result<Connected> connect_with_retry(const std::function<std::expected<Credential, std::string>()>& fetch,
                                     const std::function<Result<Connected>(Credential)>& connect,
                                     support::Clock& clock, std::stop_token stop = {}) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) return std::unexpected(TranscriptionError::closed());
    auto credential = fetch();
    if (!credential) return std::unexpected(TranscriptionError::connection(std::move(credential.error())));
    auto connected = connect(std::move(*credential));
    if (connected || attempt == kAttempts) return connected;
    if (!clock.sleep_for(std::chrono::milliseconds(400), stop)) return std::unexpected(TranscriptionError::closed());
  }
}

// ---------------------------------------------------------------------------------------------
// Session frame

namespace stream_command {
struct Close {};
struct Configure {  // for providers that take vocabulary changes during a session
  std::vector<std::string> key_terms;
};
}  // namespace stream_command
using StreamCommand = std::variant<stream_command::Close, stream_command::Configure>;

// What one worker receives when its thread starts.
struct WorkerInputs {
  AudioSource source;
  support::Receiver<StreamCommand> commands;
  std::shared_ptr<CloudAudioQueue> queue;
  std::shared_ptr<CloudSessionStats> sent;  // the session's sent seconds, shared by all workers
  EventEmitter emitter;
  std::stop_token stop;  // requested when the session closes: every wait of the worker ends
  // True while the worker holds a connection its service opened; false while it is still asking
  // for a credential or opening one. The session reads it to tell a service that never answers.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};

// A provider's worker: serves one source until it ends.
using WorkerBody = std::function<void(WorkerInputs)>;

// The thread body: runs `body` and stores false into `running` however it is left, an escaping
// exception included (which is reported and goes no further).
void worker_thread_main(const std::shared_ptr<std::atomic<bool>>& running, const WorkerBody& body,
                        WorkerInputs inputs);

struct SourceWorker {
  AudioSource source;
  support::Sender<StreamCommand> commands;
  std::shared_ptr<CloudAudioQueue> queue;
  std::shared_ptr<std::atomic<bool>> open;                   // false once the thread ends
  std::shared_ptr<std::atomic<std::int64_t>> latest_t_us;   // largest pushed t_us
  std::shared_ptr<std::atomic<bool>> answered;              // the worker's WorkerInputs::answered
  std::jthread thread;
};

class CloudStreamSession final : public TranscriptionSession {
 public:
  // One worker per source, started in the given order; `forward_configure` sends configure()
  // to the workers as a Configure command (otherwise key terms are accepted and ignored). A
  // worker thread the system refuses fails the start (Refused, "could not start the cloud
  // speech worker for <Mic|Loopback>: " and the system's reason): the workers already started
  // are closed and joined first, so nothing of the session is left running.
  [[nodiscard]] static Result<std::unique_ptr<CloudStreamSession>> start(const std::vector<AudioSource>& sources,
                                                                         WorkerBody body,
                                                                         bool forward_configure = false);
  // Closes like close() when the owner did not.
  ~CloudStreamSession() override;
  CloudStreamSession(const CloudStreamSession&) = delete;
  CloudStreamSession& operator=(const CloudStreamSession&) = delete;

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override;
  Status configure(std::vector<KeyTerm> key_terms) override;
  SharedEvents events() override { return events_; }
  Result<SessionTotals> close() override;
  void set_cloud_allowed(bool) override {}
  double audio_seconds() override { return sent_->audio_seconds(); }
  // While some worker has no connection its service opened (one that ended without ever
  // having one included: its Error is on its way).
  bool awaiting_service() override;

 private:
  explicit CloudStreamSession(bool forward_configure);
  void stop_workers();

  bool forward_configure_;
  SharedEvents events_;
  std::shared_ptr<CloudSessionStats> sent_;
  CloudSessionStats pushed_;
  std::vector<SourceWorker> workers_;  // start order
  bool closed_ = false;
  // Requested by close (before the Close commands): ends the waits of every worker (credential
  // source aside, which its owner wakes), so a close never waits for a connect to run out.
  std::stop_source stop_;
};

}  // namespace velmorrith::transcription::cloud_stream
