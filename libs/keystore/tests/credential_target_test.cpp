// Text secrets: the secret rules at their edges, the failure texts of the store, a refused
// secret that leaves the earlier one, and a round trip through a real Secret Service.
#include <cstdlib>

#include <gtest/gtest.h>

#include "velmorrith/keystore/keystore.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::keystore;
using platform::credentials::KeySourceError;
using platform::credentials::MemorySecretStore;

// Each rule is tested on both sides of its edge: 2048 bytes pass and 2049 fail, U+009F fails and
// U+00A0 passes. The two-byte é shows that the limit counts bytes, not characters.
TEST(SecretRules, EdgesOfLengthAndControlCharacters) {
  const std::string too_long = "the secret is longer than 2048 bytes";
  const std::string control = "the secret holds a control character";
  struct Case {
    std::string secret;
    std::optional<std::string> broken;
  };
  const std::vector<Case> cases = {
      {std::string(2048, 'a'), std::nullopt},
      {std::string(2049, 'a'), too_long},
      {std::string(2046, 'a') + "\xC3\xA9", std::nullopt},  // 2048 bytes, 2047 characters
      {std::string(2047, 'a') + "\xC3\xA9", too_long},      // 2049 bytes, 2048 characters
      {"", std::string("there is no secret to keep")},
      {"a\tb", control},
      {"a\nb", control},
      {"\x7F", control},
      {"x\xC2\x85", control},          // U+0085
      {"x\xC2\x80", control},          // U+0080
      {"x\xC2\x9F", control},          // U+009F
      {"x\xC2\xA0y", std::nullopt},    // U+00A0 is no control character
      {"x\x1F", control},
      {" ~", std::nullopt},
      {std::string(2049, '\n'), too_long},  // the length is checked before the characters
  };
  for (const Case& c : cases) {
    auto got = secret_rule_broken(c.secret);
    // The view is copied into a string so that both sides have the same optional type. The size is
    // printed to tell which case failed, as many of the secrets are long or unprintable.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.broken) << c.secret.size();
  }
}

TEST(CredentialTarget, RefusedOrFailedWritesKeepTheEarlierSecret) {
  auto mem = std::make_shared<MemorySecretStore>();
  CredentialTarget target(mem, "Velmorrith Session");
  ASSERT_TRUE(target.set_secret("refresh-token", "first"));
  EXPECT_EQ(mem->raw("Velmorrith Session", "refresh-token"), "first");
  // The count taken here shows that the refused secret never reached the store; the stored value
  // alone could not rule out a write that was later undone.
  const int writes = mem->writes();
  EXPECT_EQ(target.set_secret("refresh-token", std::string(2049, 'x')).error().text(),
            "the secret is longer than 2048 bytes");
  EXPECT_EQ(mem->writes(), writes);  // nothing written
  // The message and the detail differ on purpose: the expected text below holds only the detail,
  // so the longer message must not show through.
  KeySourceError broke = KeySourceError::failed("secret_service_store_sync failed: it broke");
  broke.detail = "it broke";  // the service's own words, as the Secret Service store sets them
  mem->fail_writes(broke);
  EXPECT_EQ(target.set_secret("refresh-token", "second").error().text(), "secret store write failed: it broke");
  mem->fail_writes(std::nullopt);
  // The first star unwraps the Result, the second the optional inside it. The value is still
  // "first" after one refused and one failed write.
  EXPECT_EQ(**target.get_secret("refresh-token"), "first");
  ASSERT_TRUE(target.set_secret("refresh-token", "second"));
  EXPECT_EQ(**target.get_secret("refresh-token"), "second");
}

TEST(CredentialTarget, ReadsAndDeletes) {
  auto mem = std::make_shared<MemorySecretStore>();
  CredentialTarget target(mem, "Velmorrith Session");
  // The single star unwraps the Result, so this checks for an empty optional after a successful
  // read, not for a failed read.
  EXPECT_FALSE(*target.get_secret("refresh-token"));
  // put_raw plants the bytes without going through the target. 0xFF can never occur in UTF-8.
  mem->put_raw("Velmorrith Session", "refresh-token", "\xFF\xFE");
  EXPECT_FALSE(*target.get_secret("refresh-token"));  // not UTF-8: as if nothing were kept
  ASSERT_TRUE(target.delete_secret("refresh-token"));
  ASSERT_TRUE(target.delete_secret("refresh-token"));  // never written counts as deleted
  // The entry that read as none was still stored; a size of zero shows that the first delete
  // really removed it.
  EXPECT_EQ(mem->size(), 0u);
  mem->fail_reads(KeySourceError::denied("the keyring was not unlocked"));
  // A denied read keeps its own words behind the prefix; only the unavailable kind loses them, as
  // the delete below shows.
  EXPECT_EQ(target.get_secret("refresh-token").error().text(), "secret store read failed: the keyring was not unlocked");
  mem->fail_removes(KeySourceError::unavailable());
  // Comparing the whole error also checks that its message is empty.
  EXPECT_EQ(target.delete_secret("refresh-token").error(), KeystoreError::unavailable());
}

TEST(CredentialTarget, OriginalsKeysAreTheCredentialKeySource) {
  auto mem = std::make_shared<MemorySecretStore>();
  auto keys = keystore::originals_key_target(mem);
  // The planted entry has 16 bytes where a key has 32, so key_for must make a new one instead of
  // returning it.
  mem->put_raw("Velmorrith Originals Key", "ws", std::string(16, 'k'));
  auto made = keys->key_for("ws");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);  // a 16-byte entry is replaced
  EXPECT_EQ(mem->raw("Velmorrith Originals Key", "ws")->size(), 32u);
}

// Runs against a private keyring and is skipped where that cannot start. The bus must be up before
// session_target is first used.
TEST(CredentialTarget, TokenRoundTripThroughARealSecretService) {
  using platform::credentials::testing::SecretSession;
  auto bus = SecretSession::start(true);
  if (!bus) GTEST_SKIP() << "the private keyring did not start: " << bus.error().message;
  auto target = session_target();
  EXPECT_FALSE(*target->get_secret("refresh-token"));
  // 19 bytes of prefix, with ü and ï taking two each, and 1500 of filler make 1519, within the
  // 2048 limit. The accented letters check that non-ASCII text comes back unchanged.
  const std::string token = "eyJ0eXAi.ünïcode." + std::string(1500, 'z');
  ASSERT_TRUE(target->set_secret("refresh-token", token));
  // Reading through a second target shows that the token lives in the service and not in the
  // object that wrote it.
  EXPECT_EQ(**session_target()->get_secret("refresh-token"), token);
  ASSERT_TRUE(target->delete_secret("refresh-token"));
  ASSERT_TRUE(target->delete_secret("refresh-token"));
  EXPECT_FALSE(*target->get_secret("refresh-token"));
  (*bus)->stop_secret_service();
  // The same target worked a moment ago; with the service stopped, its next read must report
  // Unavailable rather than an empty result.
  EXPECT_EQ(target->get_secret("refresh-token").error(), KeystoreError::unavailable());
}

}  // namespace
