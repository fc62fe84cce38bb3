// HTML text.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "readers.hpp"

using namespace velmorrith;
using doc_extract::DocumentSection;
using doc_extract::ExtractErrorKind;

namespace {
std::string text_of(std::string_view html) {
  auto r = html::extract_html(html);
  return r ? r->text : "<error: " + r.error().text() + ">";
}
}  // namespace

TEST(ExtractHtml, BlocksInlineAndSkippedContent) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>a</p><p>b</p>", "a\nb\n"},
      {"<div><p><br><hr></p></div>x", "x"},
      {"x<b>y</b> z", "xy z"},
      {"a<script>var s = '</p>';</script>b", "ab"},
      {"a<script>x</SCRIPT >b", "ab"},
      {"a<style type='text/css'>p{}</style>b", "ab"},
      {"a<!-- caf\xC3\xA9 -- > -->b", "ab"},
      {"a<!-- never closed <p>b</p>", "a"},
      {"<!DOCTYPE html><?php echo 1 ?>x", "x"},
      {"<![CDATA[a>b]]>", "b]]>"},
      {"  lots   of\n\tspace  ", "lots of space"},
      {"<title>T</title><li>one</li><li>two</li>", "T\none\ntwo\n"},
      {"<a href=\"x\" title=\"1 > 0\">link</a>", "link"},
      {"<img alt=\"hidden\">seen", "seen"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"x < y", "x"},
      {"<td>a</td><td>b</td>", "a b"},
      {"<h7>inline</h7>x", "inlinex"},
      {"<pre>  keep   me  </pre>", "keep me\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_of(in), want) << in;
}

TEST(ExtractHtml, CharacterReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"R&D", "R&D"},
      {"a & b; c", "a c"},
      {"&amp;lt;", "&lt;"},
      {"&#x41;&#65;&#+65;&#X41;", "AAAA"},
      {"x&#xD800;&#x110000;&#-1;&AMP;&foo;&#1;&#;&#x;y", "xy"},
      {"&#x0000000041;", "A"},
      {"&#x00000000041;", "&#x00000000041;"},
      {"&copy;&euro;&hellip;&rdquo;", "\xC2\xA9\xE2\x82\xAC\xE2\x80\xA6\xE2\x80\x9D"},
      {"a&nbsp;&nbsp;b", "a\xC2\xA0\xC2\xA0" "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_of(in), want) << in;
  auto only_nbsp = html::extract_html("<p>&nbsp;</p>");
  ASSERT_FALSE(only_nbsp);
  EXPECT_EQ(only_nbsp.error().kind, ExtractErrorKind::NoTextLayer);
}

TEST(ExtractHtml, Headings) {
  auto doc = html::extract_html("<h2>Intro</h2>text");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "## Intro\ntext");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Intro", 0}}));

  doc = html::extract_html("<h2> Intro </h2>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "##  Intro\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Intro", 0}}));

  doc = html::extract_html("<h1>A</h1><h1>B</h1><h1>  </h1>end");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "# A\n# B\nend");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: A", 0}, {"heading: B", 4}}));

  // A heading still open at the end keeps its line but gets no section; any level closes one.
  doc = html::extract_html("<h3>Open <h2>Second</h4>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "### Open\n## Second\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Second", 9}}));
}

TEST(ExtractHtml, Tables) {
  auto doc = html::extract_html(
      "<h1>Staff</h1><table><tr><th>Name</th><th>Role</th></tr><tr><td>Ada</td><td>Eng</td></tr></table>After");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "# Staff\n\nName: Ada\nRole: Eng\n\nAfter");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Staff", 0}}));

  EXPECT_EQ(text_of("<table><tr><th>H</th></tr><tr><td>v</td></tr></table>"), "H\n\nv\n\n");
  // A nested table is read as words and lines inside the outer cell.
  EXPECT_EQ(text_of("<table><tr><td>a<table><tr><td>b</td><td>c</td></tr></table></td><td>d</td></tr></table>"),
            "a b c d\n\n");
  // Markers in the page's own text are removed before they reach the table renderer.
  EXPECT_EQ(text_of("a\x04" "b\x01" "c"), "abc");
}

TEST(ExtractHtml, EncodingAndEmptyPages) {
  for (const char* bad : {"caf\xE9", "\xFF\xFE<\0p\0>\0"}) {
    auto r = html::extract_html(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the file could not be parsed: not valid UTF-8 text");
  }
  EXPECT_EQ(text_of("\xEF\xBB\xBF<html><p></p></html>"), "\xEF\xBB\xBF\n");
  for (const char* empty : {"", "<html><body> <p> </p></body></html>", "<h1>  </h1>"}) {
    auto r = html::extract_html(empty);
    ASSERT_FALSE(r) << empty;
    EXPECT_EQ(r.error().kind, ExtractErrorKind::NoTextLayer);
  }
}

// A "pre" listing that holds a line shaped like a heading is fenced as code, with the headings
// around it kept; a listing without one reads as before.
TEST(ExtractHtml, ListingsWithHeadingShapedLinesAreFenced) {
  auto doc = html::extract_html("<h2>Setup</h2><pre># apt-get install foo</pre><p>Then</p><h3>Use</h3>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "## Setup\n```\n# apt-get install foo\n```\nThen\n### Use\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Setup", 0}, {"heading: Use", 44}}));
  // Lines broken inside the listing, one of them a comment; an unclosed listing at the end.
  EXPECT_EQ(text_of("<pre>ls -l<br>## list all<br>pwd</pre>"), "```\nls -l\n## list all\npwd\n```\n");
  EXPECT_EQ(text_of("<pre>#!/bin/sh<br># comment"), "```\n#!/bin/sh\n# comment\n```\n");
  EXPECT_EQ(text_of("<pre>#include &lt;x&gt;</pre>"), "#include <x>\n");
  // A heading inside a listing moves with the fence.
  doc = html::extract_html("<pre># a<h2>In</h2></pre>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "```\n# a\n## In\n```\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: In", 8}}));
}
