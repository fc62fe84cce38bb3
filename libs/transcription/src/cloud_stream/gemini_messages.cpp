/*
 * Translates between Gemini's live-stream JSON and the types the stream worker uses, in both
 * directions. Incoming text is parsed into three optional sections through shared member readers,
 * and a malformed field among those read turns the whole message into an error string. Outgoing
 * traffic is a setup message, built from session settings and two environment variables, and audio
 * messages whose samples become little-endian 16-bit PCM in base64. The send functions at the end
 * wrap these messages, stop at the first failed send and count only what was sent.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "velmorrith/support/error.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/gemini.hpp"

namespace velmorrith::transcription::cloud_stream {

// ---------------------------------------------------------------------------------------------
// Server messages

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// The one member named `key`: nullptr when absent, an error when it is given twice.
Read<const json::Value*> only_member(const json::Object& object, std::string_view key) {
  // The scan runs on after a match, since only a full pass can show that the key is not repeated.
  const json::Value* found = nullptr;
  for (const auto& m : object) {
    if (m.key != key) continue;
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &m.value;
  }
  return found;
}

std::string wrong_type(std::string_view key, const json::Value& v, std::string_view expected) {
  return std::string(key) + ": invalid type: " + json::describe(v) + ", expected " + std::string(expected);
}

// A member where null counts as absent.
Read<const json::Value*> present_member(const json::Object& object, std::string_view key) {
  auto member = only_member(object, key);
  // A duplicate error fails the first test and is passed on by the return below, so null hides no
  // error.
  if (member && *member != nullptr && (*member)->is_null()) return nullptr;
  return member;
}

// Callers test twice: first for an error, then for nullptr, which stands for both absent and null.
// The pointer refers into the parsed tree and must not outlive it.
Read<const json::Object*> object_member(const json::Object& object, std::string_view key) {
  auto member = present_member(object, key);
  VEL_TRY(member);
  if (*member == nullptr) return nullptr;
  const json::Object* inner = (*member)->if_object();
  if (inner == nullptr) return std::unexpected(wrong_type(key, **member, "an object"));
  return inner;
}

Read<std::optional<std::string>> string_member(const json::Object& object, std::string_view key) {
  auto member = present_member(object, key);
  VEL_TRY(member);
  if (*member == nullptr) return std::optional<std::string>{};
  const std::string* text = (*member)->if_string();
  if (text == nullptr) return std::unexpected(wrong_type(key, **member, "a string"));
  return std::optional<std::string>(*text);
}

Read<std::optional<bool>> bool_member(const json::Object& object, std::string_view key) {
  auto member = present_member(object, key);
  VEL_TRY(member);
  if (*member == nullptr) return std::optional<bool>{};
  const bool* b = (*member)->if_bool();
  if (b == nullptr) return std::unexpected(wrong_type(key, **member, "a boolean"));
  return std::optional<bool>(*b);
}

// "text": absent is empty, null refuses.
Read<std::optional<TranscriptionText>> transcription_member(const json::Object& object, std::string_view key) {
  auto inner = object_member(object, key);
  VEL_TRY(inner);
  if (*inner == nullptr) return std::optional<TranscriptionText>{};
  // only_member leaves a null in place, so it fails the string test below; present_member would
  // let it pass as absent.
  auto text = only_member(**inner, "text");
  VEL_TRY(text);
  TranscriptionText out;
  if (*text != nullptr) {
    const std::string* s = (*text)->if_string();
    if (s == nullptr) return std::unexpected(wrong_type("text", **text, "a string"));
    out.text = *s;
  }
  return std::optional<TranscriptionText>(std::move(out));
}

// An empty `serverContent` object still gives a ServerContent, with its members unset; only an
// absent or null one gives an empty optional.
Read<std::optional<ServerContent>> server_content(const json::Object& object) {
  auto inner = object_member(object, "serverContent");
  VEL_TRY(inner);
  if (*inner == nullptr) return std::optional<ServerContent>{};
  ServerContent out;
  VEL_ASSIGN_OR_RETURN(out.interim_input_transcription, transcription_member(**inner, "interimInputTranscription"));
  VEL_ASSIGN_OR_RETURN(out.input_transcription, transcription_member(**inner, "inputTranscription"));
  VEL_ASSIGN_OR_RETURN(out.turn_complete, bool_member(**inner, "turnComplete"));
  return std::optional<ServerContent>(std::move(out));
}

Read<std::optional<GoAway>> go_away(const json::Object& object) {
  auto inner = object_member(object, "goAway");
  VEL_TRY(inner);
  if (*inner == nullptr) return std::optional<GoAway>{};
  VEL_ASSIGN_OR_RETURN(auto time_left, string_member(**inner, "timeLeft"));
  return std::optional<GoAway>(GoAway{std::move(time_left)});
}

Read<std::optional<SessionResumptionUpdate>> resumption_update(const json::Object& object) {
  auto inner = object_member(object, "sessionResumptionUpdate");
  VEL_TRY(inner);
  if (*inner == nullptr) return std::optional<SessionResumptionUpdate>{};
  SessionResumptionUpdate out;
  VEL_ASSIGN_OR_RETURN(out.new_handle, string_member(**inner, "newHandle"));
  // Read with only_member, so an explicit null is an error here, unlike a null `newHandle`, which
  // counts as absent. When the member is absent, the field keeps its default.
  auto resumable = only_member(**inner, "resumable");
  VEL_TRY(resumable);
  if (*resumable != nullptr) {
    const bool* b = (*resumable)->if_bool();
    if (b == nullptr) return std::unexpected(wrong_type("resumable", **resumable, "a boolean"));
    out.resumable = *b;
  }
  return std::optional<SessionResumptionUpdate>(std::move(out));
}

}  // namespace

// Members other than the three sections are ignored. `value` owns the tree that all the inner
// pointers refer to, so the readers copy strings into the result before it goes away.
std::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
  json::Options options;
  // Repeated keys must survive parsing, or only_member could not see and refuse them.
  options.duplicate_keys = json::DuplicateKeys::keep;
  options.max_depth = 128;
  VEL_ASSIGN_OR_RETURN(auto value, json::parse(text, options), support::as_text);
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected("invalid type: " + json::describe(value) + ", expected an object");
  ServerMessage out;
  VEL_ASSIGN_OR_RETURN(out.server_content, server_content(*object));
  VEL_ASSIGN_OR_RETURN(out.go_away, go_away(*object));
  VEL_ASSIGN_OR_RETURN(out.session_resumption_update, resumption_update(*object));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Settings

namespace {

// The variable's value when it is set and valid UTF-8, trimmed of white space.
std::optional<std::string> trimmed(std::optional<std::string_view> value) {
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return std::string(unicode::trim(*value));
}

// The view borrows the environment's own storage, so it should be used at once and not kept across
// a change to the environment.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

// Accepts `low` or `high`, optionally followed by a colon and 100 to 2000 milliseconds. `low:800`
// and `low:+800` set both fields and `high` sets only the sensitivity. `medium`, `low:`, `low:
// 800` and `low:50` all give an empty result: a bad number also discards a good word.
EndOfSpeech parse_end_of_speech(std::optional<std::string_view> value) {
  const auto text = trimmed(value);
  if (!text) return {};
  const std::string_view v = *text;
  const std::size_t colon = v.find(':');
  // Without a colon, `colon` is npos and substr takes the whole text.
  const std::string_view word = v.substr(0, colon);
  EndOfSpeech out;
  if (word == "low") {
    out.sensitivity = "END_SENSITIVITY_LOW";
  } else if (word == "high") {
    out.sensitivity = "END_SENSITIVITY_HIGH";
  } else {
    return {};
  }
  if (colon == std::string_view::npos) return out;
  std::string_view digits = v.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  std::uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps `ms` small enough that the next multiplication by ten cannot
    // overflow 64 bits, however long the input is.
    if (ms > 0xFFFF'FFFFull) return {};  // beyond 32 bits
  }
  if (ms < 100 || ms > 2000) return {};
  out.silence_duration_ms = static_cast<std::uint32_t>(ms);
  return out;
}

// An unset or invalid variable, or any text other than exactly `server`, gives false, which leaves
// the detection to the worker.
bool parse_activity_mode(std::optional<std::string_view> value) {
  const auto text = trimmed(value);
  return text && *text == "server";
}

// Reads the environment on each call. The worker asks once, to decide on its own detector, and
// build_setup asks again for each connection, so the variable must stay the same while a session
// runs.
bool server_activity_detection() { return parse_activity_mode(env("VELMORRITH_GEMINI_ACTIVITY")); }

// ---------------------------------------------------------------------------------------------
// Setup

std::string SetupMessage::to_json() const {
  // The language and vocabulary arrays are written even when empty, whereas the sensitivity,
  // silence duration and handle appear only when set.
  json::Writer w;
  w.begin_object().key("setup").begin_object();
  w.key("model").value(kModel);
  w.key("generationConfig").begin_object().key("responseModalities").begin_array().value("TEXT").end_array().end_object();
  w.key("inputAudioTranscription").begin_object();
  w.key("languageCodes").begin_array();
  for (const auto& l : languages) w.value(l);
  w.end_array();
  w.key("customVocabulary").begin_array();
  for (const auto& t : key_terms) w.value(t);
  w.end_array();
  w.key("mode").value("VERBATIM");
  w.end_object();
  w.key("realtimeInputConfig").begin_object().key("automaticActivityDetection").begin_object();
  w.key("disabled").value(activity_detection_disabled);
  if (end_of_speech.sensitivity) w.key("endOfSpeechSensitivity").value(*end_of_speech.sensitivity);
  if (end_of_speech.silence_duration_ms) w.key("silenceDurationMs").value(*end_of_speech.silence_duration_ms);
  w.end_object().end_object();
  // Without a handle this stays in the message as an empty object.
  w.key("sessionResumption").begin_object();
  if (resumption_handle) w.key("handle").value(*resumption_handle);
  w.end_object();
  w.end_object().end_object();
  return w.take();
}

SetupMessage build_setup(const std::vector<std::string>& languages, const std::vector<std::string>& key_terms,
                         std::optional<std::string>& resumption_handle) {
  SetupMessage out;
  out.languages = languages;
  out.key_terms = key_terms;
  // When the worker detects activity it sends the start and end markers itself, so detection by
  // the service is switched off.
  out.activity_detection_disabled = !server_activity_detection();
  out.end_of_speech = parse_end_of_speech(env("VELMORRITH_GEMINI_END_OF_SPEECH"));
  // The handle is moved out of the caller's variable, so each one is offered in a single setup. A
  // reconnect before a new handle arrives starts without one.
  out.resumption_handle = std::exchange(resumption_handle, std::nullopt);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Audio

namespace {

// The base64 alphabet has no character that JSON must escape, so the encoded audio can stand
// between these two pieces as it is.
constexpr std::string_view kAudioPrefix = R"({"realtimeInput":{"audio":{"data":")";
constexpr std::string_view kAudioSuffix = R"(","mimeType":"audio/pcm;rate=16000"}}})";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four base64 characters of three bytes.
inline void encode_triple(char* out, std::uint32_t v) {
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = kAlphabet[(v >> 6) & 63];
  out[3] = kAlphabet[v & 63];
}

}  // namespace

std::int16_t pcm16_sample(float x) {
  // This test has to come first: std::clamp would pass a NaN through, and converting it to an
  // integer is undefined.
  if (std::isnan(x)) return 0;  // a NaN has no sample value; silence keeps the stream sound
  // Scaling by 32767 on both sides maps 1.0 to 32767 and -1.0 to -32767, and infinities end at the
  // same limits. The cast cuts off the fraction, so 0.5 gives 16383.
  const float clamped = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(clamped, -32768.0f, 32767.0f));
}

// Replaces whatever `out` held, so a caller can pass the same string again and again.
void append_audio_message(std::string& out, std::span<const float> samples) {
  const std::size_t bytes = samples.size() * 2;
  // Rounds up to whole groups of three bytes, four characters each. Four samples are 8 bytes: (8 +
  // 2) / 3 is 3, so 12 characters. The size must be exact, because everything below writes through
  // a raw pointer.
  const std::size_t encoded = (bytes + 2) / 3 * 4;
  out.clear();
  out.resize(kAudioPrefix.size() + encoded + kAudioSuffix.size());
  char* p = out.data();
  std::copy(kAudioPrefix.begin(), kAudioPrefix.end(), p);
  p += kAudioPrefix.size();
  // Three samples are six bytes, two base64 groups: whole groups first, then the tail.
  std::size_t i = 0;
  for (; i + 3 <= samples.size(); i += 3) {
    // Going through an unsigned type keeps the sign bit of a negative sample from spreading in the
    // shifts. A sample of -2 becomes 0xFFFE and is sent as FE, then FF.
    const auto a = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
    const auto b = static_cast<std::uint16_t>(pcm16_sample(samples[i + 1]));
    const auto c = static_cast<std::uint16_t>(pcm16_sample(samples[i + 2]));
    // Bytes in order: a lo, a hi, b lo | b hi, c lo, c hi.
    encode_triple(p, (std::uint32_t(a & 0xFF) << 16) | (std::uint32_t(a >> 8) << 8) | (b & 0xFF));
    encode_triple(p + 4, (std::uint32_t(b >> 8) << 16) | (std::uint32_t(c & 0xFF) << 8) | (c >> 8));
    p += 8;
  }
  // At most two samples are left after the loop above, so four bytes are enough.
  std::array<std::uint8_t, 4> tail{};
  std::size_t n = 0;
  for (; i < samples.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
    tail[n++] = static_cast<std::uint8_t>(s & 0xFF);
    tail[n++] = static_cast<std::uint8_t>(s >> 8);
  }
  if (n == 2) {  // one sample left: 2 bytes, "xxx="
    // Sixteen bits fill two characters and four bits of the third. The fourth encodes only zero
    // bits and is overwritten by the padding; a single zero sample gives "AAA=".
    encode_triple(p, (std::uint32_t(tail[0]) << 16) | (std::uint32_t(tail[1]) << 8));
    p[3] = '=';
    p += 4;
  } else if (n == 4) {  // two samples: 3 bytes, then 1 byte "xx=="
    encode_triple(p, (std::uint32_t(tail[0]) << 16) | (std::uint32_t(tail[1]) << 8) | tail[2]);
    // The last byte alone fills one character and two bits of the next, so the other two are
    // padding.
    encode_triple(p + 4, std::uint32_t(tail[3]) << 16);
    p[6] = '=';
    p[7] = '=';
    p += 8;
  }
  // `p` now stands exactly `encoded` characters past the prefix, so the suffix ends at the end of
  // the string.
  std::copy(kAudioSuffix.begin(), kAudioSuffix.end(), p);
}

std::string audio_message(std::span<const float> samples) {
  std::string out;
  append_audio_message(out, samples);
  return out;
}

// Returns the size of the whole JSON message, not of the audio in it. It touches no counters,
// which lets the worker send keep-alive silence without counting it as audio seconds.
Result<std::size_t> send_audio_chunk(const TextSend& send, std::span<const float> samples) {
  const std::string message = audio_message(samples);
  VEL_TRY(send(message));
  return message.size();
}

Status send_audio_counted(const TextSend& send, std::span<const float> samples, SendCounters& counters) {
  VEL_ASSIGN_OR_RETURN(auto sent, send_audio_chunk(send, samples));
  // Reached only after a successful send, so a failure leaves all the counters as they were.
  counters.bytes_sent += sent;
  counters.last_audio = counters.clock.monotonic_now();
  counters.sent_seconds.add(seconds_of(samples.size()));
  return {};
}

// Items go out in the given order, which keeps the markers around their audio. On a failure, the
// items before it remain sent and counted.
Status send_activity_items(const TextSend& send, std::span<const ActivityItem> items, SendCounters& counters) {
  for (const auto& item : items) {
    switch (item.kind) {
      case ActivityItem::Kind::Audio:
        if (auto sent = send_audio_counted(send, item.samples, counters); !sent) return sent;
        break;
      case ActivityItem::Kind::Start:
      case ActivityItem::Kind::End: {
        const std::string_view marker =
            item.kind == ActivityItem::Kind::Start ? kActivityStartMessage : kActivityEndMessage;
        if (auto sent = send(marker); !sent) return sent;
        // A marker adds to the bytes only; the time of the last audio and the audio seconds stay
        // unchanged.
        counters.bytes_sent += marker.size();
        break;
      }
    }
  }
  return {};
}

}  // namespace velmorrith::transcription::cloud_stream
