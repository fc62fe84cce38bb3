// Text secrets in the credential store, and the originals-key source. Every failure of the
// store reads "secret store <read|write|delete> failed: " and the service's own words, except
// a store that is not there at all, which is Unavailable.
#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::keystore {

namespace cred = platform::credentials;

namespace {

// Unavailable drops the store's words, so the result equals KeystoreError::unavailable(). Every
// other kind, a denied read included, becomes Failed. The detail is preferred because the message
// may already carry a prefix of its own: "secret_service_store_sync failed: it broke" with the
// detail "it broke" gives "secret store write failed: it broke".
KeystoreError from_store(const cred::KeySourceError& e, std::string_view operation) {
  if (e.kind == cred::KeySourceError::Kind::Unavailable) return KeystoreError::unavailable();
  const std::string& words = e.detail.empty() ? e.message : e.detail;
  return KeystoreError::failed("secret store " + std::string(operation) + " failed: " + words);
}

}  // namespace

// The rules are tried in order and the first broken one is answered, so 2049 newlines are too long
// rather than a control character. The views point at string literals and outlive the call.
std::optional<std::string_view> secret_rule_broken(std::string_view secret) {
  if (secret.empty()) return "there is no secret to keep";
  if (secret.size() > kMaxSecretBytes) return "the secret is longer than 2048 bytes";
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass
    // for a control character below 0x20.
    const auto b = static_cast<unsigned char>(secret[i]);
    // U+0000-U+001F and U+007F are single bytes; U+0080-U+009F are C2 80 to C2 9F.
    const bool c1 = b == 0xC2 && i + 1 < secret.size() && static_cast<unsigned char>(secret[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(secret[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1) return "the secret holds a control character";
  }
  return std::nullopt;
}

Result<void> CredentialTarget::set_secret(std::string_view name, std::string_view secret) {
  if (auto broken = secret_rule_broken(secret)) return std::unexpected(KeystoreError::failed(std::string(*broken)));
  const std::string label = service_ + "/" + std::string(name);
  auto written = store_->write(service_, name, label, secret);
  if (!written) return std::unexpected(from_store(written.error(), "write"));
  return {};
}

Result<std::optional<std::string>> CredentialTarget::get_secret(std::string_view name) {
  auto stored = store_->read(service_, name);
  if (!stored) return std::unexpected(from_store(stored.error(), "read"));
  // Bytes that are not UTF-8 read as success with no secret, not as an error. The entry itself
  // stays in the store until it is replaced or deleted.
  if (*stored && !unicode::is_valid_utf8(**stored)) return std::optional<std::string>();
  return std::move(*stored);
}

Result<void> CredentialTarget::delete_secret(std::string_view name) {
  auto removed = store_->remove(service_, name);
  if (!removed) return std::unexpected(from_store(removed.error(), "delete"));
  return {};
}

std::unique_ptr<CredentialTarget> session_target(std::shared_ptr<cred::SecretStore> secrets) {
  if (!secrets) secrets = cred::secret_service_store();
  return std::make_unique<CredentialTarget>(std::move(secrets), std::string(kSessionService));
}

std::shared_ptr<cred::CacheKeySource> originals_key_target(std::shared_ptr<cred::SecretStore> secrets) {
  if (!secrets) secrets = cred::secret_service_store();
  // The cred:: qualifier selects the platform layer's function of the same name, not this one.
  return cred::originals_key_target(std::move(secrets));
}

}  // namespace velmorrith::keystore
