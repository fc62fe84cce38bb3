#pragma once
// The Gemini Live transcription tier on cloud_stream's frame: each audio source streams to the
// provider's bidirectional endpoint over its own secure WebSocket; the provider's input
// transcriptions become Interim, Final and Turn events, a go-away notice reconnects (resuming
// the provider's session when it handed out a handle), a vocabulary change reconnects with the
// new terms.
//
// By default the worker marks speech itself (ActivityDetector) and the provider's own activity
// detection is switched off in the setup; VELMORRITH_GEMINI_ACTIVITY="server" leaves it to the
// provider. VELMORRITH_GEMINI_END_OF_SPEECH tunes the provider's end-of-speech detection.
//
// Thread safety: the message functions are pure apart from reading the environment. An
// ActivityDetector belongs to one worker. A provider may start sessions from any thread; a
// session follows the TranscriptionSession rules.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::cloud_stream {

// The bidirectional streaming endpoint's host; port 443.
inline constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";

// Where workers get a fresh socket address before every connection attempt: whatever grants
// access travels in the address. fetch() may block (waiting for the front end) and is called on
// worker threads; its error texts never hold the credential.
class GeminiCredentialSource {
 public:
  virtual ~GeminiCredentialSource() = default;
  [[nodiscard]] virtual std::expected<std::string, std::string> fetch() = 0;
};

// ---------------------------------------------------------------------------------------------
// Server messages

struct TranscriptionText {
  std::string text;  // absent: empty
  friend bool operator==(const TranscriptionText&, const TranscriptionText&) = default;
};
struct ServerContent {
  std::optional<TranscriptionText> interim_input_transcription;
  std::optional<TranscriptionText> input_transcription;
  std::optional<bool> turn_complete;
  friend bool operator==(const ServerContent&, const ServerContent&) = default;
};
struct GoAway {
  std::optional<std::string> time_left;
  friend bool operator==(const GoAway&, const GoAway&) = default;
};
struct SessionResumptionUpdate {
  std::optional<std::string> new_handle;
  bool resumable = false;
  friend bool operator==(const SessionResumptionUpdate&, const SessionResumptionUpdate&) = default;
};
struct ServerMessage {
  std::optional<ServerContent> server_content;
  std::optional<GoAway> go_away;
  std::optional<SessionResumptionUpdate> session_resumption_update;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// One server text: exactly one JSON object (white space after it allowed, nesting up to 128).
// Listed keys are read by their type (a listed key twice, or a wrong type, refuses the text; a
// null counts as absent except for "text" and "resumable", where it refuses); other keys are
// skipped whatever they hold. The error is the reader's message. Never throws.
[[nodiscard]] std::expected<ServerMessage, std::string> parse_server_message(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Settings and the setup message

// VELMORRITH_GEMINI_END_OF_SPEECH: "low" or "high", optionally ":" and 100..2000 ms.
struct EndOfSpeech {
  std::optional<std::string> sensitivity;        // "END_SENSITIVITY_LOW" / "END_SENSITIVITY_HIGH"
  std::optional<std::uint32_t> silence_duration_ms;
  friend bool operator==(const EndOfSpeech&, const EndOfSpeech&) = default;
};
// The setting's value (absent: unset) as the setup uses it; any other form sets neither member.
[[nodiscard]] EndOfSpeech parse_end_of_speech(std::optional<std::string_view> value);
// True only for "server" once trimmed of white space.
[[nodiscard]] bool parse_activity_mode(std::optional<std::string_view> value);
// The activity mode from the environment: true when the provider detects activity itself.
[[nodiscard]] bool server_activity_detection();

struct SetupMessage {
  std::vector<std::string> languages;
  std::vector<std::string> key_terms;
  bool activity_detection_disabled = true;
  EndOfSpeech end_of_speech;
  std::optional<std::string> resumption_handle;

  // The compact JSON text {"setup":{...}}.
  [[nodiscard]] std::string to_json() const;
};

inline constexpr std::string_view kModel = "models/gemini-3.5-transcribe-live";

// The setup for one connection, reading both settings now; the handle is taken over (empty
// afterwards).
[[nodiscard]] SetupMessage build_setup(const std::vector<std::string>& languages,
                                       const std::vector<std::string>& key_terms,
                                       std::optional<std::string>& resumption_handle);

// ---------------------------------------------------------------------------------------------
// Realtime input

inline constexpr std::string_view kActivityStartMessage = R"({"realtimeInput":{"activityStart":{}}})";
inline constexpr std::string_view kActivityEndMessage = R"({"realtimeInput":{"activityEnd":{}}})";
inline constexpr std::string_view kAudioStreamEndMessage = R"({"realtimeInput":{"audioStreamEnd":true}})";

// One float sample as 16-bit PCM: clamped to [-1, 1], times 32767, truncated toward zero.
[[nodiscard]] std::int16_t pcm16_sample(float x);
// The audio message of one 16 kHz chunk: little-endian 16-bit PCM in padded standard base64.
[[nodiscard]] std::string audio_message(std::span<const float> samples);
// The same into `out` (cleared first), so a worker reuses one buffer.
void append_audio_message(std::string& out, std::span<const float> samples);

// Where a worker's sends go (the connection's send_text).
using TextSend = std::function<Status(std::string_view)>;

// What the counted sends update.
struct SendCounters {
  std::uint64_t& bytes_sent;               // the StreamUsage audio counter
  support::Clock::MonoTime& last_audio;    // the last audio send
  CloudSessionStats& sent_seconds;         // the session's sent seconds
  support::Clock& clock;
};

// Encodes and sends one audio message; its byte length, or the send's error.
[[nodiscard]] Result<std::size_t> send_audio_chunk(const TextSend& send, std::span<const float> samples);
// send_audio_chunk, then the bytes, now as the last audio send, and samples / 16000 seconds.
[[nodiscard]] Status send_audio_counted(const TextSend& send, std::span<const float> samples, SendCounters& counters);

// ---------------------------------------------------------------------------------------------
// Client-side activity detection

struct ActivityItem {
  enum class Kind : std::uint8_t { Audio, Start, End };
  Kind kind = Kind::Audio;
  std::vector<float> samples;  // Audio only

  static ActivityItem audio(std::vector<float> samples) { return {Kind::Audio, std::move(samples)}; }
  static ActivityItem start() { return {Kind::Start, {}}; }
  static ActivityItem end() { return {Kind::End, {}}; }
};

// Sends the items in order (audio counted, markers adding only their bytes); stops at the first
// failure and returns it, dropping the rest.
[[nodiscard]] Status send_activity_items(const TextSend& send, std::span<const ActivityItem> items,
                                         SendCounters& counters);

// Marks speech in 16 kHz audio with an energy threshold over an adaptive noise floor, in frames
// of 320 samples. Outside speech, frames go out one at a time after up to 15 newer ones; an
// activity takes the held-back frames with it. Nothing is reordered or lost.
class ActivityDetector {
 public:
  static constexpr std::size_t kFrame = 320;
  static constexpr std::size_t kPreSpeechFrames = 15;
  static constexpr std::uint32_t kMaxActivityFrames = 1000;  // 20 s
  static constexpr std::uint32_t kEndSilenceFrames = 30;     // 600 ms

  ActivityDetector();

  [[nodiscard]] std::vector<ActivityItem> step(std::span<const float> chunk);
  // Everything still held, as one audio item, and an activity end when in speech.
  [[nodiscard]] std::vector<ActivityItem> flush();
  // Outside speech, counters 0; held audio and the floor stay.
  void reset_speech();

  [[nodiscard]] float noise_floor() const { return noise_floor_; }
  [[nodiscard]] bool in_speech() const { return in_speech_; }
  [[nodiscard]] std::size_t pending_samples() const { return pending_.size(); }
  [[nodiscard]] std::size_t held_frames() const { return ring_count_; }

 private:
  void handle_frame(const float* frame, std::vector<float>& activity, std::vector<ActivityItem>& out);
  void start_activity(std::vector<float>& activity, std::vector<ActivityItem>& out);

  std::vector<float> pending_;
  // Ring of kPreSpeechFrames + 1 frames (a 16th frame is held until the oldest is sent).
  std::vector<float> ring_;
  std::size_t ring_head_ = 0;  // oldest frame's slot
  std::size_t ring_count_ = 0;
  std::uint32_t silent_run_ = 0;
  std::uint32_t activity_frames_ = 0;
  float noise_floor_ = -60.0f;
  bool in_speech_ = false;
};

// ---------------------------------------------------------------------------------------------
// Connection, worker and provider

struct GeminiOptions {
  StreamNetwork network;
  std::shared_ptr<support::Clock> clock = support::system_clock();
  std::string host{kGeminiHost};
};

inline constexpr auto kGeminiKeepAliveAfter = std::chrono::seconds(10);
inline constexpr std::size_t kKeepAliveSamples = 1600;  // 100 ms

// One attempt: the address check against the provider's host, then the connection with no
// added header. The address is wiped.
[[nodiscard]] Result<ConnectionPtr> connect_gemini(std::string socket_url, const GeminiOptions& options,
                                                   std::stop_token stop = {});

// One source's worker, run by worker_thread_main on the session's thread for that source.
void gemini_stream_worker(GeminiCredentialSource& credentials, const GeminiOptions& options,
                          std::vector<std::string> languages, std::vector<std::string> key_terms,
                          WorkerInputs inputs);

using GeminiLiveSession = CloudStreamSession;

class GeminiLiveProvider final : public TranscriptionProvider {
 public:
  explicit GeminiLiveProvider(std::shared_ptr<GeminiCredentialSource> credentials, GeminiOptions options = {});
  // One worker per source, in order, each with its own copy of the key-term texts and languages.
  Result<SessionPtr> start(SessionSettings settings) override;
  [[nodiscard]] TierKind tier() const override { return TierKind::Cloud; }

 private:
  std::shared_ptr<GeminiCredentialSource> credentials_;
  std::shared_ptr<const GeminiOptions> options_;
};

}  // namespace velmorrith::transcription::cloud_stream
