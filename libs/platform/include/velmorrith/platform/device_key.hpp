#pragma once
// Key storage providers for the device key pair: a persisted P-256 key, found by its name, that
// signs a SHA-256 digest and exports its public half, without ever handing its private half to
// the caller. The shape is the one the device key store's algorithm walks: open a provider,
// open or create a key by name in it, finalize, export, sign, delete; every call answers a
// 32-bit status (0 for success), and the statuses the algorithm branches on have fixed values.
//
// Two providers exist on Linux: the platform one stands for hardware-backed key storage, which
// this build has none of, so it never opens; the software one makes its keys with OpenSSL and
// keeps each private key (PKCS#8 DER) as one Secret Service item named after the key.
//
// Ownership: a ProviderSession and a StoredKey are handles; dropping them releases them. No
// handle outlives the operation that opened it, and nothing is cached between sessions.
// Thread safety: providers may be used from any thread; each handle belongs to one caller.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/platform/credentials.hpp"

namespace velmorrith::platform::device_key {

using Status = std::uint32_t;
inline constexpr Status kOk = 0;
inline constexpr Status kNotFound = 0x80090011;    // no key of that name
inline constexpr Status kBadKeyset = 0x80090016;   // no key of that name (older form)
inline constexpr Status kExists = 0x8009000F;      // a key of that name exists already
inline constexpr Status kFailure = 0x80090020;     // anything else the provider cannot do
inline constexpr Status kNotReady = 0x80090030;    // the provider's device is not there

// The public half as "ECCPUBLICBLOB": the magic "ECS1" (0x31534345, little-endian), the key
// length 32 (little-endian), then X and Y, 32 bytes each, big-endian: 72 bytes.
inline constexpr std::uint32_t kEcdsaP256PublicMagic = 0x31534345;
inline constexpr std::size_t kPublicBlobSize = 72;

template <class T>
using Outcome = std::expected<T, Status>;

class StoredKey {
 public:
  virtual ~StoredKey() = default;
  // Makes a just-created key usable (and persistent).
  [[nodiscard]] virtual Status finalize() = 0;
  [[nodiscard]] virtual Outcome<std::vector<std::uint8_t>> export_public_blob() = 0;
  // The raw signature r ‖ s of a 32-byte digest (64 bytes for P-256).
  [[nodiscard]] virtual Outcome<std::vector<std::uint8_t>> sign_digest(std::span<const std::uint8_t, 32> digest) = 0;
  // Deletes the key from the provider; the handle is spent afterwards.
  [[nodiscard]] virtual Status remove() = 0;
};

class ProviderSession {
 public:
  virtual ~ProviderSession() = default;
  // kNotFound or kBadKeyset when the provider holds no key of that name.
  [[nodiscard]] virtual Outcome<std::unique_ptr<StoredKey>> open_key(std::string_view key_name) = 0;
  // A new P-256 key of that name, not yet finalized; kExists when one is there already (it is
  // never overwritten).
  [[nodiscard]] virtual Outcome<std::unique_ptr<StoredKey>> create_key(std::string_view key_name) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // A session with the provider, or the status that keeps it from opening.
  [[nodiscard]] virtual Outcome<std::unique_ptr<ProviderSession>> open() = 0;
};

// The hardware-backed provider: there is none on this platform, so it never opens (kNotReady).
[[nodiscard]] std::shared_ptr<Provider> platform_provider();

// The software provider over a secret store: keys are OpenSSL P-256 keys, each kept as the
// secret store's entry (<key name>, "pkcs8"). Opening reads the entry of `key_name`, the key
// its callers ask for, and keeps that reading for the session's first request of it. A store
// that answers Unavailable keeps the provider from opening (kNotReady); any other store failure
// is kFailure on the call that met it.
[[nodiscard]] std::shared_ptr<Provider> software_provider(std::shared_ptr<credentials::SecretStore> store,
                                                          std::string key_name);

// The secret store entry that holds a software key's private half.
inline constexpr std::string_view kSoftwareKeyEntry = "pkcs8";

// In memory, for tests: real OpenSSL keys in a map, and a status to inject per operation.
class MemoryProvider final : public Provider {
 public:
  enum class Op { open, open_key, create_key, finalize, export_blob, sign, remove };
  explicit MemoryProvider(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  Outcome<std::unique_ptr<ProviderSession>> open() override;

  // Every later call of `op` answers `status` (kOk: works again).
  void fail(Op op, Status status);
  // The next exported blob or signature is replaced by these bytes (once).
  void replace_next_blob(std::vector<std::uint8_t> bytes);
  void replace_next_signature(std::vector<std::uint8_t> bytes);
  // Puts a key of that name in place directly, as another program might have.
  void plant_key(std::string_view key_name);
  [[nodiscard]] bool holds(std::string_view key_name) const;
  [[nodiscard]] int creates() const;

  struct Shared;  // what sessions and keys reach back into

 private:
  std::string name_;
  std::shared_ptr<Shared> shared_ = make_shared_state();
  static std::shared_ptr<Shared> make_shared_state();
};

}  // namespace velmorrith::platform::device_key
