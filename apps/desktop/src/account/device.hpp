#pragma once
// The device key pair and the saved sign-in as front-end commands. The device key commands
// build a device key store for each call over the program's credential store; the saved
// sign-in is the entry "refresh-token" of the one session secret store, shared state that the
// setup hook registers.
//
// Thread safety: the stores keep no shared mutable state; every command may run on any task.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::account {

// The saved sign-in's store, and the credential store the device key store is built over.
struct SessionSecretStore {
  std::shared_ptr<platform::credentials::SecretStore> secrets;
  std::unique_ptr<keystore::CredentialTarget> target;

  explicit SessionSecretStore(std::shared_ptr<platform::credentials::SecretStore> store)
      : secrets(std::move(store)), target(keystore::session_target(secrets)) {}
};

inline constexpr std::string_view kEntry = "refresh-token";
// "could not read the saved sign-in: " and the store's text on failure.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load(SessionSecretStore& store);
// "could not keep the sign-in: " and the store's text; a refused token leaves the earlier one.
[[nodiscard]] std::expected<void, std::string> store(SessionSecretStore& store, std::string_view token);
// "could not remove the saved sign-in: " and the store's text; nothing saved is no failure.
[[nodiscard]] std::expected<void, std::string> clear(SessionSecretStore& store);

// The command text of a device key failure: "no_secure_store: ", "key_unreadable: " or
// "key_missing: " before the text, or the text alone.
[[nodiscard]] std::string device_error_text(const keystore::KeystoreError& e);

void device_ensure_key_pair(platform::shell::CommandRequest req);
void device_reset_key(platform::shell::CommandRequest req);
void device_sign(platform::shell::CommandRequest req);
void session_token_load(platform::shell::CommandRequest req);
void session_token_store(platform::shell::CommandRequest req);
void session_token_clear(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop::account
