// RTF text.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "rtf.hpp"

using namespace velmorrith;
using doc_extract::DocumentSection;
using doc_extract::ExtractErrorKind;

namespace {
std::string text_of(std::string_view body) {
  auto r = rtf::extract_rtf(std::string("{\\rtf1 ") + std::string(body) + "}");
  if (!r) return "<error: " + r.error().text() + ">";
  return r->text;
}
}  // namespace

TEST(RtfControlWord, Reading) {
  const std::string in = "\\Par\\b0 x\\u-8364?\\'e9\\-\\\n\\uc999999999999 y\\";
  auto cw = rtf::read_control_word(in, 0);
  EXPECT_EQ(cw.name, "par");
  EXPECT_FALSE(cw.param);
  EXPECT_EQ(cw.next, 4u);
  cw = rtf::read_control_word(in, 4);
  EXPECT_EQ(cw.name, "b");
  EXPECT_EQ(cw.param, 0);
  EXPECT_EQ(cw.next, 8u);  // the space delimiter is consumed
  cw = rtf::read_control_word(in, 9);
  EXPECT_EQ(cw.name, "u");
  EXPECT_EQ(cw.param, -8364);
  cw = rtf::read_control_word(in, 17);
  EXPECT_EQ(cw.name, "'");
  EXPECT_EQ(cw.next, 19u);  // symbols take no delimiter
  cw = rtf::read_control_word(in, 21);
  EXPECT_EQ(cw.name, "-");
  cw = rtf::read_control_word(in, 23);
  EXPECT_EQ(cw.name, "\n");
  cw = rtf::read_control_word(in, 25);
  EXPECT_EQ(cw.name, "uc");
  EXPECT_FALSE(cw.param);  // out of range, consumed all the same
  EXPECT_EQ(in.substr(cw.next), "y\\");
  cw = rtf::read_control_word(in, in.size() - 1);
  EXPECT_EQ(cw.name, "");
  EXPECT_EQ(cw.next, in.size());
}

TEST(RtfText, ParagraphsAndGroups) {
  EXPECT_EQ(text_of("Hello\\par World"), "Hello\nWorld");
  EXPECT_EQ(text_of("\\PAR\\par Hello\\par\\par World"), "Hello\nWorld");
  EXPECT_EQ(text_of("{\\fonttbl{\\f0 Arial;}}{\\*\\generator Word;}Body"), "Body");
  EXPECT_EQ(text_of("{\\*\\userprops {\\x hidden}}Body"), "Body");
  // Only a control word directly after "{" is looked at; "*" needs a control word after it.
  EXPECT_EQ(text_of("{ \\fonttbl Arial;}"), " Arial;");
  EXPECT_EQ(text_of("{\\*plain}"), "plain");
  EXPECT_EQ(text_of("a\\\nb\\tab c\\~d\\-e\\{\\}\\\\"), "ab\tc\xC2\xA0" "d-e{}\\");
  EXPECT_EQ(text_of("line1\r\nline2"), "line1line2");
}

TEST(RtfText, UnicodeAndEscapes) {
  EXPECT_EQ(text_of("\\u8364 ?"), "\xE2\x82\xAC");
  EXPECT_EQ(text_of("\\u8364\\'80x"), "\xE2\x82\xAC" "x");
  EXPECT_EQ(text_of("\\uc0\\u8364 xy"), "\xE2\x82\xAC" "y");
  EXPECT_EQ(text_of("\\u-10179?\\u-8704?"), "\xF0\x9F\x98\x80");  // U+1F600 as a surrogate pair
  EXPECT_EQ(text_of("a\\u-8704?b"), "ab");                         // a lone low surrogate
  EXPECT_EQ(text_of("\\'e9\\'80\\'81"), "\xC3\xA9\xE2\x82\xAC\xC2\x81");
  EXPECT_EQ(text_of("\\'zz"), "zz");
  EXPECT_EQ(text_of("\\'+a!"), "\n!");  // '+' with one digit is a valid escape (0x0A)
  EXPECT_EQ(text_of("x\xE9\x80"), "x\xC3\xA9\xC2\x80");
  // Raw NUL bytes are text like any other; they must not cut anything off.
  EXPECT_EQ(text_of(std::string_view("a\0b", 3)), std::string("a\0b", 3));
  // Table marker bytes in the content never act as markers, however they are written.
  EXPECT_EQ(text_of("a\x01" "b\\'04c\\u2 ?d"), "abcd");
  auto cut = rtf::extract_rtf("{\\rtf1 x\\'4");
  ASSERT_FALSE(cut);  // the group is never closed
  EXPECT_EQ(cut.error().message, "unbalanced '{' in RTF");
  auto tail = rtf::extract_rtf("{\\rtf1 x}\\'4");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "x4");
}

TEST(RtfText, PagesAndTables) {
  auto paged = rtf::extract_rtf("{\\rtf1 one\\page two\\page three}");
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->text, "onetwothree");
  EXPECT_EQ(paged->sections, (std::vector<DocumentSection>{{"page 1", 3}, {"page 2", 6}}));
  EXPECT_EQ(text_of("\\trowd A\\cell B\\cell\\row"), "A B\n\n");
  auto table = rtf::extract_rtf(
      "{\\rtf1 Intro\\par\\page\\trowd\\trhdr Name\\cell Age\\cell\\row\\trowd Ann\\cell 30\\cell\\row\\page End}");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->text, "Intro\n\nName: Ann\nAge: 30\n\nEnd");
  EXPECT_EQ(table->sections, (std::vector<DocumentSection>{{"page 1", 6}, {"page 2", 26}}));
}

TEST(RtfText, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xEF\xBB\xBF{\\rtf1 x}", "not an RTF file (missing the {\\rtf header)"},
      {" {\\rtf1 x}", "not an RTF file (missing the {\\rtf header)"},
      {"{\\rt", "not an RTF file (missing the {\\rtf header)"},
      {"{\\rtf1 x}}", "unbalanced '}' in RTF"},
      {"{\\rtf1 x", "unbalanced '{' in RTF"},
  };
  for (const auto& [in, msg] : cases) {
    auto r = rtf::extract_rtf(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind, ExtractErrorKind::Parse);
    EXPECT_EQ(r.error().message, msg);
  }
  for (const char* in : {"{\\rtf1}", "{\\rtf1 \\par  }", "{\\rtf1 {\\fonttbl x}}"}) {
    auto r = rtf::extract_rtf(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind, ExtractErrorKind::NoTextLayer) << in;
  }
}
