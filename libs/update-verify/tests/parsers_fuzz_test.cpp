// Bounded mutation fuzzing of the parsers that read what the update server sends: the feed, the
// version texts, the Minisign key and signature files and the preferences. Fixed seeds and a
// fixed number of rounds; the sanitizer build runs the same rounds.
#include <gtest/gtest.h>

#include <random>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/update-verify/minisign.hpp"
#include "velmorrith/update-verify/update_verify.hpp"

namespace velmorrith::update_verify {
namespace {

constexpr int kRounds = 20000;

// Applies one to four random edits to a text, drawing every choice from one seeded generator. The
// test's own pick calls draw from the same sequence, so one call more or less changes all inputs
// after it.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}
  std::string mutate(std::string s) {
    const int steps = 1 + pick(4);
    for (int i = 0; i < steps; ++i) {
      // The position is drawn anew for each edit because the length changes. An empty text takes
      // 0, since pick(0) would ask for the invalid range 0 to -1.
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      switch (pick(5)) {
        case 0: if (!s.empty()) s[at] = static_cast<char>(pick(256)); break;
        case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
        // A count past the end is cut by std::string: erasing 8 from the last character removes
        // one.
        case 2: if (!s.empty()) s.erase(at, 1 + static_cast<std::size_t>(pick(8))); break;
        case 3: s.insert(at, kTokens[static_cast<std::size_t>(pick(static_cast<int>(std::size(kTokens))))]); break;
        default: if (!s.empty()) s.insert(at, s.substr(at, 1 + static_cast<std::size_t>(pick(16)))); break;
      }
    }
    return s;
  }
  // Uniform from 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  static constexpr const char* kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "\\u0000", "-", "+", ".", "0",
                                            "\n", "trusted comment: ", "untrusted comment: ", "==", "version:"};
  std::mt19937_64 rng_;
};

TEST(UpdateParsersFuzz, FeedAndVersionsNeverBreakTheirPromises) {
  Mutator m(0x5eed'f00d);
  const std::string seeds[] = {
      R"({"version":"1.4.0-rc.1+b.2","url":"https://download.velmorrith.test/x","signature":"c2ln","notes":"n","pub_date":null})",
      R"({"auto_install":false})", "1.2.3-alpha.1+build.01", ""};
  for (int i = 0; i < kRounds; ++i) {
    // The 4 must match the number of seeds. Every parser below gets every input, whichever format
    // its seed had.
    const std::string input = m.mutate(seeds[static_cast<std::size_t>(m.pick(4))]);
    // Two layers: the parse succeeded, and the body held an offer; a blank body succeeds with
    // none.
    if (auto feed = parse_feed(input); feed && *feed) {
      EXPECT_TRUE(parse_semver((*feed)->version)) << input;
      EXPECT_FALSE((*feed)->url.empty());
      EXPECT_FALSE((*feed)->signature.empty());
    }
    (void)parse_prefs(input);
    if (auto v = parse_semver(input)) {
      EXPECT_EQ(compare(*v, *v), std::strong_ordering::equal) << input;
      EXPECT_FALSE(ensure_newer(input, input)) << input;
    }
    (void)check_address(input);
  }
}

TEST(UpdateParsersFuzz, MinisignFilesNeverVerifyWhenMangled) {
  // A fixed, well-formed key and signature file (random bytes: they verify nothing).
  std::string key_line = support::base64_encode(std::string("Ed") + std::string(40, '\x11'));
  // By the Minisign format these are 74 bytes: 2 of algorithm, 8 of key id, 64 of signature. The
  // key line above has 2, 8 and 32.
  std::string sig_line = support::base64_encode(std::string("ED") + std::string(72, '\x22'));
  std::string global = support::base64_encode(std::string(64, '\x33'));
  const std::string key_file = "untrusted comment: k\n" + key_line + "\n";
  const std::string sig_file = "untrusted comment: s\n" + sig_line + "\ntrusted comment: version:1.0.0\n" + global + "\n";
  // The unmangled files must parse, or the rounds would start from input that is already refused.
  ASSERT_TRUE(minisign::parse_public_key(key_file));
  ASSERT_TRUE(minisign::parse_signature(sig_file));
  Mutator m(0xc0ffee);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  for (int i = 0; i < kRounds; ++i) {
    const std::string k = m.mutate(key_file);
    const std::string s = m.mutate(sig_file);
    const auto key = minisign::parse_public_key(k);
    const auto sig = minisign::parse_signature(s);
    if (key && sig) {
      EXPECT_FALSE(minisign::verify(*key, *sig, data));
    }
    // Encoding after the mutation keeps the base64 layer valid, so the edits reach the file
    // parsers through the full call too.
    const auto r = verify_signature(data, support::base64_encode(s), support::base64_encode(k), "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OfferError::Kind::BadSignature);
  }
}

}  // namespace
}  // namespace velmorrith::update_verify
