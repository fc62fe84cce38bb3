/*
 * Runs tables of accepted and refused input through the checks an update offer passes: version
 * order, feed body, address and signature, and through the reading of preferences and the install
 * id. Refusals are compared by kind and often by exact text, so a reworded message fails here. The
 * install id tests work on real files in a temporary folder. The signature tests need the minisign
 * program on the path, because Signer runs it to make key pairs and signatures.
 */
#include "velmorrith/update-verify/update_verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "velmorrith/update-verify/minisign.hpp"
#include "velmorrith/update_verify_testing/signer.hpp"

namespace velmorrith::update_verify {
namespace {

using testing::bytes_of;
using testing::Signer;
using testing::slurp;
using testing::spit;
using testing::TempFolder;
using Kind = OfferError::Kind;

// Passed explicitly to check_address, so the address table does not depend on the hosts of the
// build.
const Hosts kTestHosts{"update.velmorrith.test", "download.velmorrith.test"};

TEST(SemVer, StrictParse) {
  // Leading zeros are allowed in build metadata ("+001") but not in a numeric pre-release part
  // ("-01" below). The last text holds the largest 64-bit number, 2^64 - 1.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.2.3-0.a-b.3", "1.2.3+build.5",
                           "1.2.3+001", "1.2.3-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // One more than the largest 64-bit number must be refused, not wrapped to 0. Spaces are not
  // trimmed either, unlike around the feed body.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3",
                          "18446744073709551616.0.0", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  const auto v = parse_semver("1.2.3-rc.1+b.7");
  ASSERT_TRUE(v);
  // The pre-release and build texts are kept without their leading "-" and "+".
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "b.7"}));
}

// The order follows SemVer precedence except that build metadata counts here: 1.2.3+build.5 is
// newer than 1.2.3, and going back to the plain version is refused.
TEST(SemVer, NewerTable) {
  struct Case {
    const char* running;
    const char* offered;
    std::optional<Kind> error;  // none: newer
  };
  // Numeric parts compare as numbers, also in build metadata: build.10 to build.9 is a step back,
  // though as text "9" sorts after "10". A numeric pre-release part ranks below a word, so alpha.1
  // comes before alpha.beta.
  const Case cases[] = {
      {"1.2.3", "1.2.3", Kind::NotNewer},
      {"1.2.3", "1.2.4-beta.1", std::nullopt},
      {"1.2.3", "1.2.3-rc.1", Kind::NotNewer},
      {"1.2.3", "1.2.3+build.5", std::nullopt},
      {"1.2.3+build.5", "1.2.3", Kind::NotNewer},
      {"1.2.3+build.5", "1.2.3+build.6", std::nullopt},
      {"1.2.3+build.10", "1.2.3+build.9", Kind::NotNewer},
      {"1.2.3", "1.2.2", Kind::NotNewer},
      {"1.2.3", "1.10.0", std::nullopt},
      {"1.9.9", "2.0.0", std::nullopt},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::nullopt},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::nullopt},
      {"1.0.0-beta.2", "1.0.0-beta.11", std::nullopt},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::nullopt},
      {"1.0.0-rc.1", "1.0.0", std::nullopt},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", Kind::NotNewer},
      {"0.10.2", "0.10.10", std::nullopt},
      {"1.2.3", "v1.2.4", Kind::BadFeed},
      {"x", "1.2.4", Kind::BadFeed},
  };
  for (const Case& c : cases) {
    const auto r = ensure_newer(c.running, c.offered);
    if (!c.error) {
      EXPECT_TRUE(r) << c.running << " -> " << c.offered;
    } else {
      // ASSERT leaves the test here on failure, because the next line may read the error only when
      // there is one.
      ASSERT_FALSE(r) << c.running << " -> " << c.offered;
      EXPECT_EQ(r.error().kind, *c.error) << c.running << " -> " << c.offered;
    }
  }
  EXPECT_EQ(ensure_newer("1.2.3", "1.2.3").error().text(), "the offered version is not newer");
  // A bad running version has the same BadFeed kind as a bad offered one; only the text tells them
  // apart.
  EXPECT_EQ(ensure_newer("x", "1.2.3").error().text(), "the running version is not a version");
  EXPECT_EQ(ensure_newer("1.2.3", "1.2").error().text(), "the update feed's version is not a version");
}

TEST(Feed, ParseTable) {
  const std::string good = R"({"version":"1.4.0","url":"https://download.velmorrith.test/a","signature":"c2ln"})";
  struct Case {
    std::string body;
    std::string error;  // empty: parses (or no offer)
  };
  // A missing field is a shape error, while a present but empty one gets the "no archive or
  // signature" text. Unknown fields are ignored, but a repeated key or text after the object is
  // refused. The address "u" passes, since hosts are judged separately by check_address.
  const Case cases[] = {
      {"", ""},
      {" \n\t\r\f ", ""},
      {"{}", "the update feed is not in the expected shape"},
      {"[]", "the update feed is not in the expected shape"},
      {"not json", "the update feed is not in the expected shape"},
      {good + " x", "the update feed is not in the expected shape"},
      {R"({"version":"1.4.0","version":"1.5.0","url":"u","signature":"s"})", "the update feed is not in the expected shape"},
      {R"({"version":1,"url":"u","signature":"s"})", "the update feed is not in the expected shape"},
      {R"({"version":"1.4.0","url":"u","signature":"s","notes":7})", "the update feed is not in the expected shape"},
      {R"({"version":"1.4.0","url":"u"})", "the update feed is not in the expected shape"},
      {R"({"version":"1.4","url":"u","signature":"s"})", "the update feed's version is not a version"},
      {R"({"version":"1.4.0","url":"","signature":"s"})", "the update feed has no archive or signature"},
      {R"({"version":"1.4.0","url":"u","signature":""})", "the update feed has no archive or signature"},
      {R"({"version":"1.4.0","url":"u","signature":"s","notes":null,"pub_date":null,"extra":{"x":[1]}})", ""},
      {"\n " + good + "\n", ""},
  };
  for (const Case& c : cases) {
    const auto r = parse_feed(c.body);
    // Success here covers both an offer and no offer; the checks after the loop tell the two
    // apart.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, Kind::BadFeed);
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
  // A blank body is the server's way to say that there is no update: a success holding an empty
  // optional.
  EXPECT_FALSE(parse_feed(" \n").value().has_value());
  const auto feed = parse_feed(R"({"version":"1.4.0","url":"u","signature":"s","notes":"Fixes","pub_date":"2026-12-01"})");
  ASSERT_TRUE(feed && *feed);
  // The first star opens the parse result, the second the optional offer in it.
  EXPECT_EQ(**feed, (Feed{"1.4.0", "u", "s", "Fixes", "2026-12-01"}));
  const auto null_notes = parse_feed(R"({"version":"1.4.0","url":"u","signature":"s","notes":null})");
  EXPECT_FALSE((*null_notes)->notes.has_value());
}

// The host must match exactly and in lower case, with no user part and no port, not even 443. It
// ends at "/", "?", "#" or the end of the text, so a longer name that merely starts with an
// allowed host is refused.
TEST(Address, AllowListTable) {
  struct Case {
    const char* address;
    std::optional<HostKind> kind;
  };
  const Case cases[] = {
      {"https://update.velmorrith.test/desktop/linux/x86_64/0.10.2", HostKind::UpdateHost},
      {"https://update.velmorrith.test", HostKind::UpdateHost},
      {"https://update.velmorrith.test?x=1", HostKind::UpdateHost},
      {"https://download.velmorrith.test/files/setup#top", HostKind::DownloadHost},
      {"https://Update.velmorrith.test/desktop", std::nullopt},
      {"https://update.velmorrith.test:443/desktop", std::nullopt},
      {"http://update.velmorrith.test/desktop", std::nullopt},
      {"HTTPS://update.velmorrith.test/desktop", std::nullopt},
      {"https://user@update.velmorrith.test/desktop", std::nullopt},
      {"https://update.velmorrith.test@evil.test/", std::nullopt},
      {"https:///desktop", std::nullopt},
      {"https://", std::nullopt},
      {"https://evil.velmorrith.test/", std::nullopt},
      {"https://update.velmorrith.test.evil/", std::nullopt},
      {"https://pdate.velmorrith.test/", std::nullopt},
      {"https://download.velmorrith.tes/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = check_address(c.address, kTestHosts);
    if (c.kind) {
      ASSERT_TRUE(r) << c.address;
      EXPECT_EQ(*r, *c.kind) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      // Each refused address gives this same error, whichever part of it was wrong.
      EXPECT_EQ(r.error(), (OfferError{Kind::BadAddress, "the update address is not one of ours"})) << c.address;
    }
  }
  // The build's own hosts have the stated lengths.
  EXPECT_EQ(build_hosts().update_host.size(), 22u);
  EXPECT_EQ(build_hosts().download_host.size(), 24u);
  // Called without hosts, check_address accepts the build's own download host.
  EXPECT_TRUE(check_address("https://" + build_hosts().download_host + "/x"));
}

// The result is false only for a readable object whose auto_install is the JSON value false. Empty
// input, the string "false", trailing text and a repeated key all give true, so a damaged file
// leaves automatic installation on.
TEST(Prefs, Table) {
  EXPECT_FALSE(parse_prefs(R"({"auto_install":false})"));
  EXPECT_FALSE(parse_prefs(" {\"auto_install\": false, \"other\": 1}\n"));
  EXPECT_TRUE(parse_prefs(R"({"auto_install":true})"));
  EXPECT_TRUE(parse_prefs("{}"));
  EXPECT_TRUE(parse_prefs(""));
  EXPECT_TRUE(parse_prefs(R"({"auto_install":"false"})"));
  EXPECT_TRUE(parse_prefs(R"({"auto_install":false} x)"));
  EXPECT_TRUE(parse_prefs(R"({"auto_install":false,"auto_install":false})"));
  EXPECT_TRUE(parse_prefs(std::string("\x93\x00\xff{\"auto_install\":false}", 23)));
}

TEST(InstallId, KeepsAValidIdAndReplacesAnyOther) {
  TempFolder folder;
  const auto file = folder.dir / "nested" / "update-id";
  // Missing folder and file: both made.
  const auto made = install_id(folder.dir / "nested");
  // The message after the stream operator is evaluated only when the check fails, so error() is
  // not called on a success.
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->size(), 22u);
  EXPECT_EQ(slurp(file), *made);
  // The second call must return the stored id; a fresh one each time would make the installation
  // look new at every start.
  EXPECT_EQ(*install_id(folder.dir / "nested"), *made);

  const std::string id = "AbCdEfGhIjKlMnOpQr-_09";
  spit(file, id + "\n");
  EXPECT_EQ(*install_id(folder.dir / "nested"), id);
  // The three bytes are U+2003 in UTF-8, so trimming has to cover more than ASCII spaces.
  spit(file, "\xE2\x80\x83" + id + " \r\n");  // Unicode white space around it
  EXPECT_EQ(*install_id(folder.dir / "nested"), id);
  // One character short, one too long, then "+" and "/" from the standard base64 alphabet in place
  // of "-" and "_". The text starting with 0xff still has 22 bytes, so its length alone does not
  // give it away. The last is an empty file.
  for (const std::string& bad : std::vector<std::string>{id.substr(1), id + "x", "AbCdEfGhIjKlMnOpQr+_09", "AbCdEfGhIjKlMnOpQr/_09",
                                 std::string("\xff") + id.substr(1), std::string()}) {
    spit(file, bad);
    const auto replaced = install_id(folder.dir / "nested");
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, bad);
    EXPECT_EQ(replaced->size(), 22u);
    EXPECT_EQ(replaced->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The new id must also be on disk, or the next call would make yet another.
    EXPECT_EQ(slurp(file), *replaced);
  }
}

TEST(InstallId, AnUnwritableFolderIsAStorageError) {
  // Root is not held back by the folder's mode, so the call would succeed and the test would fail
  // for no fault.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempFolder folder;
  ::chmod(folder.dir.c_str(), 0500);
  // With mode 0500 the folder can be read and entered, but no file can be created in it. The mode
  // is restored before the checks, so a failing ASSERT cannot leave the folder read-only.
  const auto r = install_id(folder.dir);
  ::chmod(folder.dir.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (OfferError{Kind::Storage, "Permission denied"}));
}

TEST(InstallId, AFileInPlaceOfTheFolderIsAStorageError) {
  TempFolder folder;
  spit(folder.dir / "blocker", "x");
  // A regular file stands where a parent folder is needed, so creating "inner" must fail.
  const auto r = install_id(folder.dir / "blocker" / "inner");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Storage);
  EXPECT_FALSE(r.error().text().empty());
}

// Shares one key pair among the tests of the suite, as making one runs an external program. Each
// sign call overwrites the same files in the signer's folder but returns the signature as text, so
// earlier results stay valid.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new Signer(); }
  static void TearDownTestSuite() {
    // Deleting the signer also removes its temporary folder, and the secret key with it.
    delete signer_;
    signer_ = nullptr;
  }
  static Signer* signer_;
  const std::string data_ = "#!/bin/sh\necho installer\n";
};
Signer* Signatures::signer_ = nullptr;

TEST_F(Signatures, MinisignSignaturesVerifyAndEveryFaultHasItsText) {
  const auto data = bytes_of(data_);
  const std::string& key = signer_->public_key();
  // The version is one token among others in the trusted comment; the check must pick it out and
  // compare it with the offered version.
  const std::string sig = signer_->sign(data_, "timestamp:1 file:setup version:1.4.0");
  EXPECT_TRUE(verify_signature(data, sig, key, "1.4.0"));
  // Surrounding white space of both texts is allowed.
  EXPECT_TRUE(verify_signature(data, " " + sig + "\n", "\t" + key + "\n", "1.4.0"));
  // Separators: tab, space, ";" and ",".
  EXPECT_TRUE(verify_signature(data, signer_->sign(data_, "a;version:1.4.0,b"), key, "1.4.0"));
  EXPECT_TRUE(verify_signature(data, signer_->sign(data_, "x\tversion:1.4.0"), key, "1.4.0"));

  auto changed = data;
  // Flips the lowest bit of the fourth byte: the "b" of "/bin" (0x62) becomes "c" (0x63), with the
  // length unchanged.
  changed[3] ^= 1;
  // A second key pair in its own folder: its signatures are well formed but made by the wrong key.
  Signer other;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string signature;
    std::string key;
    std::string version;
    std::string error;
  };
  // The legacy row is a genuine signature by the right key, refused because it signs the data
  // itself instead of its digest. In the "other version" row the signature matches and only the
  // version differs. The last row fixes the order: with both texts bad, the key is reported.
  const Case cases[] = {
      {"changed byte", changed, sig, key, "1.4.0", "the update does not match its signature"},
      {"other key", data, other.sign(data_, "version:1.4.0"), key, "1.4.0", "the update does not match its signature"},
      {"legacy", data, signer_->sign(data_, "version:1.4.0", true), key, "1.4.0", "the update does not match its signature"},
      {"no version", data, signer_->sign(data_, "timestamp:1 file:setup"), key, "1.4.0", "the signature names no version"},
      {"v prefix", data, signer_->sign(data_, "version:v1.4.0"), key, "1.4.0", "the signed version differs from the offered version"},
      {"other version", data, sig, key, "1.4.1", "the signed version differs from the offered version"},
      {"not base64 key", data, sig, "%%%", "1.4.0", "the update key is not valid"},
      {"not a key file", data, sig, support::base64_encode("hello\n"), "1.4.0", "the update key is not valid"},
      {"key not UTF-8", data, sig, support::base64_encode("\xff\xfe"), "1.4.0", "the update key is not valid"},
      {"signature as key", data, sig, sig, "1.4.0", "the update key is not valid"},
      {"not base64 signature", data, "%%%", key, "1.4.0", "the update signature is not valid"},
      {"key as signature", data, key, key, "1.4.0", "the update signature is not valid"},
      {"bad key and signature", data, "%%%", "%%%", "1.4.0", "the update key is not valid"},
  };
  for (const Case& c : cases) {
    const auto r = verify_signature(c.data, c.signature, c.key, c.version);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (OfferError{Kind::BadSignature, c.error})) << c.name;
  }
}

TEST_F(Signatures, ATamperedTrustedCommentOrGlobalSignatureFails) {
  const auto data = bytes_of(data_);
  // Undoes the base64 of sign to get the signature file's text, so that single parts can be
  // altered and encoded again.
  const std::string file = [&] {
    auto d = support::base64_decode(signer_->sign(data_, "version:1.4.0"));
    return std::string(d->begin(), d->end());
  }();
  // The trusted comment rewritten to another version: the global signature no longer covers it.
  std::string forged = file;
  // 13 is the length of "version:1.4.0". The check below offers 9.9.9 as well, so the versions
  // agree and only the global signature can expose the change.
  forged.replace(forged.find("version:1.4.0"), 13, "version:9.9.9");
  EXPECT_EQ(verify_signature(data, support::base64_encode(forged), signer_->public_key(), "9.9.9").error().text(),
            "the update does not match its signature");
  // The signature file checked line by line: a missing trusted-comment prefix is unreadable.
  std::string no_prefix = file;
  no_prefix.replace(no_prefix.find("trusted comment: "), 17, "trusted-comment: ");
  EXPECT_EQ(verify_signature(data, support::base64_encode(no_prefix), signer_->public_key(), "1.4.0").error().text(),
            "the update signature is not valid");
  // Nothing may follow the global signature line: one extra line makes the file unreadable.
  EXPECT_EQ(verify_signature(data, support::base64_encode(file + "extra\n"), signer_->public_key(), "1.4.0").error().text(),
            "the update signature is not valid");
  // The parsed parts: pre-hashed, the key's id.
  const auto sig = minisign::parse_signature(file);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  // The parsed comment comes without its "trusted comment: " prefix.
  EXPECT_EQ(sig->trusted_comment, "version:1.4.0");
  const auto key_file = support::base64_decode(signer_->public_key());
  const auto key = minisign::parse_public_key(std::string(key_file->begin(), key_file->end()));
  ASSERT_TRUE(key);
  // Both files carry the id of the key pair, which links a signature to the key that made it.
  EXPECT_EQ(key->key_id, sig->key_id);
}

}  // namespace
}  // namespace velmorrith::update_verify
