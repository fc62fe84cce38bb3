/*
 * Decodes the provider's JSON messages, builds the outgoing audio message and turns decoded
 * messages into transcription events. Text goes through parse_server_message to a typed message,
 * and events_from_message then applies it to the caller's PendingItems, the list of items whose
 * text is still growing. Deltas add to an item, and a completion or failure removes it. What is
 * left when a stream ends has to be settled with flush_pending, or its text is lost. No stream
 * state is kept here between calls, so each stream needs its own list.
 */
#include <algorithm>
#include <string>
#include <type_traits>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/openai.hpp"

namespace velmorrith::transcription::openai {

namespace {

constexpr std::string_view kDeltaType = "conversation.item.input_audio_transcription.delta";
constexpr std::string_view kCompletedType = "conversation.item.input_audio_transcription.completed";
constexpr std::string_view kFailedType = "conversation.item.input_audio_transcription.failed";
constexpr std::string_view kErrorType = "error";
constexpr std::size_t kMaxCodeBytes = 40;

using Decoded = std::expected<ServerMessage, DecodeError>;

std::unexpected<DecodeError> decode_error(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

// The one member named `key`: nullptr when absent, an error when repeated.
std::expected<const json::Value*, DecodeError> only_member(const json::Object& object, std::string_view key) {
  const json::Value* found = nullptr;
  // The scan goes on past the first match, since only a full pass can show a repeat.
  for (const auto& m : object) {
    if (m.key != key) continue;
    if (found != nullptr) return std::unexpected(DecodeError{"duplicate field `" + std::string(key) + "`"});
    found = &m.value;
  }
  return found;
}

std::expected<std::string, DecodeError> required_string(const json::Object& object, std::string_view key) {
  auto member = only_member(object, key);
  VEL_TRY(member);
  if (*member == nullptr) return std::unexpected(DecodeError{"missing field `" + std::string(key) + "`"});
  const std::string* text = (*member)->if_string();
  if (text == nullptr) {
    return std::unexpected(DecodeError{"invalid type: " + json::describe(**member) + ", expected a string"});
  }
  return *text;
}

// A code that is absent or null gives an ErrorBody without one; a code that is not a string fails
// the whole message. Other members of the error object are not looked at.
std::expected<ErrorBody, DecodeError> error_body(const json::Object& object) {
  auto member = only_member(object, "error");
  VEL_TRY(member);
  if (*member == nullptr) return std::unexpected(DecodeError{"missing field `error`"});
  const json::Object* body = (*member)->if_object();
  if (body == nullptr) {
    return std::unexpected(DecodeError{"invalid type: " + json::describe(**member) + ", expected an object"});
  }
  auto code = only_member(*body, "code");
  VEL_TRY(code);
  ErrorBody out;
  if (*code == nullptr || (*code)->is_null()) return out;
  const std::string* text = (*code)->if_string();
  if (text == nullptr) return std::unexpected(DecodeError{"invalid type: " + json::describe(**code) + ", expected a string"});
  out.code = *text;
  return out;
}

}  // namespace

std::string append_message(std::string_view base64_audio) {
  std::string out;
  out.reserve(kAppendPrefix.size() + base64_audio.size() + kAppendSuffix.size());
  out.append(kAppendPrefix).append(base64_audio).append(kAppendSuffix);
  return out;
}

Decoded parse_server_message(std::string_view text) {
  json::Options options;
  // Repeated keys are kept so that only_member can refuse those it looks up; a repeat of a key
  // that is not read, such as "delta" in a completed message, goes unnoticed.
  options.duplicate_keys = json::DuplicateKeys::keep;
  auto value = json::parse(text, options);
  if (!value) return decode_error(value.error().text());
  const json::Object* object = value->if_object();
  if (object == nullptr) return decode_error("invalid type: " + json::describe(*value) + ", expected an object");
  auto type_member = only_member(*object, "type");
  VEL_TRY(type_member);
  if (*type_member == nullptr) return decode_error("missing field `type`");
  const std::string* type = (*type_member)->if_string();
  if (type == nullptr) return decode_error("invalid type: " + json::describe(**type_member) + ", expected a string");

  if (*type == kDeltaType) {
    VEL_ASSIGN_OR_RETURN(auto item_id, required_string(*object, "item_id"));
    VEL_ASSIGN_OR_RETURN(auto delta, required_string(*object, "delta"));
    return server::TranscriptionDelta{std::move(item_id), std::move(delta)};
  }
  if (*type == kCompletedType) {
    VEL_ASSIGN_OR_RETURN(auto item_id, required_string(*object, "item_id"));
    VEL_ASSIGN_OR_RETURN(auto transcript, required_string(*object, "transcript"));
    return server::TranscriptionCompleted{std::move(item_id), std::move(transcript)};
  }
  if (*type == kFailedType) {
    VEL_ASSIGN_OR_RETURN(auto item_id, required_string(*object, "item_id"));
    return server::TranscriptionFailed{std::move(item_id)};
  }
  if (*type == kErrorType) {
    VEL_ASSIGN_OR_RETURN(auto body, error_body(*object));
    return server::Error{std::move(body)};
  }
  // A type not handled above is no failure: it decodes to Other, which yields no events.
  return server::Other{};
}

// The code is shown only if it has at most 40 bytes, all of them a-z or underscore: "rate_limit"
// gives "provider error: rate_limit", while "Rate-1" gives "provider error: unknown". Free text
// from the server thus stays out of the event.
std::string provider_error_text(const ErrorBody& body) {
  constexpr std::string_view kPrefix = "provider error: ";
  if (!body.code || body.code->size() > kMaxCodeBytes) return std::string(kPrefix) + "unknown";
  for (char c : *body.code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::string(kPrefix) + "unknown";
  }
  return std::string(kPrefix) + *body.code;
}

namespace {

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!unicode::is_white_space(unicode::decode_next(text, pos))) return false;
  }
  return true;
}

}  // namespace

std::vector<TranscriptionEvent> events_from_message(const ServerMessage& message, AudioSource source,
                                                    PendingItems& pending) {
  std::vector<TranscriptionEvent> out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, server::TranscriptionDelta>) {
          auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingItem& p) { return p.item_id == m.item_id; });
          if (it == pending.end()) it = pending.insert(pending.end(), PendingItem{m.item_id, {}});
          it->text += m.delta;
          // The interim holds the whole text so far, not the delta: "hel" then "lo" gives "hel"
          // and "hello". Leading whitespace is stored but not reported until other text joins it.
          if (!is_blank(it->text)) out.emplace_back(event::Interim{source, 0, it->text});
        } else if constexpr (std::is_same_v<M, server::TranscriptionCompleted>) {
          // The transcript replaces the collected deltas, so the item goes even if the transcript
          // is blank and no event follows.
          std::erase_if(pending, [&](const PendingItem& p) { return p.item_id == m.item_id; });
          if (!is_blank(m.transcript)) {
            out.emplace_back(event::Final{source, 0, m.transcript});
            out.emplace_back(event::Turn{source});
          }
        } else if constexpr (std::is_same_v<M, server::TranscriptionFailed>) {
          auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingItem& p) { return p.item_id == m.item_id; });
          if (it != pending.end()) {
            // Taken out before erase destroys the item. A decoded failure holds no transcript, so
            // the deltas collected so far become the final text, without a Turn.
            std::string text = std::move(it->text);
            pending.erase(it);
            if (!is_blank(text)) out.emplace_back(event::Final{source, 0, std::move(text)});
          }
        } else if constexpr (std::is_same_v<M, server::Error>) {
          out.emplace_back(event::Error{provider_error_text(m.error)});
        }
      },
      message);
  return out;
}

// A message that cannot be decoded yields no events and leaves pending as it was.
std::vector<TranscriptionEvent> handle_openai_message(std::string_view text, AudioSource source, PendingItems& pending) {
  auto message = parse_server_message(text);
  if (!message) return {};
  return events_from_message(*message, source, pending);
}

// Items come out in the order their first deltas arrived, since new items are appended to the
// list. Blank ones are dropped without an event.
std::vector<TranscriptionEvent> flush_pending(AudioSource source, PendingItems& pending) {
  std::vector<TranscriptionEvent> out;
  for (auto& item : pending) {
    if (!is_blank(item.text)) out.emplace_back(event::Final{source, 0, std::move(item.text)});
  }
  pending.clear();
  return out;
}

}  // namespace velmorrith::transcription::openai
