/*
 * Checks that credentials in a text are replaced by a marker while the text around them stays as
 * it was. Small builders assemble tokens of a chosen kind and length, and the tests compare the
 * whole output with a text built by the same helpers. The result also lists the kinds found, each
 * once, with private key blocks first and the rest in pattern table order. Key blocks are masked
 * line by line, so the number of lines does not change.
 */
#include "velmorrith/core-algo/extract/secret_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmorrith::secret_mask {
namespace {

// Every credential below is assembled at run time from a split prefix and filler characters, so
// the source holds nothing that looks like a real secret.
std::string filler(std::size_t n, std::string_view alphabet) {
  std::string out;
  // The alphabet is repeated from its start, so equal arguments give equal text and an expected
  // value can be built by a second call. The alphabet must not be empty when n is above zero, as
  // its size is the divisor.
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kAlnum = "abcXYZ0123456789defUVW";

// The default lengths of these builders give tokens that are masked; tests pass another length to
// get a near miss, such as 17 here.
std::string aws_id(std::size_t n = 16) { return std::string("AK") + "IA" + filler(n, kUpperDigits); }
std::string github(char kind = 'p', std::size_t n = 36) { return std::string("gh") + kind + "_" + filler(n, kAlnum); }
std::string slack(char kind = 'b', std::size_t n = 12) { return std::string("xo") + "x" + kind + "-" + filler(n, "12-ab"); }
// 35 is a multiple of the five-character alphabet, so the default key ends in 9, a word character,
// and not in a hyphen.
std::string google(std::size_t n = 35) { return std::string("AI") + "za" + filler(n, "a_Z-9"); }
// Lead and mode are parameters so that a test can build both masked forms, sk and rk, and the
// "test" mode that has to stay readable.
std::string stripe(char lead = 's', std::string_view mode = "live", std::size_t n = 24) {
  return std::string(1, lead) + "k_" + std::string(mode) + "_" + filler(n, kAlnum);
}
std::string anthropic(std::size_t n = 24) { return std::string("sk-") + "ant-" + filler(n, "aB3_-"); }

// A label brings its own trailing space, as in "RSA ", so that an empty label gives the plain form
// with single spaces.
std::string begin_line(std::string_view label) {
  return "-----" + std::string("BEGIN ") + std::string(label) + "PRIVATE" + " KEY-----";
}
std::string end_line(std::string_view label) {
  return "-----" + std::string("END ") + std::string(label) + "PRIVATE" + " KEY-----";
}

// These texts must equal the descriptions in the pattern table exactly, as they are compared by
// content.
constexpr std::string_view kAws = "an AWS access key id";
constexpr std::string_view kGitHub = "a GitHub token";
constexpr std::string_view kSlack = "a Slack token";
constexpr std::string_view kGoogle = "a Google API key";
constexpr std::string_view kStripe = "a Stripe live key";
constexpr std::string_view kAnthropic = "an Anthropic API key";
constexpr std::string_view kInline = "an inline secret/api-key/token assignment";
constexpr std::string_view kPrivateKey = "a private key block";

using Kinds = std::vector<std::string_view>;

// Counts line feeds, so a carriage return adds nothing and a last line without a line feed is not
// counted.
std::size_t line_count(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(SecretPatterns, TableHasSevenEntriesInOrder) {
  const auto table = secret_patterns();
  ASSERT_EQ(table.size(), 7u);
  const Kinds want = {kAws, kGitHub, kSlack, kGoogle, kStripe, kAnthropic, kInline};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].description, want[i]);
    // The last entry masks only its group 1, the assigned value, so the key name and quotes
    // survive. The others use group 0, the whole match.
    EXPECT_EQ(table[i].value_group, i == 6 ? 1u : 0u);
  }
  // The key block pattern is kept outside the table, which is why the table has seven entries but
  // eight kinds can be reported.
  EXPECT_EQ(private_key_block_pattern().group_count(), 3u);
}

TEST(MaskSecrets, NothingToMask) {
  const MaskedText empty = mask_secrets("");
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.kinds.empty());

  // Names a key without assigning a value, so nothing may match, and the accented letters must
  // come through byte for byte.
  const std::string plain = "Quarterly notes: api_key rotation is due.\nNothing secret here, \xC3\xA9t\xC3\xA9.\n";
  const MaskedText m = mask_secrets(plain);
  EXPECT_EQ(m.text, plain);
  EXPECT_TRUE(m.kinds.empty());
}

// One table row. A text that must be left alone has the same input and masked text and an empty
// list of kinds.
struct Case {
  std::string name;
  std::string input;
  std::string masked;
  Kinds kinds;
};

TEST(MaskSecrets, VendorTokens) {
  const std::string M(kSecretMarker);
  // Near misses sit beside the matches. A GitHub token may be longer than 36 characters after its
  // prefix, while a Google key must have exactly 35, so 34 and 36 are both left alone. An accented
  // letter counts as part of a word, so an AWS id glued to one on either side is not masked.
  const std::vector<Case> cases = {
      {"three AWS key ids, listed once",
       "a " + aws_id() + " b " + aws_id() + "\n" + aws_id(),
       "a " + M + " b " + M + "\n" + M,
       {kAws}},
      {"AWS key id of 17 characters is not masked", "id " + aws_id(17) + " end", "id " + aws_id(17) + " end", {}},
      {"AWS key id followed by punctuation", "(" + aws_id() + ").", "(" + M + ").", {kAws}},
      {"AWS key id inside a word is not masked", "x" + aws_id(), "x" + aws_id(), {}},
      {"word boundaries are Unicode ones", "\xC3\xA9" + aws_id() + " " + aws_id() + "\xC3\xA9",
       "\xC3\xA9" + aws_id() + " " + aws_id() + "\xC3\xA9", {}},
      {"GitHub token kinds",
       github('p') + " " + github('o') + " " + github('u') + " " + github('s') + " " + github('r', 50),
       M + " " + M + " " + M + " " + M + " " + M,
       {kGitHub}},
      {"GitHub token too short or of an unknown kind",
       github('p', 35) + " " + github('x'),
       github('p', 35) + " " + github('x'),
       {}},
      {"Slack token kinds",
       slack('b') + " " + slack('a') + " " + slack('p') + " " + slack('r') + " " + slack('s'),
       M + " " + M + " " + M + " " + M + " " + M,
       {kSlack}},
      {"Slack token too short", slack('b', 9), slack('b', 9), {}},
      {"Google API key of exactly 35 characters",
       "key=" + google() + " " + google(36) + " " + google(34),
       "key=" + M + " " + google(36) + " " + google(34),
       {kGoogle}},
      {"Stripe live keys only",
       stripe('s') + " " + stripe('r') + " " + stripe('s', "test") + " " + stripe('s', "live", 23),
       M + " " + M + " " + stripe('s', "test") + " " + stripe('s', "live", 23),
       {kStripe}},
      {"Anthropic key without a closing word boundary",
       "k:" + anthropic() + "\xC3\xA9!" + " " + anthropic(19),
       "k:" + M + "\xC3\xA9!" + " " + anthropic(19),
       {kAnthropic}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since both checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const MaskedText m = mask_secrets(c.input);
    EXPECT_EQ(m.text, c.masked);
    EXPECT_EQ(m.kinds, c.kinds);
  }
}

TEST(MaskSecrets, KindsFollowTableOrderNotTextOrder) {
  // The text order is Slack, Anthropic, AWS, but the kinds come out as AWS, Slack, Anthropic.
  // Callers cannot use the list to tell where in the text a kind was found.
  const std::string text = "first " + slack() + "\nthen " + anthropic() + "\nlast " + aws_id();
  const MaskedText m = mask_secrets(text);
  const std::string M(kSecretMarker);
  EXPECT_EQ(m.text, "first " + M + "\nthen " + M + "\nlast " + M);
  EXPECT_EQ(m.kinds, (Kinds{kAws, kSlack, kAnthropic}));
}

TEST(MaskSecrets, InlineAssignments) {
  const std::string M(kSecretMarker);
  // The eight-character alphabet runs twice to reach 16, so the value uses each permitted
  // punctuation mark in it. Dropping the first character gives the 15 that fall short.
  const std::string v16 = filler(16, "aZ9_-./+");
  // In the row with a space, comma or colon, the value before that character is already long
  // enough, so it is the missing closing quote right behind it that prevents a match. In the
  // vendor token row only the GitHub kind is listed, so the value is not reported a second time as
  // an assignment.
  const std::vector<Case> cases = {
      {"16 characters are masked", "api_key = \"" + v16 + "\"", "api_key = \"" + M + "\"", {kInline}},
      {"15 characters are not", "api_key = \"" + v16.substr(1) + "\"", "api_key = \"" + v16.substr(1) + "\"", {}},
      {"key names in any case, with or without separators",
       "API_KEY='" + v16 + "'\nApi-Key: \"" + v16 + "\"\napikey=\"" + v16 + "\"\nClient_Secret :'" + v16 +
           "'\nsecret-key=\"" + v16 + "\"\nACCESS_TOKEN=\"" + v16 + "\"",
       "API_KEY='" + M + "'\nApi-Key: \"" + M + "\"\napikey=\"" + M + "\"\nClient_Secret :'" + M +
           "'\nsecret-key=\"" + M + "\"\nACCESS_TOKEN=\"" + M + "\"",
       {kInline}},
      {"the quotes may differ", "token: api_key:'" + v16 + "\"", "token: api_key:'" + M + "\"", {kInline}},
      {"values with a space, comma or colon are not masked",
       "api_key=\"" + v16 + " x\" client_secret='" + v16 + ",x' api_key=\"" + v16 + ":x\"",
       "api_key=\"" + v16 + " x\" client_secret='" + v16 + ",x' api_key=\"" + v16 + ":x\"",
       {}},
      {"a vendor token as the value is masked by the vendor entry only",
       "api_key = \"" + github() + "\"",
       "api_key = \"" + M + "\"",
       {kGitHub}},
      {"a line break between key and value is white space",
       "client_secret =\n  \"" + v16 + "\"",
       "client_secret =\n  \"" + M + "\"",
       {kInline}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskedText m = mask_secrets(c.input);
    EXPECT_EQ(m.text, c.masked);
    EXPECT_EQ(m.kinds, c.kinds);
  }
}

TEST(MaskSecrets, PrivateKeyBlocks) {
  const std::string M(kSecretMarker);
  {
    // Begin and end lines stay; each non-blank body line becomes one marker; blank lines stay.
    const std::string text = "before\n" + begin_line("RSA ") + "\n" + filler(64, kAlnum) + "\n\n   \n" +
                             filler(20, kAlnum) + "==\n" + end_line("RSA ") + "\nafter " + aws_id();
    const MaskedText m = mask_secrets(text);
    // A body line becomes one marker whatever its length: the 64-character line and the
    // 22-character one ending in "==" each give one. The line of three spaces counts as blank and
    // keeps its spaces.
    EXPECT_EQ(m.text, "before\n" + begin_line("RSA ") + "\n" + M + "\n\n   \n" + M + "\n" + end_line("RSA ") +
                          "\nafter " + M);
    EXPECT_EQ(m.kinds, (Kinds{kPrivateKey, kAws}));
    // Equal line counts mean that a line number in the masked text still points to the same line
    // of the source text.
    EXPECT_EQ(line_count(m.text), line_count(text));
  }
  {
    // Plain, EC, ENCRYPTED and OPENSSH labels; two blocks in one text.
    const std::string text = begin_line("") + "\nAAAA\n" + end_line("") + "\nmid\n" + begin_line("OPENSSH ") +
                             "\nBBBB\nCCCC\n" + end_line("OPENSSH ");
    const MaskedText m = mask_secrets(text);
    // The second block has two body lines and gets two markers, and "mid" between the blocks is
    // untouched, so the first block stops at its own end line.
    EXPECT_EQ(m.text, begin_line("") + "\n" + M + "\n" + end_line("") + "\nmid\n" + begin_line("OPENSSH ") + "\n" +
                          M + "\n" + M + "\n" + end_line("OPENSSH "));
    // Two blocks were masked, yet the kind is listed once.
    EXPECT_EQ(m.kinds, Kinds{kPrivateKey});
  }
  {
    // A missing end line masks to the end of the text, other begin lines included.
    const std::string text = "intro\n" + begin_line("EC ") + "\nabc\n\n" + begin_line("DSA ") + "\ndef";
    const MaskedText m = mask_secrets(text);
    // After the EC begin line the remaining lines are abc, a blank, the DSA begin line and def.
    // They become marker, blank, marker, marker, because no second block starts inside an open
    // one.
    EXPECT_EQ(m.text, "intro\n" + begin_line("EC ") + "\n" + M + "\n\n" + M + "\n" + M);
    EXPECT_EQ(m.kinds, Kinds{kPrivateKey});
  }
  {
    // Carriage returns: a key line loses its CR with the marker; a CR-only line stays.
    const std::string text = begin_line("ENCRYPTED ") + "\r\nAAAA\r\n\r\nBBBB\r\n" + end_line("ENCRYPTED ") + "\r\n";
    const MaskedText m = mask_secrets(text);
    // "AAAA\r" turns into the marker alone, so its line ends in a bare line feed, while the line
    // holding only a carriage return keeps it. The begin and end lines keep theirs as well.
    EXPECT_EQ(m.text, begin_line("ENCRYPTED ") + "\r\n" + M + "\n\r\n" + M + "\n" + end_line("ENCRYPTED ") + "\r\n");
    EXPECT_EQ(line_count(m.text), line_count(text));
  }
  {
    // A label with digits or hyphens is no private-key boundary.
    const std::string text = begin_line("X2 ") + "\nAAAA\n" + end_line("X2 ") + "\n" + begin_line("OPEN-SSH ");
    EXPECT_EQ(mask_secrets(text).text, text);
  }
}

TEST(MaskSecrets, LongKeyBlockIsStillMasked) {
  // Several megabytes of key material: the whole body is masked, not left alone because the
  // search ran long.
  std::string body;
  // 80,000 lines of 65 bytes make about 5.2 MB of body.
  for (int i = 0; i < 80000; ++i) body += filler(64, kAlnum) + "\n";
  const std::string text = begin_line("RSA ") + "\n" + body + end_line("RSA ") + "\nafter";
  const MaskedText m = mask_secrets(text);
  EXPECT_EQ(m.kinds, Kinds{kPrivateKey});
  EXPECT_EQ(line_count(m.text), line_count(text));
  // Every body line is the same 64 characters, so one search shows whether a single line was left
  // readable.
  EXPECT_EQ(m.text.find(filler(64, kAlnum)), std::string::npos);
  // Masking has to stop at the end line even after a body this long.
  EXPECT_TRUE(m.text.ends_with(end_line("RSA ") + "\nafter"));
}

TEST(MaskSecrets, ManyKeyBlocksCostTheirLength) {
  // 100,000 short blocks (about 11 MB, 200,000 searches): a pass that re-checked the whole text
  // for each block's searches would read some 2 TB and run for many minutes, far past the test
  // run's hang bound, while the single check takes a fraction of a second. No clock is read
  // here: the size alone tells the two apart (bench/text_scan_bench.cpp prints the speed).
  const std::string M(kSecretMarker);
  const std::string key = filler(40, kAlnum);
  std::string text, expected;
  for (int i = 0; i < 100000; ++i) {
    // The running number makes each block's trailing note different, so a block that was dropped,
    // repeated or moved would show in the comparison.
    text += begin_line("RSA ") + "\n" + key + "\n" + end_line("RSA ") + "\nnote " + std::to_string(i) + "\n";
    expected += begin_line("RSA ") + "\n" + M + "\n" + end_line("RSA ") + "\nnote " + std::to_string(i) + "\n";
  }
  // Guards the test's own premise: with a shorter key or fewer blocks the text could be too small
  // to tell the two kinds of pass apart.
  ASSERT_GT(text.size(), 10'000'000u);
  const MaskedText m = mask_secrets(text);
  EXPECT_EQ(m.text, expected);
  EXPECT_EQ(m.kinds, Kinds{kPrivateKey});
}

TEST(MaskSecrets, EverythingAtOnce) {
  const std::string M(kSecretMarker);
  const std::string v20 = filler(20, "xyz0123");
  // The order here differs from the table on purpose of the check on kinds: the inline assignment
  // comes first in the text but last in the list, and the key block sits in the middle but is
  // listed first.
  const std::string text = "config:\n  client_secret: '" + v20 + "'\n  stripe: " + stripe('r') + "\n" +
                           begin_line("") + "\nKEY\n" + end_line("") + "\n  google: " + google() +
                           "\n  gh: " + github('s') + " slack: " + slack('p') + "\n  aws: " + aws_id() +
                           "\n  claude: " + anthropic() + "\n";
  const MaskedText m = mask_secrets(text);
  // The key names, labels and begin and end lines all remain, so the masked text still shows what
  // each value was for.
  EXPECT_EQ(m.text, "config:\n  client_secret: '" + M + "'\n  stripe: " + M + "\n" + begin_line("") + "\n" + M +
                        "\n" + end_line("") + "\n  google: " + M + "\n  gh: " + M + " slack: " + M +
                        "\n  aws: " + M + "\n  claude: " + M + "\n");
  EXPECT_EQ(m.kinds, (Kinds{kPrivateKey, kAws, kGitHub, kSlack, kGoogle, kStripe, kAnthropic, kInline}));
  EXPECT_EQ(line_count(m.text), line_count(text));
}

TEST(MaskSecrets, InvalidUtf8IsReplaced) {
  // The byte 0xFF never occurs in valid UTF-8. It is replaced by U+FFFD, which is the three bytes
  // EF BF BD, and the id after the space is still found, so one bad byte does not stop the
  // masking.
  const MaskedText m = mask_secrets(std::string("x\xFF ") + aws_id());
  EXPECT_EQ(m.text, "x\xEF\xBF\xBD " + std::string(kSecretMarker));
  EXPECT_EQ(m.kinds, Kinds{kAws});
}

}  // namespace
}  // namespace velmorrith::secret_mask
