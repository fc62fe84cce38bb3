#pragma once
// The operating system's credential store: small secrets under a service name and an entry
// name, kept by the desktop's Secret Service (libsecret), never in a file of ours. On top of it,
// CacheKeySource: the 32-byte key of each workspace's encrypted stores.
//
// Thread safety: every member of the stores and key sources here may be called from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::credentials {

// A failed request to the credential store.
struct KeySourceError {
  enum class Kind { Unavailable, Denied, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Denied and Failed: what refused or which call failed
  std::string detail;   // the service's own words, when it gave any

  // "no OS secure store is available on this platform" for Unavailable, else the message.
  [[nodiscard]] std::string text() const;
  static KeySourceError unavailable() { return {Kind::Unavailable, {}, {}}; }
  static KeySourceError denied(std::string m) { return {Kind::Denied, std::move(m), {}}; }
  static KeySourceError failed(std::string m) { return {Kind::Failed, std::move(m), {}}; }
  friend bool operator==(const KeySourceError&, const KeySourceError&) = default;
};

// Secrets by service and entry name.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes, or none when there is no such entry.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, KeySourceError> read(std::string_view service,
                                                                                       std::string_view entry) = 0;
  // Creates or replaces the entry; `label` is what the desktop's key manager shows.
  [[nodiscard]] virtual std::expected<void, KeySourceError> write(std::string_view service, std::string_view entry,
                                                                  std::string_view label, std::string_view secret) = 0;
  // An entry that does not exist counts as removed.
  [[nodiscard]] virtual std::expected<void, KeySourceError> remove(std::string_view service,
                                                                   std::string_view entry) = 0;
};

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS). No bus, or nobody answering
// for the Secret Service, is Unavailable; a dismissed unlock prompt is Denied; any other failure
// is Failed naming the libsecret call. Each entry is one item whose attributes are the service
// and entry names and whose secret is the bytes as given.
[[nodiscard]] std::shared_ptr<SecretStore> secret_service_store();

// In memory, for tests: entries in a map, and failures to inject per operation.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, KeySourceError> read(std::string_view service, std::string_view entry) override;
  std::expected<void, KeySourceError> write(std::string_view service, std::string_view entry, std::string_view label,
                                            std::string_view secret) override;
  std::expected<void, KeySourceError> remove(std::string_view service, std::string_view entry) override;

  // Every later call of that operation fails with `error` (none: succeeds again).
  void fail_reads(std::optional<KeySourceError> error);
  void fail_writes(std::optional<KeySourceError> error);
  void fail_removes(std::optional<KeySourceError> error);
  // Direct access for tests: set or look at an entry without counting as a call.
  void put_raw(std::string_view service, std::string_view entry, std::string secret);
  [[nodiscard]] std::optional<std::string> raw(std::string_view service, std::string_view entry) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] int reads() const;
  [[nodiscard]] int writes() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::pair<std::string, std::string>> keys_;  // "service/entry" -> secret
  std::optional<KeySourceError> read_error_, write_error_, remove_error_;
  int reads_ = 0, writes_ = 0;
};

using Key = std::array<std::uint8_t, 32>;

struct KeyForResult {
  Key key{};
  bool created = false;  // made by this call
};

// The per-workspace key of the encrypted stores.
class CacheKeySource {
 public:
  virtual ~CacheKeySource() = default;
  // The stored key; when there is none (or the entry is not 32 bytes) a new random key is
  // stored and returned.
  [[nodiscard]] virtual std::expected<KeyForResult, KeySourceError> key_for(std::string_view workspace_id) = 0;
  // Reads only: the 32-byte key, or none when absent or of another length.
  [[nodiscard]] virtual std::expected<std::optional<Key>, KeySourceError> existing_key(std::string_view workspace_id) = 0;
  [[nodiscard]] virtual std::vector<std::string> list() = 0;
  // An absent key counts as forgotten.
  [[nodiscard]] virtual std::expected<void, KeySourceError> forget_key(std::string_view workspace_id) = 0;
};

inline constexpr std::string_view kOriginalsKeyTarget = "Velmorrith Originals Key";

// A key source over `store`, one entry per workspace under the service name `target`,
// labelled "<target>/<workspace id>". Key creation is serialised: two callers asking for a new
// workspace's key at once get the same key.
class CredentialKeySource final : public CacheKeySource {
 public:
  CredentialKeySource(std::shared_ptr<SecretStore> store, std::string target)
      : store_(std::move(store)), target_(std::move(target)) {}
  std::expected<KeyForResult, KeySourceError> key_for(std::string_view workspace_id) override;
  std::expected<std::optional<Key>, KeySourceError> existing_key(std::string_view workspace_id) override;
  std::vector<std::string> list() override { return {}; }
  std::expected<void, KeySourceError> forget_key(std::string_view workspace_id) override;

 private:
  // Constant after construction.
  const std::shared_ptr<SecretStore> store_;
  const std::string target_;
  // Held across the read and the write of key_for.
  std::mutex create_mutex_;
};

// The originals key source: CredentialKeySource with the target "Velmorrith Originals Key".
[[nodiscard]] std::shared_ptr<CacheKeySource> originals_key_target(std::shared_ptr<SecretStore> store);

}  // namespace velmorrith::platform::credentials
