/*
 * Checks the standard and the URL-safe base64 codecs against each other's alphabet and padding
 * rules. Known pairs and all byte values must survive encoding and decoding, and text that is not
 * the one canonical spelling must be refused with an exact message.
 */
#include "velmorrith/support/base64.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmorrith::support;

// Turns decoded bytes into text so that they compare directly with a case's plain string.
std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, RoundTripsTheStandardVectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  // The plain texts cover each remainder of length by three, hence two, one or no padding signs.
  // The last one splits into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.standard) << c.plain;
    EXPECT_EQ(base64url_encode(c.plain), c.url) << c.plain;
    auto s = base64_decode(c.standard);
    ASSERT_TRUE(s.has_value()) << c.standard << ": " << s.error().message;
    EXPECT_EQ(as_string(*s), c.plain);
    auto u = base64url_decode(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().message;
    EXPECT_EQ(as_string(*u), c.plain);
  }
  // 256 bytes are 85 groups of three and one byte over, so the short tail is covered too.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64, StrictDecodersRefuseNonCanonicalText) {
  struct Case {
    const char* text;
    bool url;
    const char* error;
  };
  // Trailing bits: in "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte,
  // so they must be zero as in "Zg==". Five characters can never be right, since the fifth carries
  // only six bits. "Zg=" is expected to fail for its length, not its padding.
  const Case cases[] = {
      {"Zg=", false, "invalid base64: wrong length"},
      {"Zm9", false, "invalid base64: wrong length"},
      {"Zm9vY", true, "invalid base64: wrong length"},
      {"Zh==", false, "invalid base64: non-zero trailing bits"},
      {"Zm9=", false, "invalid base64: non-zero trailing bits"},
      {"Zh", true, "invalid base64: non-zero trailing bits"},
      {"Zm9", true, "invalid base64: non-zero trailing bits"},
      {"Zg=a", false, "invalid base64: padding in the wrong place at offset 2"},
      {"Z===", false, "invalid base64: padding in the wrong place at offset 1"},
      {"====", false, "invalid base64: padding in the wrong place at offset 0"},
      {"Zg==Zm9v", false, "invalid base64: padding in the wrong place at offset 2"},
      {"Zg==", true, "invalid base64: padding in the wrong place at offset 2"},
      {"Zm 9vA", true, "invalid base64: bad character at offset 2"},
      {"Zm9vYm\n", true, "invalid base64: bad character at offset 6"},
      {"-_-_", false, "invalid base64: bad character at offset 0"},
      {"+/+/", true, "invalid base64: bad character at offset 0"},
      {"Zm\xC3\xA9", false, "invalid base64: bad character at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The whole message is compared, so rewording an error or counting offsets differently fails
    // here.
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
