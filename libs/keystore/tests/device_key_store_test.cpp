// The device key pair over in-memory providers with injected failures (every branch of the
// provider walk and its exact texts), the encodings checked with OpenSSL, and the software
// provider against a real Secret Service in a private D-Bus session.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::keystore;
namespace dk = platform::device_key;
using Op = dk::MemoryProvider::Op;
using Kind = KeystoreError::Kind;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether `der_sig` is a valid ECDSA signature over SHA-256 of `message` for the DER public key.
bool verifies(const std::vector<std::uint8_t>& spki, std::string_view message, const std::vector<std::uint8_t>& der_sig) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der_sig.data(), der_sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

struct Providers {
  std::shared_ptr<dk::MemoryProvider> tpm = std::make_shared<dk::MemoryProvider>("tpm");
  std::shared_ptr<dk::MemoryProvider> soft = std::make_shared<dk::MemoryProvider>("software");
  DeviceKeyStore store() { return DeviceKeyStore({tpm, soft}, std::string(kDeviceKeyName)); }
};

TEST(DeviceKeyStore, WithoutAWorkingPlatformProviderTheKeyLivesInSoftware) {
  // The real platform provider never opens; a platform provider that opens but cannot create
  // falls through the same way.
  for (bool opens : {false, true}) {
    auto soft = std::make_shared<dk::MemoryProvider>("software");
    auto tpm = std::make_shared<dk::MemoryProvider>("tpm");
    tpm->fail(Op::create_key, 0x80090030);
    std::shared_ptr<dk::Provider> first = opens ? std::shared_ptr<dk::Provider>(tpm) : dk::platform_provider();
    DeviceKeyStore store({first, soft}, "k");
    auto key = store.ensure_key_pair();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_TRUE(soft->holds("k"));
    EXPECT_FALSE(tpm->holds("k"));
    // sign finds it in software after the first provider says it has none.
    auto sig = store.sign(bytes("hello"));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(verifies(key->public_key, "hello", *sig));
  }
}

TEST(DeviceKeyStore, EnsureTwiceIsOneKeyAndResetReplacesEveryCopy) {
  Providers p;
  auto store = p.store();
  auto first = store.ensure_key_pair();
  auto second = store.ensure_key_pair();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_key, second->public_key);
  EXPECT_FALSE(first->recovered);
  EXPECT_FALSE(second->recovered);
  EXPECT_EQ(first->algorithm, "ES256");
  EXPECT_EQ(p.tpm->creates() + p.soft->creates(), 1);
  // A copy in each provider: reset removes both and makes one new key.
  p.soft->plant_key(kDeviceKeyName);
  ASSERT_TRUE(p.tpm->holds(kDeviceKeyName));
  auto before = store.sign(bytes("m"));
  ASSERT_TRUE(before);
  auto fresh = store.reset();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fresh->recovered);
  EXPECT_NE(fresh->public_key, first->public_key);
  EXPECT_TRUE(p.tpm->holds(kDeviceKeyName));
  EXPECT_FALSE(p.soft->holds(kDeviceKeyName));
  auto after = store.sign(bytes("m"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(verifies(fresh->public_key, "m", *after));
  EXPECT_FALSE(verifies(first->public_key, "m", *after));
  EXPECT_TRUE(verifies(first->public_key, "m", *before));
}

TEST(DeviceKeyStore, PublicKeyIsTheFixedSpkiAndSignaturesVerifyEvenOfNothing) {
  Providers p;
  auto store = p.store();
  auto key = store.ensure_key_pair();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->public_key.size(), 91u);
  EXPECT_TRUE(std::equal(std::begin(kSpkiHeader), std::end(kSpkiHeader), key->public_key.begin()));
  EXPECT_EQ(key->public_key[26], 0x04);
  for (std::string_view message : {std::string_view(), std::string_view("grüße"), std::string_view("x\0y", 3)}) {
    auto sig = store.sign(bytes(message));
    ASSERT_TRUE(sig);
    EXPECT_GE(sig->size(), 8u);
    EXPECT_LE(sig->size(), 72u);
    EXPECT_TRUE(verifies(key->public_key, message, *sig)) << message.size();
  }
}

TEST(DeviceKeyStore, SignBeforeAnyKeyIsMissing) {
  Providers p;
  auto sig = p.store().sign(bytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), KeystoreError::missing());
  EXPECT_EQ(sig.error().text(), "no device key pair exists yet -- call ensure_key_pair first");
}

TEST(DeviceKeyStore, NoProviderThatOpensIsUnavailable) {
  Providers p;
  p.tpm->fail(Op::open, 0x80090030);
  p.soft->fail(Op::open, 0x80090030);
  auto store = p.store();
  EXPECT_EQ(store.ensure_key_pair().error(), KeystoreError::unavailable());
  EXPECT_EQ(store.reset().error(), KeystoreError::unavailable());
  EXPECT_EQ(store.sign(bytes("m")).error(), KeystoreError::unavailable());
  EXPECT_EQ(DeviceKeyStore({}, "k").sign(bytes("m")).error().text(), "no OS secure store is available on this platform");
}

TEST(DeviceKeyStore, EachFailingCallHasItsKindAndText) {
  enum class Call { ensure, sign, reset };
  struct Case {
    const char* what;
    Call call;
    bool key_first;  // a key exists before the call
    Op op;
    dk::Status status;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"open refused", Call::ensure, true, Op::open_key, 0x80090020, Kind::Failed, "opening the device key failed (0x80090020)"},
      {"open refused while signing", Call::sign, true, Op::open_key, 0x80090020, Kind::Unreadable,
       "opening the device key failed (0x80090020)"},
      {"create refused", Call::ensure, false, Op::create_key, 0x8009000B, Kind::Failed,
       "creating the device key failed (0x8009000B)"},
      {"finalize refused", Call::ensure, false, Op::finalize, 0x80090009, Kind::Failed,
       "finalizing the device key failed (0x80090009)"},
      {"export refused", Call::ensure, true, Op::export_blob, 0x80090029, Kind::Failed,
       "exporting the device public key failed (0x80090029)"},
      {"signing refused", Call::sign, true, Op::sign, 0x80090027, Kind::Unreadable,
       "signing with the device key failed (0x80090027)"},
      {"delete refused", Call::reset, true, Op::remove, 0x80090010, Kind::Failed,
       "deleting the device key failed (0x80090010)"},
  };
  for (const Case& c : cases) {
    auto only = std::make_shared<dk::MemoryProvider>("software");
    if (c.key_first) only->plant_key("k");
    only->fail(c.op, c.status);
    DeviceKeyStore store({only}, "k");
    KeystoreError e;
    switch (c.call) {
      case Call::ensure: e = store.ensure_key_pair().error(); break;
      case Call::sign: e = store.sign(bytes("m")).error(); break;
      case Call::reset: e = store.reset().error(); break;
    }
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text(), c.text) << c.what;
  }
}

TEST(DeviceKeyStore, NotFoundInBothFormsMovesOnButAnExistingKeyThatNobodyFindsFails) {
  // kBadKeyset from the first provider is "not here" as kNotFound is.
  auto tpm = std::make_shared<dk::MemoryProvider>("tpm");
  auto soft = std::make_shared<dk::MemoryProvider>("software");
  tpm->fail(Op::open_key, dk::kBadKeyset);
  tpm->fail(Op::create_key, dk::kFailure);
  soft->plant_key("k");
  EXPECT_TRUE(DeviceKeyStore({tpm, soft}, "k").sign(bytes("m")));
  // A provider that says the key exists on create yet never finds it.
  auto odd = std::make_shared<dk::MemoryProvider>("odd");
  odd->fail(Op::open_key, dk::kNotFound);
  odd->fail(Op::create_key, dk::kExists);
  EXPECT_EQ(DeviceKeyStore({odd}, "k").ensure_key_pair().error().text(), "creating the device key failed (0x8009000F)");
  // A key made by someone else between the open and the create is taken as it is.
  auto raced = std::make_shared<dk::MemoryProvider>("raced");
  raced->plant_key("k");
  raced->fail(Op::create_key, dk::kExists);
  auto ensured = DeviceKeyStore({raced}, "k").ensure_key_pair();
  EXPECT_TRUE(ensured) << ensured.error().text();
}

TEST(DeviceKeyStore, MalformedProviderOutputsAreRefused) {
  auto only = std::make_shared<dk::MemoryProvider>("software");
  only->plant_key("k");
  DeviceKeyStore store({only}, "k");
  only->replace_next_signature(std::vector<std::uint8_t>(63, 1));
  EXPECT_EQ(store.sign(bytes("m")).error().text(), "expected a 64-byte P-256 signature, got 63 bytes");
  auto good = store.ensure_key_pair();
  ASSERT_TRUE(good);
  std::vector<std::uint8_t> blob(72, 0);
  blob[0] = 0x45, blob[1] = 0x43, blob[2] = 0x53, blob[3] = 0x31, blob[4] = 32;
  EXPECT_TRUE(encode_public_key(blob));
  for (auto [at, value] : {std::pair{0, 0x46}, std::pair{4, 48}}) {
    auto bad = blob;
    bad[at] = static_cast<std::uint8_t>(value);
    only->replace_next_blob(bad);
    EXPECT_EQ(store.ensure_key_pair().error().text(), "the device public key is not a P-256 key");
  }
  only->replace_next_blob(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1));
  EXPECT_EQ(store.ensure_key_pair().error().text(), "the device public key is not a P-256 key");
}

TEST(DerSignature, IntegersAreMinimalAndPositive) {
  std::array<std::uint8_t, 64> raw{};
  // r: high bit set → a 00 in front, 33 content bytes; s: three leading zeros dropped.
  raw[0] = 0x80;
  raw[31] = 0x01;
  raw[32 + 3] = 0x7F;
  raw[63] = 0x02;
  auto der = der_signature(raw);
  ASSERT_EQ(der.size(), 2u + 2 + 33 + 2 + 29);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], der.size() - 2);
  EXPECT_EQ(der[2], 0x02);
  EXPECT_EQ(der[3], 33);
  EXPECT_EQ(der[4], 0x00);
  EXPECT_EQ(der[5], 0x80);
  EXPECT_EQ(der[2 + 2 + 33], 0x02);
  EXPECT_EQ(der[2 + 2 + 33 + 1], 29);
  EXPECT_EQ(der[2 + 2 + 33 + 2], 0x7F);
  // All zeros keep one byte each: the smallest signature, 8 bytes.
  std::array<std::uint8_t, 64> zeros{};
  EXPECT_EQ(der_signature(zeros), (std::vector<std::uint8_t>{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
  // A high bit in a later byte after stripping decides too.
  std::array<std::uint8_t, 64> late{};
  late[30] = 0x90;
  late[63] = 0x05;
  EXPECT_EQ(der_signature(late), (std::vector<std::uint8_t>{0x30, 0x08, 0x02, 0x03, 0x00, 0x90, 0x00, 0x02, 0x01, 0x05}));
}

TEST(SoftwareProvider, KeysRoundTripThroughARealSecretService) {
  using platform::credentials::testing::SecretSession;
  auto bus = SecretSession::start(true);
  if (!bus) GTEST_SKIP() << "the private keyring did not start: " << bus.error().message;
  auto secrets = platform::credentials::secret_service_store();
  auto key = device_key_store(secrets)->ensure_key_pair();
  ASSERT_TRUE(key) << key.error().text();
  // A store built afresh (as each command does) finds the same key and signs with it.
  auto again = device_key_store(secrets)->ensure_key_pair();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, key->public_key);
  auto sig = device_key_store(secrets)->sign(bytes("over the bus"));
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(verifies(key->public_key, "over the bus", *sig));
  // The private half is one item of the keyring, PKCS#8 DER.
  auto item = secrets->read(kDeviceKeyName, dk::kSoftwareKeyEntry);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(static_cast<unsigned char>((**item)[0]), 0x30);
  auto fresh = device_key_store(secrets)->reset();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key, key->public_key);
  // An item of that name that is no key cannot be opened: readable store, unreadable key.
  ASSERT_TRUE(secrets->write(kDeviceKeyName, dk::kSoftwareKeyEntry, "x", "not a key"));
  auto broken = device_key_store(secrets)->sign(bytes("m"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Unreadable);
  EXPECT_EQ(broken.error().text(), "opening the device key failed (0x80090020)");
}

TEST(SoftwareProvider, NoSecretServiceIsNoSecureStore) {
  using platform::credentials::testing::SecretSession;
  {
    auto bus = SecretSession::start(false);
    if (!bus) GTEST_SKIP() << "the private bus did not start: " << bus.error().message;
    EXPECT_EQ(device_key_store()->ensure_key_pair().error(), KeystoreError::unavailable());
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorrith-bus", 1);
  auto store = device_key_store();
  EXPECT_EQ(store->ensure_key_pair().error(), KeystoreError::unavailable());
  EXPECT_EQ(store->sign(bytes("m")).error(), KeystoreError::unavailable());
  EXPECT_EQ(store->reset().error(), KeystoreError::unavailable());
}

}  // namespace
