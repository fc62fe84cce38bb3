#pragma once
// The secure store: the program's long-lived secrets, kept only in the operating system's
// protected stores. Three store objects:
//   - DeviceKeyStore: the device's ECDSA P-256 key pair, held by a key storage provider; only its
//     public half ever leaves the provider, and the provider signs;
//   - CredentialTarget: small text secrets under one service name (the saved sign-in);
//   - the originals-key source: one random 32-byte key per workspace (the credential key source
//     of the platform layer, under "Velmorrith Originals Key").
// None keeps a handle between calls: each operation opens what it needs and releases it.
//
// Thread safety: the stores have no shared mutable state; any thread may call any operation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/device_key.hpp"

namespace velmorrith::keystore {

struct KeystoreError {
  enum class Kind { Unavailable, Unreadable, Missing, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // empty for Unavailable, whose text is fixed

  // "no OS secure store is available on this platform" for Unavailable, else the message.
  [[nodiscard]] std::string text() const;
  static KeystoreError unavailable() { return {Kind::Unavailable, {}}; }
  static KeystoreError unreadable(std::string m) { return {Kind::Unreadable, std::move(m)}; }
  static KeystoreError missing() { return {Kind::Missing, std::string(kMissingText)}; }
  static KeystoreError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  friend bool operator==(const KeystoreError&, const KeystoreError&) = default;

  static constexpr std::string_view kUnavailableText = "no OS secure store is available on this platform";
  static constexpr std::string_view kMissingText = "no device key pair exists yet -- call ensure_key_pair first";
};

template <class T>
using Result = std::expected<T, KeystoreError>;

// ---- the device key pair

inline constexpr std::string_view kDeviceKeyName = "Velmorrith Device Key";
// DER SubjectPublicKeyInfo header of a P-256 public key (id-ecPublicKey, prime256v1, a BIT
// STRING of 66 bytes); the uncompressed point 04 ‖ X ‖ Y follows.
inline constexpr std::uint8_t kSpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

struct DevicePublicKey {
  std::vector<std::uint8_t> public_key;  // 91 bytes of DER SubjectPublicKeyInfo
  std::string_view algorithm = "ES256";
  bool recovered = false;  // true only from reset
};

class DeviceKeyStore {
 public:
  // `providers` in the order they are tried; the key lives in the first one that can hold it.
  DeviceKeyStore(std::vector<std::shared_ptr<platform::device_key::Provider>> providers, std::string key_name)
      : providers_(std::move(providers)), key_name_(std::move(key_name)) {}

  // Makes sure the key pair exists and answers its public key (recovered false).
  [[nodiscard]] Result<DevicePublicKey> ensure_key_pair();
  // The DER ECDSA signature (8 to 72 bytes) of the SHA-256 digest of `message`.
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message);
  // Deletes every stored copy of the key pair and makes a new one (recovered true).
  [[nodiscard]] Result<DevicePublicKey> reset();

 private:
  const std::vector<std::shared_ptr<platform::device_key::Provider>> providers_;
  const std::string key_name_;
};

// The store the device key commands use: the platform provider, then the software provider
// over `secrets` (the Secret Service when null).
[[nodiscard]] std::unique_ptr<DeviceKeyStore> device_key_store(
    std::shared_ptr<platform::credentials::SecretStore> secrets = nullptr);

// Building blocks, public for their tests.
// "<action> failed (0x<8 upper-case hex digits>)".
[[nodiscard]] std::string status_text(std::string_view action, platform::device_key::Status status);
// The 91-byte SubjectPublicKeyInfo of a 72-byte public blob, or the error for a blob that is
// not a P-256 key.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_public_key(std::span<const std::uint8_t> blob);
// DER ECDSA-Sig-Value of a 64-byte r ‖ s.
[[nodiscard]] std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t, 64> raw);

// ---- small text secrets

inline constexpr std::string_view kSessionService = "Velmorrith Session";
inline constexpr std::size_t kMaxSecretBytes = 2048;

// Text secrets of one service, each one entry of the credential store.
class CredentialTarget {
 public:
  CredentialTarget(std::shared_ptr<platform::credentials::SecretStore> store, std::string service)
      : store_(std::move(store)), service_(std::move(service)) {}

  // Checks the secret rules (not empty, at most 2048 bytes, no control character), then
  // creates or replaces the entry. A refused secret writes nothing.
  [[nodiscard]] Result<void> set_secret(std::string_view name, std::string_view secret);
  // The stored text, or none (also for bytes that are not UTF-8).
  [[nodiscard]] Result<std::optional<std::string>> get_secret(std::string_view name);
  // An entry that does not exist counts as deleted.
  [[nodiscard]] Result<void> delete_secret(std::string_view name);

  [[nodiscard]] const std::string& service() const { return service_; }

 private:
  const std::shared_ptr<platform::credentials::SecretStore> store_;
  const std::string service_;
};

// The first secret rule the text breaks, as its error text; none when it keeps them all.
[[nodiscard]] std::optional<std::string_view> secret_rule_broken(std::string_view secret);

// The session secret store ("Velmorrith Session") over `secrets` (the Secret Service when null).
[[nodiscard]] std::unique_ptr<CredentialTarget> session_target(
    std::shared_ptr<platform::credentials::SecretStore> secrets = nullptr);
// The originals-key store ("Velmorrith Originals Key"): the platform's credential key source.
[[nodiscard]] std::shared_ptr<platform::credentials::CacheKeySource> originals_key_target(
    std::shared_ptr<platform::credentials::SecretStore> secrets = nullptr);

}  // namespace velmorrith::keystore
