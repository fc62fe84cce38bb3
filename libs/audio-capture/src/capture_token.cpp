#include "velmorrith/audio-capture/capture_token.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/ed25519.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::audio_capture {

namespace ed25519 = support::ed25519;

std::string_view message(CaptureTokenError e) {
  switch (e) {
    case CaptureTokenError::Malformed: return "malformed capture token";
    case CaptureTokenError::InvalidPublicKey: return "invalid public key";
    case CaptureTokenError::SignatureInvalid: return "capture token signature verification failed";
    case CaptureTokenError::Expired: return "capture token has expired";
  }
  return "malformed capture token";
}

std::string CaptureNotAuthorized::message() const {
  std::string m = "capture token does not authorize ";
  m += support::debug_name(source);
  m += " capture";
  return m;
}

namespace {

std::optional<std::string> text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->if_string();
}

std::optional<bool> bool_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return *v->if_bool();
}

std::optional<RawClaims> read_claims(std::string_view text) {
  // The strict reader refuses duplicate keys, trailing text and invalid UTF-8; a number with a
  // fraction or an exponent is not an integer, and one past int64 does not fit as_int64.
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  RawClaims c;
  auto session = text_member(*doc, "sessionId");
  auto user = text_member(*doc, "userId");
  auto device = text_member(*doc, "deviceId");
  auto type = text_member(*doc, "sessionType");
  if (!session || !user || !device || !type) return std::nullopt;
  const json::Value* capture = doc->find("capture");
  if (capture == nullptr || !capture->is_object()) return std::nullopt;
  auto mic = bool_member(*capture, "mic");
  auto loopback = bool_member(*capture, "loopback");
  if (!mic || !loopback) return std::nullopt;
  const json::Value* exp = doc->find("exp");
  if (exp == nullptr || !exp->is_integer()) return std::nullopt;
  auto exp_ms = exp->as_int64();
  if (!exp_ms) return std::nullopt;
  c.session_id = std::move(*session);
  c.user_id = std::move(*user);
  c.device_id = std::move(*device);
  c.session_type = std::move(*type);
  c.capture = {*mic, *loopback};
  c.exp = *exp_ms;
  return c;
}

// The strict point check costs about as much as a verification, and every call passes the same
// key text; the last key that passed is kept (only ever a key that passed, compared exactly).
std::optional<ed25519::PublicKey> checked_key(std::string_view hex) {
  static std::mutex mutex;
  static std::string last_hex;
  static ed25519::PublicKey last_key;
  {
    std::lock_guard lk(mutex);
    if (!last_hex.empty() && last_hex == hex) return last_key;
  }
  auto key = ed25519::public_key_from_hex(hex);
  if (key) {
    std::lock_guard lk(mutex);
    last_hex.assign(hex);
    last_key = *key;
  }
  return key;
}

}  // namespace

std::expected<RawClaims, CaptureTokenError> verify_capture_token(std::string_view token,
                                                                 std::string_view public_key_hex,
                                                                 std::int64_t now_ms) {
  // Exactly one "." between the payload and the signature.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(CaptureTokenError::Malformed);
  const std::string_view payload = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);
  if (signature.find('.') != std::string_view::npos) return std::unexpected(CaptureTokenError::Malformed);
  // The key: hex, 32 bytes, a valid point.
  auto key = checked_key(public_key_hex);
  if (!key) return std::unexpected(CaptureTokenError::InvalidPublicKey);
  // The signature's form, then the signature over the payload segment as it stands.
  auto sig = support::base64url_decode(signature);
  if (!sig || sig->size() != ed25519::kSignatureBytes) return std::unexpected(CaptureTokenError::SignatureInvalid);
  if (!ed25519::verify(*key, payload, *sig)) return std::unexpected(CaptureTokenError::SignatureInvalid);
  // The claims are read only once the signature holds, so nothing unsigned is parsed.
  auto bytes = support::base64url_decode(payload);
  if (!bytes) return std::unexpected(CaptureTokenError::Malformed);
  auto claims =
      read_claims(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::unexpected(CaptureTokenError::Malformed);
  // Expiry: equal to now still passes.
  if (claims->exp < now_ms) return std::unexpected(CaptureTokenError::Expired);
  return std::move(*claims);
}

std::string claims_json(const RawClaims& c) {
  json::Writer w;
  w.begin_object();
  w.key("sessionId").value(c.session_id);
  w.key("userId").value(c.user_id);
  w.key("deviceId").value(c.device_id);
  w.key("sessionType").value(c.session_type);
  w.key("capture").begin_object().key("mic").value(c.capture.mic).key("loopback").value(c.capture.loopback).end_object();
  w.key("exp").value(c.exp);
  w.end_object();
  return w.take();
}

}  // namespace velmorrith::audio_capture
