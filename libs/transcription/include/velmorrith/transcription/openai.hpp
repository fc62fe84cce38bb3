#pragma once
// The OpenAI realtime transcription tier: each audio source streams to the provider's realtime
// endpoint over its own secure WebSocket (cloud_stream's frame); the provider's transcription
// messages become Interim, Final, Turn and Error events.
//
// The program sends no configuration: the socket address and the authorization that come with
// the front end's credential settle model, language and turn detection. Only two client
// messages exist, the audio append and the commit.
//
// Thread safety: the pure functions may be called from any thread. A provider may start
// sessions from any thread; a session follows the TranscriptionSession rules, its workers own
// their connections, upsamplers and pending items.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::openai {

// The realtime API's host name; port 443.
inline constexpr std::string_view kProviderHost = "api.openai.com";

// ---------------------------------------------------------------------------------------------
// Messages

inline constexpr std::string_view kAppendPrefix = R"({"type":"input_audio_buffer.append","audio":")";
inline constexpr std::string_view kAppendSuffix = R"("})";
inline constexpr std::string_view kCommitMessage = R"({"type":"input_audio_buffer.commit"})";

// {"type":"input_audio_buffer.append","audio":"<base64>"}: 47 bytes plus the base64 text.
[[nodiscard]] std::string append_message(std::string_view base64_audio);

// The error object of an "error" message.
struct ErrorBody {
  std::optional<std::string> code;  // absent and null both mean no code
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

namespace server {
struct TranscriptionDelta {
  std::string item_id;
  std::string delta;
  friend bool operator==(const TranscriptionDelta&, const TranscriptionDelta&) = default;
};
struct TranscriptionCompleted {
  std::string item_id;
  std::string transcript;
  friend bool operator==(const TranscriptionCompleted&, const TranscriptionCompleted&) = default;
};
struct TranscriptionFailed {
  std::string item_id;
  friend bool operator==(const TranscriptionFailed&, const TranscriptionFailed&) = default;
};
struct Error {
  ErrorBody error;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace server

using ServerMessage = std::variant<server::TranscriptionDelta, server::TranscriptionCompleted,
                                   server::TranscriptionFailed, server::Error, server::Other>;

struct DecodeError {
  std::string message;
};

// One server text: exactly one JSON object (white space around it allowed, nesting up to 128),
// told apart by "type", which may stand anywhere but only once. The known types read their
// listed fields (each at most once, required, a string; "code" a string or null) and skip every
// other key; any other type is Other. Never throws.
[[nodiscard]] std::expected<ServerMessage, DecodeError> parse_server_message(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Audio

// 16 kHz float chunks to 24 kHz by linear interpolation, the fractional read position and the
// last input sample carried from chunk to chunk so chunk edges add no gap and no repeat.
class PcmUpsampler {
 public:
  // The 16-bit samples for one chunk (clamped to [-1, 1], times 32767, truncated toward zero).
  [[nodiscard]] std::vector<std::int16_t> process(std::span<const float> chunk);
  [[nodiscard]] double position() const { return position_; }

 private:
  bool has_last_ = false;
  float last_ = 0.0f;
  double position_ = 0.0;
};

// The chunk as the "audio" value: 16-bit little-endian PCM at 24 kHz in padded standard base64.
// A chunk that yields no sample gives "".
[[nodiscard]] std::string encode_openai_audio(PcmUpsampler& upsampler, std::span<const float> chunk);

// The keep-alive: an append of 4,800 zero bytes (100 ms of silence), 6,447 bytes in all.
[[nodiscard]] const std::string& keepalive_message();

// ---------------------------------------------------------------------------------------------
// Interpretation

// The transcript so far of one audio item, as the provider names it.
struct PendingItem {
  std::string item_id;
  std::string text;
};
using PendingItems = std::vector<PendingItem>;

// The events one server text gives for `source`, in order (times are set when they are sent).
// Text that does not decode gives none.
[[nodiscard]] std::vector<TranscriptionEvent> handle_openai_message(std::string_view text, AudioSource source,
                                                                    PendingItems& pending);
// The events of one decoded message.
[[nodiscard]] std::vector<TranscriptionEvent> events_from_message(const ServerMessage& message, AudioSource source,
                                                                  PendingItems& pending);
// A Final for every pending item whose text is not blank, in order; empties `pending`.
[[nodiscard]] std::vector<TranscriptionEvent> flush_pending(AudioSource source, PendingItems& pending);

// "provider error: <code>" when the code is at most 40 bytes of a-z and "_", else
// "provider error: unknown". Nothing else of the server's error is passed on.
[[nodiscard]] std::string provider_error_text(const ErrorBody& body);

// ---------------------------------------------------------------------------------------------
// Credential and connection

// The socket address and the complete "Authorization" header value. Secrets: never logged,
// shown or stored; released once one connection attempt has used them.
struct OpenAiCredential {
  std::string socket_url;
  std::string authorization;
};

// Where workers get a fresh credential before every connection attempt. fetch() may block
// (waiting for the front end) and is called on worker threads; its error texts never hold the
// credential.
class OpenAiCredentialSource {
 public:
  virtual ~OpenAiCredentialSource() = default;
  [[nodiscard]] virtual std::expected<OpenAiCredential, std::string> fetch() = 0;
};

// At least "Bearer " (capital B, one blank) and no character below U+0020 or in U+007F..U+009F.
[[nodiscard]] bool authorization_well_formed(std::string_view authorization);

// One attempt: the address check, the authorization check, then the connection with exactly
// one added header, "Authorization", carrying the value as given. The credential is wiped.
[[nodiscard]] Result<cloud_stream::ConnectionPtr> connect_openai(OpenAiCredential credential,
                                                                 const cloud_stream::StreamNetwork& network,
                                                                 std::stop_token stop = {});

// Up to 3 attempts with a fresh credential each, 400 ms apart; a stop request ends the waits.
[[nodiscard]] Result<cloud_stream::ConnectionPtr> connect_with_retry(OpenAiCredentialSource& source,
                                                                     const cloud_stream::StreamNetwork& network,
                                                                     support::Clock& clock, std::stop_token stop = {});

// One read under the read timeout; close frames become "server closed the connection (<code>)"
// or "server closed the connection (no code)".
[[nodiscard]] Result<std::optional<std::string>> read_openai_text(cloud_stream::StreamConnection& connection);

// ---------------------------------------------------------------------------------------------
// Pump and worker

// What pump_audio updates besides the queue. `send` is the connection's send_text.
struct PumpContext {
  PcmUpsampler& upsampler;
  std::function<Status(std::string_view)> send;
  std::uint64_t& audio_bytes;  // the StreamUsage counter
  cloud_stream::CloudSessionStats& stats;
  support::Clock::MonoTime& last_audio;
  support::Clock& clock;
};

// Sends queued chunks until the queue is empty or a send fails. For each sent chunk: its bytes,
// its seconds and the last-audio instant. A failed chunk is lost; later chunks stay queued.
[[nodiscard]] Status pump_audio(cloud_stream::CloudAudioQueue& queue, PumpContext& context);

inline constexpr auto kKeepAliveAfter = std::chrono::seconds(10);
inline constexpr auto kStopDrain = std::chrono::milliseconds(1500);

struct OpenAiOptions {
  cloud_stream::StreamNetwork network;
  std::shared_ptr<support::Clock> clock = support::system_clock();
};

// One source's worker, run by worker_thread_main on the session's thread for that source.
void openai_stream_worker(OpenAiCredentialSource& credentials, const OpenAiOptions& options,
                          cloud_stream::WorkerInputs inputs);

// The session a provider start returns: the cloud stream frame over openai_stream_worker.
using OpenAiRealtimeSession = cloud_stream::CloudStreamSession;

class OpenAiRealtimeProvider final : public TranscriptionProvider {
 public:
  explicit OpenAiRealtimeProvider(std::shared_ptr<OpenAiCredentialSource> credentials, OpenAiOptions options = {});
  // One worker per source of the settings, in order; key terms and languages are not used.
  Result<SessionPtr> start(SessionSettings settings) override;
  [[nodiscard]] TierKind tier() const override { return TierKind::Cloud; }

 private:
  std::shared_ptr<OpenAiCredentialSource> credentials_;
  std::shared_ptr<const OpenAiOptions> options_;
};

}  // namespace velmorrith::transcription::openai
