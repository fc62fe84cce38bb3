// The device key and saved sign-in commands: in-process over an in-memory credential store
// (the software provider's OpenSSL keys, checked with OpenSSL), the record as written, and
// through the running program's IPC with a real Secret Service and with no bus at all.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "account/device.hpp"
#include "support/live_program.hpp"
#include "support/originals_fixture.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/base64.hpp"
#include "wire/wire_device.hpp"

namespace {

using namespace velmorrith;
using namespace originals_test;
namespace tl = velmorrith::desktop::testing_live;
using credentials::KeySourceError;

// A failed decode is recorded as a test failure and yields empty bytes, so the test runs on and
// the signature check that uses them fails as well.
std::vector<std::uint8_t> unb64(std::string_view text) {
  auto b = support::base64url_decode(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(std::vector<std::uint8_t>{});
}

// Checks an ECDSA signature over SHA-256 with OpenSSL alone, so the program's own signing code is
// not its own judge. The key comes as a DER SubjectPublicKeyInfo and the signature in the DER form
// OpenSSL expects for EC keys; a key that does not parse counts as not verified.
bool verifies(const std::vector<std::uint8_t>& spki, std::string_view message, const std::vector<std::uint8_t>& sig) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 0 for a mismatch and can give a negative number for a malformed
  // signature, so the result must be compared with 1; a plain truth test would accept the negative
  // one.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// "public_key" of a DeviceKeyInfo reply, after checking the record's shape.
std::string public_key_of(const shell::Reply& r, bool recovered) {
  EXPECT_EQ(r.kind, shell::Reply::Kind::json) << r.body;
  const std::string head = R"({"public_key":")";
  const std::string tail = std::string(R"(","key_alg":"ES256","recovered":)") + (recovered ? "true}" : "false}");
  // Head and tail are compared as text, not parsed, so key order, spacing and the recovered flag
  // are all pinned; what lies between them is the key.
  if (!r.body.starts_with(head) || !r.body.ends_with(tail)) {
    ADD_FAILURE() << r.body;
    return {};
  }
  std::string key = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
  // A P-256 public key is 91 bytes in this form. 91 is 30 groups of three and one byte over, so
  // base64 without padding takes 30 * 4 + 2 = 122 characters.
  EXPECT_EQ(key.size(), 122u);
  EXPECT_EQ(key.find_first_of("=+/"), std::string::npos);
  return key;
}

// Takes the signature out of a reply that is a bare JSON string. Any other JSON yields an empty
// text, which cannot pass verification later.
std::string signature_of(const shell::Reply& r) {
  EXPECT_EQ(r.kind, shell::Reply::Kind::json) << r.body;
  auto v = json::parse(r.body);
  if (!v || !v->if_string()) return {};
  const std::string sig = *v->if_string();
  // The bounds follow from DER: two one-byte integers with their headers make 8 bytes, or 11
  // characters, and two 33-byte integers make 72 bytes, or 96 characters. A raw 64-byte signature
  // would be 86 characters and fit as well, so the form itself is settled by verifies.
  EXPECT_GE(sig.size(), 11u);
  EXPECT_LE(sig.size(), 96u);
  EXPECT_EQ(sig.find('='), std::string::npos);
  return sig;
}

// Ties the length that public_key_of expects to a key encoded by OpenSSL itself. The key is new on
// each run, so the expected record is put together around it.
TEST(DeviceKeyInfo, GoldenRecordOfAnOpenSslKey) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer and the caller owns it; it is released
  // with OPENSSL_free once the base64 copy exists.
  const int n = i2d_PUBKEY(key, &der);
  ASSERT_EQ(n, 91);
  const std::string b64 = support::base64url_encode(std::span<const std::uint8_t>(der, 91));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  ASSERT_EQ(b64.size(), 122u);
  EXPECT_EQ(wire::write(wire::DeviceKeyInfo{b64, "ES256", false}),
            R"({"public_key":")" + b64 + R"(","key_alg":"ES256","recovered":false})");
  EXPECT_EQ(wire::write(wire::DeviceKeyInfo{b64, "ES256", true}),
            R"({"public_key":")" + b64 + R"(","key_alg":"ES256","recovered":true})");
}

TEST(DeviceErrorText, PrefixByKind) {
  using keystore::KeystoreError;
  EXPECT_EQ(velmorrith::desktop::account::device_error_text(KeystoreError::unavailable()), "no_secure_store: no OS secure store is available on this platform");
  EXPECT_EQ(velmorrith::desktop::account::device_error_text(KeystoreError::unreadable("opening the device key failed (0x80090020)")),
            "key_unreadable: opening the device key failed (0x80090020)");
  EXPECT_EQ(velmorrith::desktop::account::device_error_text(KeystoreError::missing()),
            "key_missing: no device key pair exists yet -- call ensure_key_pair first");
  // This kind gets no prefix: its message is the whole text.
  EXPECT_EQ(velmorrith::desktop::account::device_error_text(KeystoreError::failed("deleting the device key failed (0x80090010)")),
            "deleting the device key failed (0x80090010)");
}

// The steps share one program and one credential store, so their order matters: no key, a created
// key, a replaced key, and then a store that fails while a key exists.
TEST(DeviceCommands, KeyPairLifecycleAndSignatures) {
  Running r;
  // Must come before the first ensure call, as it shows that signing does not create a missing
  // key.
  EXPECT_TRUE(is_error(r.call("device_sign", R"({"message":"m"})"),
                       "key_missing: no device key pair exists yet -- call ensure_key_pair first"));
  const std::string first = public_key_of(r.call("device_ensure_key_pair", "{}"), false);
  EXPECT_EQ(public_key_of(r.call("device_ensure_key_pair", "{}"), false), first);
  // An empty message is signed like any other, and the non-ASCII one shows that the signature
  // covers the UTF-8 bytes of the decoded text rather than its JSON spelling.
  for (std::string message : {"", "sign me", "ünïcödé ✓"}) {
    const std::string sig = signature_of(r.call("device_sign", R"({"message":)" + json_text(message) + "}"));
    EXPECT_TRUE(verifies(unb64(first), message, unb64(sig))) << message;
  }
  const std::string fresh = public_key_of(r.call("device_reset_key", "{}"), true);
  EXPECT_NE(fresh, first);
  const std::string after = signature_of(r.call("device_sign", R"({"message":"after"})"));
  EXPECT_TRUE(verifies(unb64(fresh), "after", unb64(after)));
  // The old public key must reject the new signature; without this check, a reset that only
  // changed the reported key could go unnoticed.
  EXPECT_FALSE(verifies(unb64(first), "after", unb64(after)));
  // The private half is the credential store's, under the device key's own name.
  EXPECT_TRUE(r.secrets->raw("Velmorrith Device Key", "pkcs8"));
  // The injected text does not appear in the reply, which carries the device key's own wording
  // instead.
  r.secrets->fail_reads(KeySourceError::failed("secret_service_search_sync failed: gone"));
  EXPECT_TRUE(is_error(r.call("device_sign", R"({"message":"m"})"), "key_unreadable: opening the device key failed (0x80090020)"));
  r.secrets->fail_reads(KeySourceError::unavailable());
  EXPECT_TRUE(is_error(r.call("device_ensure_key_pair", "{}"),
                       "no_secure_store: no OS secure store is available on this platform"));
}

TEST(SessionTokenCommands, SavedSignInRulesAndFailures) {
  Running r;
  EXPECT_EQ(r.call("session_token_load", "{}").body, "null");
  EXPECT_EQ(r.call("session_token_store", R"({"token":"tok-1"})").body, "null");
  EXPECT_EQ(r.call("session_token_load", "{}").body, R"("tok-1")");
  EXPECT_EQ(r.secrets->raw("Velmorrith Session", "refresh-token"), "tok-1");
  struct Refused {
    std::string token, text;
  };
  // The cases sit on the edges of the rules: 2049 is one byte over the limit, and C2 85 is the
  // UTF-8 form of U+0085, a control character that a check for bytes below 0x20 would miss.
  for (const Refused& c : std::vector<Refused>{{std::string(2049, 'a'), "the secret is longer than 2048 bytes"},
                                               {"", "there is no secret to keep"},
                                               {"a\tb", "the secret holds a control character"},
                                               {"a\xC2\x85", "the secret holds a control character"}}) {
    auto reply = r.call("session_token_store", R"({"token":)" + json_text(c.token) + "}");
    EXPECT_TRUE(is_error(reply, "could not keep the sign-in: " + c.text)) << reply.body;
    // A refused token must leave the earlier one in place, so this is checked after each case.
    EXPECT_EQ(r.call("session_token_load", "{}").body, R"("tok-1")");
  }
  // Exactly 2048 bytes is still accepted.
  const std::string longest(2048, 'b');
  EXPECT_EQ(r.call("session_token_store", R"({"token":)" + json_text(longest) + "}").body, "null");
  EXPECT_EQ(r.call("session_token_load", "{}").body, json_text(longest));
  KeySourceError broke = KeySourceError::failed("secret_service_store_sync failed: disk full");
  // The reply is built from the detail: the function name in the message above is absent from the
  // expected text.
  broke.detail = "disk full";
  r.secrets->fail_writes(broke);
  EXPECT_TRUE(is_error(r.call("session_token_store", R"({"token":"tok-2"})"),
                       "could not keep the sign-in: secret store write failed: disk full"));
  // With writes working again, the load shows that the failed store did not disturb the saved
  // token.
  r.secrets->fail_writes(std::nullopt);
  EXPECT_EQ(r.call("session_token_load", "{}").body, json_text(longest));
  EXPECT_EQ(r.call("session_token_clear", "{}").body, "null");
  // Clearing when nothing is saved succeeds too.
  EXPECT_EQ(r.call("session_token_clear", "{}").body, "null");
  EXPECT_EQ(r.call("session_token_load", "{}").body, "null");
  // The byte FF cannot occur in UTF-8. A stored value that is not text reads as no saved sign-in,
  // whereas a store that cannot be reached, just below, is an error.
  r.secrets->put_raw("Velmorrith Session", "refresh-token", "\xFF not text");
  EXPECT_EQ(r.call("session_token_load", "{}").body, "null");
  r.secrets->fail_reads(KeySourceError::unavailable());
  EXPECT_TRUE(is_error(r.call("session_token_load", "{}"),
                       "could not read the saved sign-in: no OS secure store is available on this platform"));
  // Only the main window holds the capability.
  auto refused = r.s->call("live-compact", "session_token_load");
  ASSERT_TRUE(refused);
  // The read failure set above is still in force, so getting this text instead shows that the
  // window is refused before the store is read.
  EXPECT_EQ(refused->reply.body, json_text("Command session_token_load not allowed by ACL"));
}

// ---- through the running program

struct Program {
  // Declared first because the next member is built from its path, and because members are
  // destroyed in reverse order, so it outlives the rest.
  tl::TempDir tmp{"velmorrith-devp"};
  tl::Program p{tmp.dir, "device"};
  tl::Child child;
  tl::IpcInfo ipc;
  explicit Program(const std::string& bus) {
    std::vector<std::string> argv{VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0"};
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", p.runtime.string()}, {"VELMORRITH_DATA_DIR", ""}};
    // The variable is set even without a bus, to an address with no socket behind it, since a
    // D-Bus client that finds no address may look for a bus by other means.
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.empty() ? "unix:path=/nonexistent/velmorrith-no-bus" : bus;
    EXPECT_TRUE(child.spawn(argv, env, p.out, p.err, false));
    auto info = tl::wait_for_ipc_json(p.ipc_file(), child, tl::kStartBudget);
    EXPECT_TRUE(info) << tl::read_file(p.err);
    if (info) ipc = *info;
    // The main window appears shortly after start; this call changes nothing.
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto r = tl::call_command(ipc, "desktop_take_webview_teardowns", "main", "{}");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Runs before the members are destroyed, so the child is stopped while its folders still exist.
  ~Program() { child.stop(); }
  // Only a missing reply is recorded as a failure here. The status is left to the caller, because
  // some tests expect a command to be refused.
  tl::HttpReply call(const std::string& command, const std::string& body) {
    auto r = tl::call_command(ipc, command, "main", body);
    EXPECT_TRUE(r) << command;
    return r.value_or(tl::HttpReply{});
  }
  // Whether any file under the data folder holds these bytes.
  bool data_holds(std::string_view needle) const {
    for (const auto& e : fs::recursive_directory_iterator(p.data)) {
      if (e.is_regular_file() && tl::read_file(e.path()).find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// The DER prefix of every PKCS#8 P-256 private key OpenSSL writes.
const std::string kPkcs8Prefix("\x02\x01\x00\x30\x13\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 14);

TEST(DeviceProgram, KeyAndSignInLiveInTheKeyringOnly) {
  auto bus = credentials::testing::SecretSession::start(true);
  if (!bus) GTEST_SKIP() << "the private keyring did not start: " << bus.error().message;
  Program prog((*bus)->address());
  auto ensured = prog.call("device_ensure_key_pair", "{}");
  ASSERT_EQ(ensured.status, 200) << ensured.body;
  auto again = prog.call("device_ensure_key_pair", "{}");
  // Equal bodies mean the same key and the same recovered flag, so the second call found the
  // stored pair.
  EXPECT_EQ(again.body, ensured.body);
  auto sig = prog.call("device_sign", R"({"message":"through the bus"})");
  ASSERT_EQ(sig.status, 200) << sig.body;
  auto info = json::parse(ensured.body);
  ASSERT_TRUE(info);
  const json::Value* key = info->find("public_key");
  ASSERT_TRUE(key && key->if_string());
  auto sig_text = json::parse(sig.body);
  ASSERT_TRUE(sig_text && sig_text->if_string());
  EXPECT_TRUE(verifies(unb64(*key->if_string()), "through the bus", unb64(*sig_text->if_string())));
  EXPECT_EQ(prog.call("session_token_load", "{}").body, "null");
  EXPECT_EQ(prog.call("session_token_store", R"({"token":"refresh-abc"})").body, "null");
  EXPECT_EQ(prog.call("session_token_load", "{}").body, R"("refresh-abc")");
  // Both are items of the keyring, found by this process over the same bus ...
  auto secrets = credentials::secret_service_store();
  auto token = secrets->read("Velmorrith Session", "refresh-token");
  // The outer check says that the read worked, the inner one that an item was found.
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, "refresh-abc");
  auto private_key = secrets->read("Velmorrith Device Key", "pkcs8");
  ASSERT_TRUE(private_key && *private_key);
  // ... and no file of the data folder holds either.
  EXPECT_FALSE(prog.data_holds(**private_key));
  // Also looks for the common start of such keys, which would reveal a P-256 private key other
  // than the one just read.
  EXPECT_FALSE(prog.data_holds(kPkcs8Prefix));
  EXPECT_FALSE(prog.data_holds("refresh-abc"));
  EXPECT_EQ(prog.call("session_token_clear", "{}").body, "null");
  EXPECT_EQ(prog.call("session_token_clear", "{}").body, "null");
  EXPECT_EQ(prog.call("session_token_load", "{}").body, "null");
}

// Signing gives this text too, not key_missing, although no key was ever made: an absent store is
// reported ahead of an absent key.
TEST(DeviceProgram, WithoutABusEveryDeviceCommandHasNoSecureStore) {
  Program prog("");
  const std::string text = json_text("no_secure_store: no OS secure store is available on this platform");
  for (auto [command, body] : {std::pair{"device_ensure_key_pair", "{}"}, std::pair{"device_reset_key", "{}"},
                               std::pair{"device_sign", R"({"message":"m"})"}}) {
    auto r = prog.call(command, body);
    EXPECT_EQ(r.body, text) << command;
  }
  // The refused commands must not have fallen back to a key kept in a file.
  EXPECT_FALSE(prog.data_holds(kPkcs8Prefix));
}

}  // namespace
