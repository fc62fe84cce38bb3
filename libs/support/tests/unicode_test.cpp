/*
 * Pins down the Unicode helpers with fixed examples: character properties, decoding and cleaning
 * of UTF-8, cutting at character boundaries, white space, case and normalization. Several tests
 * walk a table of inputs and expected answers. One rule runs through them: a malformed byte counts
 * as a character of its own, read as U+FFFD. Functions that build new text write that replacement,
 * while those that return a view leave the byte as it was.
 */
#include "velmorrith/support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace u = velmorrith::unicode;
using namespace std::string_view_literals;

namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(UnicodeProperties, WhiteSpaceIsExactlyTheUnicodeList) {
  // Nine single characters here, then 5 and 11 from the two ranges: 25 in all. The highest,
  // U+3000, lies below the end of the exclusion loop, which therefore has to skip the listed ones.
  std::vector<char32_t> members = {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x09; c <= 0x0D; ++c) members.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) members.push_back(c);
  for (char32_t c : members) EXPECT_TRUE(u::is_white_space(c)) << std::hex << unsigned(c);

  // Every other character below U+3100 is not White_Space, including the zero-width ones.
  for (char32_t c = 0; c < 0x3100; ++c) {
    bool listed = false;
    for (char32_t m : members) listed = listed || m == c;
    if (!listed) {
      EXPECT_FALSE(u::is_white_space(c)) << std::hex << unsigned(c);
    }
  }
  EXPECT_FALSE(u::is_white_space(0x200B));
  EXPECT_FALSE(u::is_white_space(0xFEFF));
  EXPECT_FALSE(u::is_white_space(0x110000));
  EXPECT_FALSE(u::is_white_space(0xFFFFFFFF));
}

TEST(UnicodeProperties, Categories) {
  struct Case {
    char32_t c;
    // The order of these fields is the order of the flags in each row. Alphanumeric has no column:
    // the loop derives it as alpha or numeric, and Ⅻ is both.
    bool alpha, numeric, digit, upper, lower, punct, control;
  };
  const Case cases[] = {
      {U'a', true, false, false, false, true, false, false},
      {U'Z', true, false, false, true, false, false, false},
      {U'7', false, true, true, false, false, false, false},
      {U'é', true, false, false, false, true, false, false},
      {U'Σ', true, false, false, true, false, false, false},
      {U'中', true, false, false, false, false, false, false},
      {U'٣', false, true, true, false, false, false, false},   // Arabic-Indic digit three (Nd)
      {U'Ⅻ', true, true, false, true, false, false, false},    // Roman numeral twelve (Nl)
      {U'½', false, true, false, false, false, false, false},   // vulgar fraction (No)
      {U'²', false, true, false, false, false, false, false},   // superscript two (No)
      {U'!', false, false, false, false, false, true, false},
      {U'_', false, false, false, false, false, true, false},
      {U'$', false, false, false, false, false, false, false},  // a symbol, not punctuation
      {U'+', false, false, false, false, false, false, false},
      {U'«', false, false, false, false, false, true, false},
      {U'—', false, false, false, false, false, true, false},
      {U'。', false, false, false, false, false, true, false},
      {0x7F, false, false, false, false, false, false, true},
      {0x85, false, false, false, false, false, false, true},
      {0x00, false, false, false, false, false, false, true},
      {0x200B, false, false, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(k.c));
    EXPECT_EQ(u::is_alphabetic(k.c), k.alpha);
    EXPECT_EQ(u::is_numeric(k.c), k.numeric);
    EXPECT_EQ(u::is_decimal_digit(k.c), k.digit);
    EXPECT_EQ(u::is_alphanumeric(k.c), k.alpha || k.numeric);
    EXPECT_EQ(u::is_uppercase(k.c), k.upper);
    EXPECT_EQ(u::is_lowercase(k.c), k.lower);
    EXPECT_EQ(u::is_punctuation(k.c), k.punct);
    EXPECT_EQ(u::is_control(k.c), k.control);
  }
  // The ASCII variant is narrower: it leaves out the vertical tab and U+00A0, both of which
  // is_white_space accepts.
  EXPECT_TRUE(u::is_ascii_white_space(U'\f'));
  EXPECT_FALSE(u::is_ascii_white_space(U'\v'));
  EXPECT_FALSE(u::is_ascii_white_space(0xA0));
}

TEST(UnicodeDecode, WellFormedRoundTrips) {
  const std::string text = "a\u00e9\u20ac\U0001F600\u4e2d";
  const std::u32string cps = {U'a', 0xE9, 0x20AC, 0x1F600, 0x4E2D};
  EXPECT_EQ(u::to_u32(text), cps);
  EXPECT_EQ(u::from_u32(cps), text);

  std::size_t pos = text.size();
  std::u32string back;
  while (pos > 0) back.insert(back.begin(), u::decode_prev(text, pos));
  EXPECT_EQ(back, cps);
  EXPECT_TRUE(u::is_valid_utf8(text));
  EXPECT_EQ(u::char_count(text), 5u);
}

// A sequence that breaks off gives one U+FFFD for each of its bytes: \xE2\x82 becomes two.
// Decoders that follow the common practice of one replacement per cut-off sequence give one there,
// so their counts differ.
TEST(UnicodeDecode, MalformedBytesBecomeOneReplacementPerByte) {
  struct Case {
    std::string_view name;
    // The rows use sv literals because these carry their length: a view built from a plain literal
    // would end at the NUL in a\0b.
    std::string_view bytes;
    std::u32string expected;
  };
  const char32_t R = u::kReplacement;
  // In "lead then lead" the first \xC3 has no continuation byte after it and is replaced alone;
  // decoding starts again at the very next byte and finds é in \xC3\xA9.
  const Case cases[] = {
      {"stray continuation", "\x80"sv, {R}},
      {"overlong slash", "\xC0\xAF"sv, {R, R}},
      {"overlong C1", "\xC1\xBF"sv, {R, R}},
      {"overlong 3-byte", "\xE0\x80\xAF"sv, {R, R, R}},
      {"overlong 4-byte", "\xF0\x80\x80\xAF"sv, {R, R, R, R}},
      {"surrogate high", "\xED\xA0\x80"sv, {R, R, R}},
      {"surrogate low", "\xED\xBF\xBF"sv, {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, {R, R, R, R}},
      {"F5 lead", "\xF5\x80\x80\x80"sv, {R, R, R, R}},
      {"FF byte", "\xFF"sv, {R}},
      {"truncated 2 at end", "a\xC3"sv, {U'a', R}},
      {"truncated 3 at end", "\xE2\x82"sv, {R, R}},
      {"truncated 4 then ascii", "\xF0\x9F\x98z"sv, {R, R, R, U'z'}},
      {"lead then lead", "\xC3\xC3\xA9"sv, {R, 0xE9}},
      {"valid then stray", "\xC3\xA9\xA9"sv, {0xE9, R}},
      {"max scalar", "\xF4\x8F\xBF\xBF"sv, {0x10FFFF}},
      {"nul kept", "a\0b"sv, {U'a', 0, U'b'}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(u::to_u32(k.bytes), k.expected);
    // Backward decoding sees the same characters.
    std::size_t pos = k.bytes.size();
    // Going backwards is the harder direction: in \xC3\xA9\xA9 the last byte looks like the end of
    // a character, yet has to come out as U+FFFD, with é before it.
    std::u32string back;
    while (pos > 0) back.insert(back.begin(), u::decode_prev(k.bytes, pos));
    EXPECT_EQ(back, k.expected);
    EXPECT_EQ(u::char_count(k.bytes), k.expected.size());

    const std::string clean = u::sanitize_utf8(k.bytes);
    EXPECT_TRUE(u::is_valid_utf8(clean));
    EXPECT_EQ(clean, u::from_u32(k.expected));
    // Works because no row holds a genuine U+FFFD; a well-formed \xEF\xBF\xBD in the table would
    // be taken for malformed here.
    const bool all_valid = k.expected.find(R) == std::u32string::npos;
    EXPECT_EQ(u::is_valid_utf8(k.bytes), all_valid);
  }
}

TEST(UnicodeDecode, AppendRefusesNonScalars) {
  std::string out;
  u::append_utf8(out, 0xD800);
  u::append_utf8(out, 0x110000);
  u::append_utf8(out, 0x10FFFF);
  EXPECT_EQ(out, "\uFFFD\uFFFD\U0010FFFF");
}

TEST(UnicodeBoundaries, TruncateNeverSplitsACharacter) {
  const std::string text = "a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
  // Boundaries are 0, 1, 3, 6 and 10, and each entry is the largest one not above its index: a
  // limit of 5 would cut the euro sign, so 3 bytes stay.
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(u::truncate_bytes(text, n).size(), expected[n]) << n;
  }
  EXPECT_EQ(u::truncate_chars(text, 0), "");
  EXPECT_EQ(u::truncate_chars(text, 2), "a\u00e9");
  EXPECT_EQ(u::truncate_chars(text, 3), "a\u00e9\u20ac");
  EXPECT_EQ(u::truncate_chars(text, 99), text);

  // Offset 5 is inside the euro sign (bytes 3 to 5), offset 7 inside the emoji (bytes 6 to 9);
  // offsets past the end are brought back to the size.
  EXPECT_EQ(u::floor_boundary(text, 5), 3u);
  EXPECT_EQ(u::ceil_boundary(text, 5), 6u);
  EXPECT_EQ(u::ceil_boundary(text, 7), 10u);
  EXPECT_EQ(u::floor_boundary(text, 100), text.size());
  EXPECT_EQ(u::ceil_boundary(text, 100), text.size());
  EXPECT_TRUE(u::is_char_boundary(text, 0));
  EXPECT_TRUE(u::is_char_boundary(text, 10));
  EXPECT_FALSE(u::is_char_boundary(text, 2));
  // Not clamped, unlike floor_boundary and ceil_boundary: the end, 10, is a boundary and 11 is
  // not.
  EXPECT_FALSE(u::is_char_boundary(text, 11));

  // A stray continuation byte is a character of its own, so it is a boundary.
  const std::string_view bad = "\xC3\xA9\xA9x"sv;
  // Offset 2 holds a continuation byte and is still a boundary, since \xC3\xA9 before it is
  // complete. The answer depends on the bytes before, not only on the one at the offset.
  EXPECT_TRUE(u::is_char_boundary(bad, 2));
  EXPECT_FALSE(u::is_char_boundary(bad, 1));
  EXPECT_EQ(u::truncate_bytes(bad, 3), "\xC3\xA9\xA9"sv);
}

TEST(UnicodeWhiteSpace, TrimAndSplitUseWhiteSpaceProperty) {
  const std::string text = "\u3000\u00a0 hello\u2003w\u00f6rld\n\u0085\u200bx\u202f";
  EXPECT_EQ(u::trim(text), "hello\u2003w\u00f6rld\n\u0085\u200bx");
  EXPECT_EQ(u::trim_start(text), "hello\u2003w\u00f6rld\n\u0085\u200bx\u202f");
  EXPECT_EQ(u::trim_end(text), "\u3000\u00a0 hello\u2003w\u00f6rld\n\u0085\u200bx");
  // The line feed and U+0085 stand side by side and make one separator, with no empty word between
  // them; U+200B is not white space and stays with the x.
  EXPECT_EQ(strings(u::split_white_space(text)),
            (std::vector<std::string>{"hello", "w\u00f6rld", "\u200bx"}));
  EXPECT_EQ(u::count_words(text), 3u);

  EXPECT_EQ(u::trim(" \t\r\n"), "");
  EXPECT_TRUE(u::split_white_space(" \u2028 ").empty());
  EXPECT_EQ(u::count_words(""), 0u);
  // U+FEFF is not White_Space: it is kept.
  EXPECT_EQ(u::trim("\ufeffa "), "\ufeffa");
  // Malformed bytes are not white space and come back untouched inside the view.
  EXPECT_EQ(u::trim(" \xFF "sv), "\xFF"sv);
  // \xE2\x80 begins a three-byte character, but the space after it cannot complete it and still
  // separates the words.
  EXPECT_EQ(strings(u::split_white_space("a\xE2\x80 b"sv)), (std::vector<std::string>{"a\xE2\x80", "b"}));
}

TEST(UnicodeCase, FullMappingsWithSpecialCasing) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // Lengths can change either way: İstanbul grows by one byte in lower case and ﬁle shrinks by one
  // in upper case, so offsets into the input do not hold for the result.
  const Case cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u03a3\u0391\u03a3"},  // ΣΑΣ -> σας (final sigma)
      {"\u039f\u0394\u039f\u03a3 \u03a3", "\u03bf\u03b4\u03bf\u03c2 \u03c3",
       "\u039f\u0394\u039f\u03a3 \u03a3"},                         // a lone Σ stays σ
      {"stra\u00dfe", "stra\u00dfe", "STRASSE"},                  // ß -> SS
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},        // İ -> i + combining dot (root locale)
      {"\ufb01le", "\ufb01le", "FILE"},                           // the ﬁ ligature upper-cases to FI
      {"\u00c9T\u00c9", "\u00e9t\u00e9", "\u00c9T\u00c9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(u::to_lower(k.in), k.lower);
    EXPECT_EQ(u::to_upper(k.in), k.upper);
  }
  // Malformed input is sanitized, never passed through.
  EXPECT_EQ(u::to_lower("\u00c9\xFF"sv), "\u00e9\uFFFD");
  EXPECT_EQ(u::to_upper("a\xC3"sv), "A\uFFFD");

  EXPECT_EQ(u::to_lower_simple(U'\u03a3'), U'\u03c3');
  EXPECT_EQ(u::to_upper_simple(U'\u00df'), U'\u00df');  // no single-character upper form
  EXPECT_EQ(u::to_lower_simple(U'Q'), U'q');
  EXPECT_EQ(u::to_upper_simple(0x110000), char32_t(0x110000));
}

TEST(UnicodeCase, AsciiLowerEqualsLowersTheAsciiCapitalsOnly) {
  struct Case {
    std::string_view text, lower;
    bool equal;
  };
  // Only the first argument is lowered. PDF against PDF is false because the lowered p meets a
  // capital P; the second argument must already be in lower case.
  const Case cases[] = {
      {"pdf", "pdf", true},   {"PDF", "pdf", true},   {"Pdf", "pdf", true},      {"", "", true},
      {"pdfx", "pdf", false}, {"pd", "pdf", false},   {"pdf ", "pdf", false},    {"PDF", "PDF", false},
      {"\u00c9t\u00e9", "\u00e9t\u00e9", false},  // É is not lowered: only A-Z are
      {"\u00e9t\u00e9", "\u00e9t\u00e9", true},
  };
  for (const Case& k : cases) EXPECT_EQ(u::ascii_lower_equals(k.text, k.lower), k.equal) << k.text << " ~ " << k.lower;
  // Checked by the compiler, so the function has to stay constexpr.
  static_assert(u::ascii_lower_equals("HTM", "htm"));
}

TEST(UnicodeNormalization, NfkcAndNfd) {
  struct Case {
    std::string_view in, nfkc, nfd;
  };
  // NFKC also replaces compatibility characters and then composes; NFD takes apart canonical
  // equivalents only. That is why the ligatures and the circled one stay under NFD, while the
  // angstrom sign, a canonical equivalent of Å, changes under both.
  const Case cases[] = {
      {"\ufb01\ufb02", "fifl", "\ufb01\ufb02"},                                       // ligatures
      {"\uff21\uff42\uff43\uff11\uff12", "Abc12", "\uff21\uff42\uff43\uff11\uff12"},  // fullwidth
      {"\u00e9", "\u00e9", "e\u0301"},  // composed stays composed under NFKC
      {"e\u0301", "\u00e9", "e\u0301"},
      {"\u2460\u00b2", "12", "\u2460\u00b2"},  // circled one, superscript two
      {"\u212b", "\u00c5", "A\u030a"},         // angstrom sign
      {"plain ascii", "plain ascii", "plain ascii"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(u::nfkc(k.in), k.nfkc);
    EXPECT_EQ(u::nfd(k.in), k.nfd);
  }
  EXPECT_EQ(u::nfkc("\ufb01\xC0"sv), "fi\uFFFD");
  EXPECT_EQ(u::nfd("\xED\xA0\x80"sv), "\uFFFD\uFFFD\uFFFD");
}

}  // namespace
