// The XML reader and the OOXML paragraph reader.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "ooxml.hpp"

using namespace velmorrith::doc_extract;

namespace {
using P = OoxmlParagraph;
// Builds an expected paragraph. Leaving the style out gives nullopt, so a paragraph that was read
// with a style does not compare equal to it.
P para(std::string text, std::optional<std::string> style = std::nullopt) { return P{std::move(text), std::move(style)}; }
// A table marker arrives in the list as a paragraph of its own: one control character as text and
// no style.
P mark(char c) { return P{std::string(1, c), std::nullopt}; }

// A failed read is reported here and then becomes an empty list, so the caller's comparison can go
// on without touching a missing result.
std::vector<P> paragraphs(const std::string& xml) {
  auto r = read_ooxml_paragraphs(xml);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r.value_or(std::vector<P>{});
}
std::string w(const std::string& body) {
  return R"(<w:document xmlns:w="urn:w"><w:body>)" + body + "</w:body></w:document>";
}
}  // namespace

TEST(XmlReader, EventsAndMalformations) {
  // The quoted '>' in the attribute must not end the start tag, and the declaration inside the
  // brackets must not end the document type early.
  xml::Reader reader(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "boom">]><a k='v>'>t&amp;<b/><!--c--><![CDATA[d]]></a>)");
  std::vector<xml::EventKind> kinds;
  xml::Event ev;
  std::string error;
  while (reader.next(ev, error) && ev.kind != xml::EventKind::Eof) kinds.push_back(ev.kind);
  using K = xml::EventKind;
  // The text "t" and the reference after it are separate events, so a consumer has to join the
  // pieces itself. Eof stops the loop before it is stored.
  EXPECT_EQ(kinds, (std::vector<K>{K::Decl, K::DocType, K::Start, K::Text, K::EntityRef, K::Empty, K::Comment, K::CData,
                                   K::End}));
  for (const char* bad : {"<a></b>", "</a>", "<a>x &amp y</a>", "<a", "<!-- x", "<a><![CDATA[x</a>", "<!ELEMENT x>"}) {
    xml::Reader r(bad);
    bool failed = false;
    while (true) {
      // The failure may come after some good events, as with "<a></b>", where the start tag is
      // well formed. Reaching Eof instead means the input was accepted, and the check below fails.
      if (!r.next(ev, error)) {
        failed = true;
        break;
      }
      if (ev.kind == xml::EventKind::Eof) break;
    }
    EXPECT_TRUE(failed) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(XmlReader, AttributesAndReferences) {
  xml::Reader reader(R"(<w:x a="1" w:val="A&amp;B &#65;&#x42;" broken val2='x&unknown;y' w:val="second"/>)");
  xml::Event ev;
  std::string error;
  ASSERT_TRUE(reader.next(ev, error));
  EXPECT_EQ(attribute_value(ev, "val"), "A&B AB");  // the first attribute of that local name wins
  EXPECT_EQ(attribute_value(ev, "val2"), "x&unknown;y");  // unescaping failed: the raw value
  // An attribute written without a value reads the same as one that is absent.
  EXPECT_EQ(attribute_value(ev, "broken"), std::nullopt);
  EXPECT_EQ(attribute_value(ev, "missing"), std::nullopt);
  EXPECT_EQ(resolve_entity_reference("amp"), "&");
  EXPECT_EQ(resolve_entity_reference("quot"), "\"");
  EXPECT_EQ(resolve_entity_reference("#65"), "A");
  EXPECT_EQ(resolve_entity_reference("#x41"), "A");
  EXPECT_EQ(resolve_entity_reference("#x1F600"), "\xF0\x9F\x98\x80");
  // Names are case-sensitive and limited to XML's own, so "nbsp" and "AMP" give nothing. Numbers
  // give nothing when they are signed, control characters, surrogates (D800) or past the last code
  // point, 10FFFF.
  for (const char* dropped : {"nbsp", "AMP", "#", "#x", "#xD800", "#x110000", "#0", "#1", "#-1", "#+65", "lol9"}) {
    EXPECT_EQ(resolve_entity_reference(dropped), std::nullopt) << dropped;
  }
}

TEST(OoxmlParagraphs, RunsReferencesTabsAndBreaks) {
  EXPECT_EQ(paragraphs(w("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>")), (std::vector<P>{para("Hello")}));
  // The unknown "nbsp" leaves nothing behind, not even a blank, so "x&nbsp;y" reads as "xy".
  EXPECT_EQ(paragraphs(w("<w:p><w:r><w:t>a&amp;b &#65;&#x41; x&nbsp;y</w:t></w:r></w:p>")),
            (std::vector<P>{para("a&b AA xy")}));
  // Inside a paragraph a tab becomes \t and a break becomes \n; the ones outside any paragraph add
  // nothing.
  EXPECT_EQ(paragraphs(w("<w:tab/><w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p><w:br/>")),
            (std::vector<P>{para("a\tb\nc")}));
  // Deleted text and field codes live in other elements and are not read.
  EXPECT_EQ(paragraphs(w("<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText>"
                         "<w:t>kept</w:t></w:r></w:p>")),
            (std::vector<P>{para("kept")}));
  // A self-closed paragraph still counts and yields an empty text, without the style of the one
  // before it.
  EXPECT_EQ(paragraphs(w("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>H</w:t></w:r></w:p><w:p/>")),
            (std::vector<P>{para("H", "Heading1"), para("")}));
  // A paragraph still open at the end is dropped; a mismatched end tag fails.
  EXPECT_EQ(paragraphs("<w:p><w:r><w:t>done</w:t></w:r></w:p><w:p><w:r><w:t>open"), (std::vector<P>{para("done")}));
  auto bad = read_ooxml_paragraphs(w("<w:p><w:r><w:t>x</w:r></w:t></w:p>"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ExtractErrorKind::Parse);
  // Marker characters written as references are not markers.
  EXPECT_EQ(paragraphs(w("<w:p><w:r><w:t>a&#x4;b</w:t></w:r></w:p>")), (std::vector<P>{para("ab")}));
}

TEST(OoxmlParagraphs, TablesWriteMarkers) {
  const std::string cell_a = "<w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc>";
  const std::string cell_b = "<w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc>";
  // Makes two rows of one cell each; the second argument reaches only the first row, where a
  // header is marked.
  auto table = [&](const std::string& props, const std::string& first_row_props) {
    return w("<w:tbl>" + props + "<w:tr>" + first_row_props + cell_a + "</w:tr><w:tr>" + cell_b + "</w:tr></w:tbl>");
  };
  // Each row opens with \x04 and ends with \x02, and \x01 follows each cell's paragraphs.
  const std::vector<P> plain = {mark('\x04'), para("A"), mark('\x01'), mark('\x02'),
                                mark('\x04'), para("B"), mark('\x01'), mark('\x02')};
  std::vector<P> headed = plain;
  // The header marker \x03 comes right after the first row's \x04, hence position 1.
  headed.insert(headed.begin() + 1, mark('\x03'));
  EXPECT_EQ(paragraphs(table("", "")), plain);
  EXPECT_EQ(paragraphs(table("<w:tblPr><w:tblLook w:firstRow=\"1\"/></w:tblPr>", "")), headed);
  // The value is a hexadecimal bit mask whose 0020 bit means a first-row header: 04A0 is 0400 +
  // 0080 + 0020 and has it, 0400 alone does not.
  EXPECT_EQ(paragraphs(table("<w:tblPr><w:tblLook w:val=\"04A0\"/></w:tblPr>", "")), headed);
  EXPECT_EQ(paragraphs(table("<w:tblPr><w:tblLook w:val=\"0400\"/></w:tblPr>", "")), plain);
  // An explicit firstRow="0" wins over the bit set in the mask.
  EXPECT_EQ(paragraphs(table("<w:tblPr><w:tblLook w:firstRow=\"0\" w:val=\"04A0\"/></w:tblPr>", "")), plain);
  // The row's own property is enough without any table look; with no value it counts as on.
  EXPECT_EQ(paragraphs(table("", "<w:trPr><w:tblHeader/></w:trPr>")), headed);
  EXPECT_EQ(paragraphs(table("", "<w:trPr><w:tblHeader w:val=\"false\"/></w:trPr>")), plain);
  EXPECT_EQ(paragraphs(table("", "<w:trPr><w:tblHeader w:val=\"on\"/></w:trPr>")), headed);
  // A nested table writes no markers; its cell texts belong to the outer cell.
  EXPECT_EQ(paragraphs(w("<w:tbl><w:tr><w:tc><w:tbl><w:tr>" + cell_a + cell_b + "</w:tr></w:tbl></w:tc></w:tr></w:tbl>")),
            (std::vector<P>{mark('\x04'), para("A"), para("B"), mark('\x01'), mark('\x02')}));
}

TEST(OoxmlParagraphs, SlideTitlePlaceholders) {
  const std::string slide =
      R"(<p:sld xmlns:p="urn:p" xmlns:a="urn:a"><p:cSld><p:spTree>)"
      R"(<p:sp><p:nvSpPr><p:nvPr><p:ph type="ctrTitle"/></p:nvPr></p:nvSpPr><p:txBody>)"
      R"(<a:p><a:r><a:t>Big</a:t></a:r></a:p><a:p><a:pPr><a:pStyle val="Sub"/></a:pPr><a:r><a:t>s</a:t></a:r></a:p>)"
      R"(<a:p><a:pPr><a:pStyle/></a:pPr><a:r><a:t>n</a:t></a:r></a:p><a:p/></p:txBody></p:sp>)"
      R"(<p:sp><p:txBody><a:p><a:r><a:t>Body</a:t></a:r></a:p></p:txBody></p:sp>)"
      R"(</p:spTree></p:cSld></p:sld>)";
  // Paragraphs in the title shape default to "Title", even the empty one. A paragraph's own style
  // replaces that, and a style element without a value clears it, as for "n". The default ends
  // with its shape, so "Body" has none.
  EXPECT_EQ(paragraphs(slide), (std::vector<P>{para("Big", "Title"), para("s", "Sub"), para("n"), para("", "Title"),
                                               para("Body")}));
}

TEST(OoxmlParagraphs, DocumentTypesAreNeverProcessed) {
  // Billion laughs and an external entity: the declarations are skipped, the references dropped.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Each level names the one below ten times, so expanding lol9 would give 10^9 copies of "lol".
  // Level 1 refers to the unnumbered base entity.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>";
  laughs += w("<w:p><w:r><w:t>a&lol9;b&xxe;c</w:t></w:r></w:p>");
  EXPECT_EQ(paragraphs(laughs), (std::vector<P>{para("abc")}));
}
