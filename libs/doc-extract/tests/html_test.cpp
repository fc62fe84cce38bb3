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

// A page's furniture is left out: navigation, the page's banner and footer, sidebars and the
// contents lists that documentation generators write, so that none of it is indexed as text.
TEST(ExtractHtml, PageFurnitureIsLeftOut) {
  const std::pair<const char*, const char*> cases[] = {
      // Landmarks by element.
      {"<nav><a href='/'>Home</a> <a href='/docs'>Docs</a></nav><p>Body.</p>", "Body.\n"},
      {"<p>a</p><aside>Related posts</aside><p>b</p>", "a\nb\n"},
      {"<header><h1>Site</h1><p>Menu</p></header><p>Body.</p><footer>(c) 2024</footer>", "Body.\n"},
      // Landmarks by role, whatever the element and the role's case.
      {"<div role='navigation'>Prev | Next</div><p>Body.</p>", "Body.\n"},
      {"<div role=banner>Project</div><div role=\"main\">Body.</div><div role='ContentInfo'>(c)</div>",
       "Body.\n"},
      {"<ul role=\"doc-toc\"><li><a href=\"a.html\">A</a></li></ul><p>Body.</p>", "Body.\n"},
      // Nested furniture of the same name ends with its own end tag.
      {"<div class='related'><div>x</div><div>y</div></div><p>Body.</p>", "Body.\n"},
      // An unclosed sidebar ends with the body; it does not hide what follows the page.
      {"<p>Body.</p><nav>Menu</body><p>After.</p>", "Body.\nAfter.\n"},
      // What is written as empty or is not a landmark leaves the page alone.
      {"<div class='toc'/><p>Body.</p>", "Body.\n"},
      {"<div role='main navigation-x'>Body.</div>", "Body.\n"},
      {"<div class=\"contents\"><p>Body of a page whose content block is called contents.</p></div>",
       "Body of a page whose content block is called contents.\n"},
      {"<p class='nav'>Kept: only blocks that always close are left out.</p>",
       "Kept: only blocks that always close are left out.\n"},
      // Scripts inside furniture cannot end it early.
      {"<nav><script>document.write('</nav>')</script>Menu</nav><p>Body.</p>", "Body.\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_of(in), want) << in;
}

// The header and footer of an article or section are its own content; the page's are not.
TEST(ExtractHtml, ArticleHeadersStayPageHeadersGo) {
  auto doc = html::extract_html(
      "<header><a href='/'>Site name</a></header>"
      "<main><article><header><h1>Release notes</h1><p>Posted on 3 May</p></header>"
      "<p>Version 2 adds search.</p><footer>Filed under news</footer></article>"
      "<section><header><h2>Older</h2></header><p>Version 1.</p></section></main>"
      "<footer>Copyright 2024</footer>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text,
            "# Release notes\nPosted on 3 May\nVersion 2 adds search.\nFiled under news\n## Older\nVersion 1.\n");
  EXPECT_EQ(doc->sections,
            (std::vector<DocumentSection>{{"heading: Release notes", 0}, {"heading: Older", 72}}));

  // A section that wraps the whole layout holds the page's footer once the main landmark has
  // closed; without a main landmark a section's footer stays.
  EXPECT_EQ(text_of("<section class='wrap'><div role='main'><p>Body.</p></div>"
                    "<footer>Built with a generator.</footer></section>"),
            "Body.\n");
  EXPECT_EQ(text_of("<section><p>Body.</p><footer>Section note.</footer></section>"), "Body.\nSection note.\n");
}

// A documentation generator's page: the relation bar, the sidebar with its local contents,
// the contents list of the page, the footer.
TEST(ExtractHtml, SphinxLikePage) {
  auto doc = html::extract_html(
      "<html><head><title>Networking &#8212; Emu 7.2 documentation</title></head><body>"
      "<div class=\"related\" role=\"navigation\"><h3>Navigation</h3><ul><li><a href=\"genindex.html\">index</a>"
      "</li><li><a href=\"index.html\">Emu 7.2 documentation</a> &#187;</li></ul></div>"
      "<div class=\"document\"><div class=\"body\" role=\"main\">"
      "<section id=\"networking\"><h1>Networking<a class=\"headerlink\" href=\"#networking\">&#182;</a></h1>"
      "<div class=\"toctree-wrapper compound\"><p class=\"caption\" role=\"heading\">"
      "<span class=\"caption-text\">Contents:</span></p><ul><li class=\"toctree-l1\">"
      "<a class=\"reference internal\" href=\"user.html\">User networking</a></li><li class=\"toctree-l1\">"
      "<a class=\"reference internal\" href=\"tap.html\">TAP devices</a></li></ul></div>"
      "<p>The emulator offers two network back ends.</p></section></div></div>"
      "<div class=\"sphinxsidebar\" role=\"navigation\"><h3>Table of Contents</h3><ul><li>"
      "<a href=\"#\">Networking</a></li></ul><div id=\"searchbox\"><h3>Quick search</h3></div></div>"
      "<div class=\"footer\">&#169; Copyright 2024. Created using Sphinx.</div></body></html>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text,
            "Networking \xE2\x80\x94 Emu 7.2 documentation\n# Networking\xC2\xB6\n"
            "The emulator offers two network back ends.\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Networking\xC2\xB6", 37}}));

  // A single-page build writes the whole book inside the contents block: its text stays.
  EXPECT_EQ(text_of("<div class=\"toctree-wrapper compound\"><span id=\"document-intro\"></span>"
                    "<section id=\"intro\"><h1>Intro</h1><p>Text.</p></section></div><p>End.</p>"),
            "# Intro\nText.\nEnd.\n");
  // ... and the main landmark around it still ends at its own end tag.
  EXPECT_EQ(text_of("<div role=\"main\"><div class=\"toctree-wrapper\"><section><h1>Intro</h1></section></div>"
                    "<section><footer>Section note.</footer></section></div><footer>Page footer.</footer>"),
            "# Intro\nSection note.\n");
  // docutils' contents topic and a page's own table of contents.
  EXPECT_EQ(text_of("<div class=\"contents topic\" id=\"contents\"><p class=\"topic-title\">Contents</p><ul>"
                    "<li><a href=\"#usage\">Usage</a></li></ul></div><p>Body.</p>"
                    "<nav id=\"TableOfContents\"><ul><li><a href=\"#x\">X</a></li></ul></nav>"),
            "Body.\n");
}

// A texinfo manual: the navigation panel of each node and the table of contents after its
// heading.
TEST(ExtractHtml, TexinfoLikePage) {
  auto doc = html::extract_html(
      "<body><h1 class=\"settitle\">Cipher: a crypto library</h1>"
      "<span id=\"SEC_Contents\"></span><h2 class=\"contents-heading\">Table of Contents</h2>"
      "<div class=\"contents\"><ul class=\"no-bullet\"><li><a id=\"toc-Intro\" href=\"Intro.html\">1 Intro</a>"
      "</li><li><a id=\"toc-Hashes\" href=\"Hashes.html\">2 Hashes</a></li></ul></div>"
      "<div class=\"chapter\" id=\"Intro\"><div class=\"header\"><p>Next: <a href=\"Hashes.html\" rel=\"next\">"
      "Hashes</a>, Up: <a href=\"index.html\" rel=\"up\">Top</a> &nbsp; [<a href=\"#SEC_Contents\">Contents</a>]"
      "</p></div><hr><h2 class=\"chapter\">1 Intro</h2><p>Cipher is a small library.</p>"
      "<ul class=\"section-toc\"><li><a href=\"Goals.html\">Goals</a></li></ul></div></body>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "# Cipher: a crypto library\n## 1 Intro\nCipher is a small library.\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Cipher: a crypto library", 0},
                                                         {"heading: 1 Intro", 27}}));
}

// A converted manual page: an index of links to the page's own anchors, above or below the
// text, is cut with its "Index" or "Contents" title; links inside sentences stay.
TEST(ExtractHtml, ManPageIndexOfAnchorLinks) {
  // man2html: the index is a list at the end.
  auto doc = html::extract_html(
      "<H1>TOOL</H1><A NAME=\"lbAB\">&nbsp;</A><H2>NAME</H2>tool - does things"
      "<A NAME=\"lbAC\">&nbsp;</A><H2>OPTIONS</H2><DL><DT><B>-v</B><DD>Say more; see <A HREF=\"#lbAB\">NAME</A>."
      "</DL><HR><A NAME=\"index\">&nbsp;</A><H2>Index</H2><DL><DT><A HREF=\"#lbAB\">NAME</A><DD>"
      "<DT><A HREF=\"#lbAC\">OPTIONS</A><DD></DL><HR>This document was created by man2html.");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text,
            "# TOOL\n\xC2\xA0\n## NAME\ntool - does things\xC2\xA0\n## OPTIONS\n-v\nSay more; see NAME.\n"
            "\xC2\xA0\nThis document was created by man2html.");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: TOOL", 0}, {"heading: NAME", 10}, {"heading: OPTIONS", 39}}));

  const std::pair<const char*, const char*> cases[] = {
      // groff: links separated by line breaks under the title.
      {"<h1>TOOL</h1><a href=\"#NAME\">NAME</a><br>\n<a href=\"#SYNOPSIS\">SYNOPSIS</a><br>\n"
       "<a href=\"#DESCRIPTION\">DESCRIPTION</a><br>\n<hr><h2>NAME<a name=\"NAME\"></a></h2><p>tool</p>",
       "# TOOL\n## NAME\ntool\n"},
      // Numbered entries, a contents title above them, a list that ends the page.
      {"<p>Intro.</p><p><b>Contents:</b></p><ol><li>1. <a href='#a'>Alpha</a></li><li>2. <a href='#b'>Beta</a></li></ol>",
       "Intro.\n"},
      // One link alone, or links with words beside them, are text.
      {"<p><a href='#top'>Back to top</a></p><p>Body.</p>", "Back to top\nBody.\n"},
      {"<ul><li><a href='#a'>Alpha</a> is the first</li><li><a href='#b'>Beta</a></li></ul>",
       "Alpha is the first\nBeta\n"},
      // Links to other pages are not this page's index.
      {"<ul><li><a href='a.html'>Alpha</a></li><li><a href='b.html'>Beta</a></li></ul>", "Alpha\nBeta\n"},
      // A heading is never part of an index.
      {"<h2><a href='#a'>Alpha</a></h2><h2><a href='#b'>Beta</a></h2>", "## Alpha\n## Beta\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text_of(in), want) << in;

  // Links inside a heading left open are cut from it, but the heading keeps its line.
  doc = html::extract_html("<h2>Contents<ul><li><a href='#a'>a</a></li><li><a href='#b'>b</a></li></ul>x</h2>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "## Contents\nx\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Contents\nx", 0}}));
}

// Furniture nested a hundred thousand deep, an unclosed landmark and long runs of link lines
// are read in one pass: each skipped tag is counted once and each cut moves one line.
TEST(ExtractHtml, FurnitureOnHostileShapes) {
  constexpr int n = 100000;
  std::string deep = "<p>a</p>";
  for (int i = 0; i < n; ++i) deep += "<div class='toc'>";
  deep += "x";
  for (int i = 0; i < n; ++i) deep += "</div>";
  deep += "<p>b</p>";
  for (int i = 0; i < n; ++i) deep += "<nav>";
  deep += "<p>c</p>";
  // The navigation never closes: it ends where the paragraph begins.
  EXPECT_EQ(text_of(deep), "a\nb\nc\n");

  std::string runs;
  for (int i = 0; i < n; ++i) runs += "<a href='#x'>x</a><br><a href='#y'>y</a><br>word<br>";
  const std::string read = text_of(runs);
  EXPECT_EQ(read.size(), std::string("word\n").size() * n);
  EXPECT_TRUE(read.starts_with("word\nword\n")) << read.substr(0, 40);
}

// A page that is nothing but furniture still yields its title; one without even a title is
// read whole rather than reported as a page without text.
TEST(ExtractHtml, PageOfOnlyFurniture) {
  EXPECT_EQ(text_of("<title>Index</title><nav><a href='a.html'>A</a></nav>"), "Index\n");
  auto doc = html::extract_html("<nav><h2>Pages</h2><a href='a.html'>A</a> <a href='b.html'>B</a></nav>"
                                "<ul><li><a href='#x'>X</a></li><li><a href='#y'>Y</a></li></ul>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "## Pages\nA B\nX\nY\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Pages", 0}}));
  auto empty = html::extract_html("<nav> </nav>");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ExtractErrorKind::NoTextLayer);
}

// Contents runs cut under a long line, or after many sections, cost each cut only the lines and
// sections it moves: the work of all cuts stays within a few steps per cut, not per section
// found so far or per byte of the line above.
TEST(ExtractHtml, ContentsRunCutsStayLinear) {
  constexpr int n = 20000;
  std::string sections;  // a heading and two link lines, repeated
  for (int i = 0; i < n; ++i) sections += "<h2>Part " + std::to_string(i) + "</h2><a href='#a'>a</a><br><a href='#b'>b</a><br>";
  std::uint64_t before = html::testing::cut_steps();
  auto doc = html::extract_html(sections);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->sections.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(doc->text.starts_with("## Part 0\n## Part 1\n")) << doc->text.substr(0, 40);
  EXPECT_EQ(doc->sections[1], (DocumentSection{"heading: Part 1", 10}));
  EXPECT_LE(html::testing::cut_steps() - before, 100u * n);

  // An empty heading ends each run and leaves nothing behind, so one 1 MiB line stays just above
  // every cut.
  const std::string long_line(1 << 20, 'x');
  std::string under_long_line = "<p>" + long_line + "</p>";
  for (int i = 0; i < n; ++i) under_long_line += "<a href='#a'>a</a><br><a href='#b'>b</a><br><h2></h2>";
  before = html::testing::cut_steps();
  const std::string read = text_of(under_long_line);
  EXPECT_EQ(read.size(), long_line.size() + 1);
  EXPECT_TRUE(read == long_line + "\n") << read.substr(long_line.size(), 40);
  EXPECT_LE(html::testing::cut_steps() - before, 100u * n);

  // A listing fenced after many sections moves only the sections inside it.
  std::string listings;
  for (int i = 0; i < n; ++i) listings += "<h3>L" + std::to_string(i) + "</h3><pre># x</pre>";
  before = html::testing::cut_steps();
  auto fenced = html::extract_html(listings);
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->sections.size(), static_cast<std::size_t>(n));
  EXPECT_LE(html::testing::cut_steps() - before, 4u * n);
}

// A page whose furniture holds all its prose keeps that prose, title or not; furniture that never
// closes, in a page without its end tags, ends at the next heading or block of prose, not at the
// end of the file.
TEST(ExtractHtml, PagesAreNotLostToTheirFurniture) {
  const std::string prose = "This page tells how the pump is primed before the first start.";
  EXPECT_EQ(text_of("<title>Pump</title><body><header><p>" + prose + "</p></header></body>"), "Pump\n" + prose + "\n");
  EXPECT_EQ(text_of("<title>Pump</title><nav>" + prose + "</nav>"), "Pump\n" + prose + "\n");
  // Links alone are still a menu: the title is the page.
  EXPECT_EQ(text_of("<title>Index</title><nav><a href='a.html'>A</a> <a href='b.html'>B</a></nav>"), "Index\n");

  const std::string menu = "<a href='/'>Home</a> <a href='/docs'>Docs</a>";
  EXPECT_EQ(text_of("<html><body><header>" + menu + "<h1>Pump</h1><p>" + prose + "</p>"),
            "# Pump\n" + prose + "\n");
  EXPECT_EQ(text_of("<body><div class='toc'>" + menu + "<p>" + prose + "</p><p>More.</p>"), prose + "\nMore.\n");
  EXPECT_EQ(text_of("<body><header>" + menu + " " + prose), prose);
  // Later furniture in the rest of such a page is still left out, and ends the same way.
  EXPECT_EQ(text_of("<header>" + menu + "<h2>A</h2><p>a</p><nav>" + menu + "<p>b</p>"), "## A\na\nb\n");
  // Furniture that closes is unchanged: what follows its end is read, what is inside is not.
  EXPECT_EQ(text_of("<header>" + menu + "<p>banner</p></header><p>" + prose + "</p>"), prose + "\n");
}

// A contents block still open when the body ends never closed: it ends where the page's own
// content begins, as unclosed furniture does at the end of a file. Furniture that would take
// nearly all of a page's words with it, closed or not, is the page: the page is read with it.
// Ordinary contents lists and footers are still left out.
TEST(ExtractHtml, ContentsThatNeverCloseKeepThePage) {
  const std::string sentence = "The pump is primed with water before the first start of the season. ";
  std::string paragraphs, lines, words;
  for (int i = 0; i < 2'000; ++i) {
    paragraphs += "<p>" + sentence + "</p>";
    lines += "<div>step " + std::to_string(i) + " done</div>";
  }
  for (int i = 0; i < 500; ++i) words += sentence;
  const auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string what, html;
    std::string_view needle;
    std::size_t kept;
  };
  const Case cases[] = {
      {"paragraphs in an unclosed contents block", "<h1>Guide</h1><div class=\"toc\">" + paragraphs + "</body></html>",
       "primed", 2'000},
      {"prose as bare text in one", "<h1>Guide</h1><div class='toc'>" + words + "</body>", "primed", 500},
      {"short lines in one", "<h1>Guide</h1><div class='toc'>" + lines + "</body>", "done", 2'000},
      {"short lines in a contents block that closes", "<p>Intro.</p><div class='toc'>" + lines + "</div>", "done", 2'000},
      {"the text after the body", "<p>Intro.</p><div class='toc'>" + lines + "</body><p>After.</p>", "done", 2'000},
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c.html);
    EXPECT_EQ(count(text, c.needle), c.kept) << c.what << ": " << text.substr(0, 80);
    EXPECT_TRUE(text.starts_with(c.what.starts_with("short lines in a") || c.what.starts_with("the text") ? "Intro." : "# Guide"))
        << c.what << ": " << text.substr(0, 80);
  }
  EXPECT_TRUE(text_of("<p>Intro.</p><div class='toc'>" + lines + "</body><p>After.</p>").ends_with("After.\n"));

  // Furniture of a few words beside the page's prose, closed or not, is still left out.
  std::string menu, body;
  for (int i = 0; i < 200; ++i) menu += "<li><a href='#s" + std::to_string(i) + "'>Section " + std::to_string(i) + "</a></li>";
  for (int i = 0; i < 20; ++i) body += "<p>" + sentence + "</p>";
  const std::string footer = "<footer>Copyright 2024 Example Project, all rights reserved; made with a generator.</footer>";
  EXPECT_EQ(count(text_of("<div class='toc'><ul>" + menu + "</ul></div>" + body + footer), "Section"), 0u);
  EXPECT_EQ(count(text_of("<h1>Guide</h1><div class='toc'><ul>" + menu + "</ul>" + body + "</body>"), "Section"), 0u);
  EXPECT_EQ(count(text_of("<h1>Guide</h1><div class='toc'><ul>" + menu + "</ul>" + body + "</body>"), "primed"), 20u);
  EXPECT_EQ(count(text_of(body + footer), "Copyright"), 0u);
  // A small page keeps to its body too.
  EXPECT_EQ(text_of("<p>Body.</p><footer>(c) 2024 Example, all rights reserved, terms of use, contact us</footer>"),
            "Body.\n");
}

// A sidebar that holds most of a page's words, the page around it a short note, is the page:
// it is read with them. One beside a body of a fifth of its words is still furniture.
TEST(ExtractHtml, ASidebarHoldingMostOfThePageIsRead) {
  const std::string sentence = "The pump is primed with water before the first start of the season. ";
  std::string sidebar;
  for (int i = 0; i < 40; ++i) sidebar += "<p>" + sentence + "</p>";  // 520 words
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("primed"); at != std::string::npos; at = text.find("primed", at + 1)) ++n;
    return n;
  };
  // About 40 words of the sidebar for each of the body's.
  const std::string note = "<h1>Pump</h1><p>See the notes beside.</p>";
  const std::string beside_note = text_of(note + "<aside>" + sidebar + "</aside>");
  EXPECT_EQ(count(beside_note), 40u) << beside_note.substr(0, 80);
  EXPECT_TRUE(beside_note.starts_with("# Pump\nSee the notes beside.\n")) << beside_note.substr(0, 80);
  // About 5 to 1: the body is the page and the sidebar goes.
  std::string body = "<h1>Pump</h1>";
  for (int i = 0; i < 8; ++i) body += "<p>Each valve is closed by hand and checked twice before the pump runs again.</p>";
  const std::string beside_body = text_of(body + "<aside>" + sidebar + "</aside>");
  EXPECT_EQ(count(beside_body), 0u) << beside_body.substr(0, 80);
  EXPECT_TRUE(beside_body.find("checked twice") != std::string::npos);
}

// Text struck out by its author ("del", "s", "strike", nested or around blocks) is left out; the
// words around it keep one blank between them.
TEST(ExtractHtml, StruckOutTextIsLeftOut) {
  auto doc = html::extract_html(
      "<p>Old: <del>MP3 was not <b>supported</b>.</del> <s>x</s><STRIKE>y</STRIKE>MP3 is supported.</p>"
      "<del><p>A whole <del>struck</del> block.</p></del><p>After it.</p>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "Old: MP3 is supported.\nAfter it.\n");
}
