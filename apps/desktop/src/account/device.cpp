/*
 * Keeps the saved sign-in in the credential store and answers the front end's device key commands.
 * The sign-in commands require the shared SessionSecretStore and go through load, store and clear,
 * which put a fixed phrase before the store's own error text. The device key commands build a key
 * store for each call with store_for and turn failures into prefixed texts with device_error_text.
 * All the commands run as tasks.
 */
#include "account/device.hpp"

#include "base/args.hpp"
#include "base/command.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_device.hpp"

namespace velmorrith::desktop::account {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using keystore::KeystoreError;

std::expected<std::optional<std::string>, std::string> load(SessionSecretStore& store) {
  // There are two layers to the result: the outer one is a failed read, the inner optional is
  // empty when nothing is saved. Callers must check both before using a token.
  auto got = store.target->get_secret(kEntry);
  if (!got) return std::unexpected("could not read the saved sign-in: " + got.error().text());
  return std::move(*got);
}

std::expected<void, std::string> store(SessionSecretStore& store, std::string_view token) {
  auto put = store.target->set_secret(kEntry, token);
  if (!put) return std::unexpected("could not keep the sign-in: " + put.error().text());
  return {};
}

std::expected<void, std::string> clear(SessionSecretStore& store) {
  auto gone = store.target->delete_secret(kEntry);
  if (!gone) return std::unexpected("could not remove the saved sign-in: " + gone.error().text());
  return {};
}

std::string device_error_text(const KeystoreError& e) {
  // With no default label, a compiler that checks switches over enums can point out a kind added
  // later. Failed leaves the switch and gets the bare text.
  switch (e.kind) {
    case KeystoreError::Kind::Unavailable: return "no_secure_store: " + e.text();
    case KeystoreError::Kind::Unreadable: return "key_unreadable: " + e.text();
    case KeystoreError::Kind::Missing: return "key_missing: " + e.text();
    case KeystoreError::Kind::Failed: break;
  }
  return e.text();
}

namespace {

wire::DeviceKeyInfo device_key_info(const keystore::DevicePublicKey& key) {
  // The key is raw bytes, which JSON text cannot carry as they are, so it travels as base64url.
  return {support::base64url_encode(key.public_key), std::string(key.algorithm), key.recovered};
}

// A device key store for this one call, over the program's credential store (the Secret
// Service when the session store is not registered).
std::unique_ptr<keystore::DeviceKeyStore> store_for(const CommandRequest& req) {
  // The session store is optional here, unlike in the sign-in commands, so a device key call is
  // not refused when it is not registered.
  auto session = req.app->try_state<SessionSecretStore>();
  return keystore::device_key_store(session ? session->secrets : nullptr);
}

using Secrets = std::shared_ptr<SessionSecretStore>;

auto secrets_state() { return base::state<SessionSecretStore>("state"); }

// Shared by the ensure and reset commands, so both answer with the same key description and the
// same error prefixes.
Reply key_reply(const keystore::Result<keystore::DevicePublicKey>& key) {
  if (!key) return Reply::error(device_error_text(key.error()));
  return Reply::ok(wire::write(device_key_info(*key)));
}

}  // namespace

void device_ensure_key_pair(CommandRequest req) {
  // The temporary key store lives until the end of the full expression, so it still exists while
  // key_reply reads the result.
  base::on_task(std::move(req), [](CommandRequest& r) { return key_reply(store_for(r)->ensure_key_pair()); });
}

void device_reset_key(CommandRequest req) {
  base::on_task(std::move(req), [](CommandRequest& r) { return key_reply(store_for(r)->reset()); });
}

void device_sign(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::text("message")), [](CommandRequest& r, const std::string& message) {
    // The signature covers exactly the bytes of the message as received, with nothing trimmed or
    // added here. A verifier must use the same bytes; an empty message gives an empty span.
    auto sig = store_for(r)->sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    if (!sig) return Reply::error(device_error_text(sig.error()));
    return Reply::ok(json::Value(support::base64url_encode(*sig)));
  });
}

void session_token_load(CommandRequest req) {
  base::on_task(std::move(req), base::args(secrets_state()), [](CommandRequest&, const Secrets& state) -> base::Answer {
    VEL_ASSIGN_OR_RETURN(auto token, load(*state));
    // Nothing saved answers null, not an empty string, so the front end can tell it from a failed
    // read, which has already returned its error above.
    return token ? Reply::ok(json::Value(*token)) : Reply::null();
  });
}

void session_token_store(CommandRequest req) {
  base::on_task(std::move(req), base::args(secrets_state(), base::text("token")),
                [](CommandRequest&, const Secrets& state, const std::string& token) { return store(*state, token); });
}

void session_token_clear(CommandRequest req) {
  base::on_task(std::move(req), base::args(secrets_state()),
                [](CommandRequest&, const Secrets& state) { return clear(*state); });
}

}  // namespace velmorrith::desktop::account
