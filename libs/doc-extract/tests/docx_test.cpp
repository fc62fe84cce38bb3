// Opening Office packages and DOCX text.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "package.hpp"
#include "readers.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

using namespace velmorrith::doc_extract;
using fixture::docx;
using fixture::make_zip;

namespace {
std::string run(const std::string& body) { return "<w:r><w:t xml:space=\"preserve\">" + body + "</w:t></w:r>"; }
std::string p(const std::string& text, const std::string& style = "") {
  std::string props = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + props + run(text) + "</w:p>";
}
std::string tc(const std::string& text) { return "<w:tc>" + p(text) + "</w:tc>"; }
// A DOCX whose body is `body` reads, as the text `want`; `styles`, when given, is its styles part.
void expect_docx_text(const std::string& body, const std::string& want, const std::string& styles = "") {
  std::vector<fixture::ZipEntry> entries{{"word/document.xml", fixture::word_document(body)}};
  if (!styles.empty()) entries.push_back({"word/styles.xml", styles});
  auto doc = extract_docx(make_zip(entries));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, want);
}
// A list item as pandoc writes one: a compact paragraph numbered by the list `num` at `level`.
std::string item(const std::string& text, int level = 0, int num = 1001) {
  return "<w:p><w:pPr><w:pStyle w:val=\"Compact\" /><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
         "\" /><w:numId w:val=\"" + std::to_string(num) + "\" /></w:numPr></w:pPr>" + run(text) + "</w:p>";
}
// A styles part of the given style elements.
std::string styles_part(const std::string& styles) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)" +
         styles + "</w:styles>";
}
std::string character_style(const std::string& id, const std::string& inside) {
  return "<w:style w:type=\"character\" w:styleId=\"" + id + "\"><w:name w:val=\"" + id + "\"/>" + inside + "</w:style>";
}
std::string styled_run(const std::string& style, const std::string& text, const std::string& own = "") {
  return "<w:r><w:rPr><w:rStyle w:val=\"" + style + "\"/>" + own + "</w:rPr><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
}  // namespace

TEST(Package, Ole2FilesAreProtectedOrLegacy) {
  std::string legacy = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  legacy += std::string(500, '\0') + std::string("W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0", 24);
  const auto error_of = [](std::string_view bytes) {
    auto r = Package::open(bytes);
    return r ? ExtractError::parse("<opened>") : r.error();
  };
  EXPECT_EQ(error_of(legacy), ExtractError::legacy_office());
  std::string encrypted = legacy + std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
  EXPECT_EQ(error_of(encrypted), ExtractError::password_protected());
  EXPECT_EQ(error_of(encrypted).text(), "the file is password-protected");
  // Seven bytes of the signature are not a compound file.
  EXPECT_EQ(error_of(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7)).kind, ExtractErrorKind::Parse);
  const ExtractError not_zip = error_of("this is not a zip archive at all");
  EXPECT_TRUE(not_zip.message.starts_with("invalid Zip archive: ")) << not_zip.message;
}

TEST(Package, PartsByExactNameUnderOneBudget) {
  const std::string zip = make_zip({{"word/document.xml", "<x/>"}, {"utf16.xml", std::string("\xFF\xFE<\0x\0/\0>\0", 10)},
                                    {"cut.xml", "ab\xE2\x82"}});
  auto pkg = Package::open(zip);
  ASSERT_TRUE(pkg);
  std::uint64_t bytes_read = 0;
  auto part = pkg->read_part("word/document.xml", bytes_read);
  ASSERT_TRUE(part && *part);
  EXPECT_EQ(**part, "<x/>");
  EXPECT_EQ(bytes_read, 4u);
  part = pkg->read_part("Word/Document.xml", bytes_read);
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);
  part = pkg->read_part("/word/document.xml", bytes_read);
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);
  auto required = pkg->read_required_part("xl/workbook.xml", bytes_read);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "missing required part: xl/workbook.xml");
  part = pkg->read_part("utf16.xml", bytes_read);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "invalid utf-8 sequence of 1 bytes from index 0");
  part = pkg->read_part("cut.xml", bytes_read);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "incomplete utf-8 byte sequence from index 2");
}

TEST(Package, BudgetIsExactAtItsBoundary) {
  const std::string fill(1000, 'a');
  const std::string zip = make_zip({{"a.xml", fill}, {"b.xml", fill}});
  auto pkg = Package::open(zip);
  ASSERT_TRUE(pkg);
  std::uint64_t bytes_read = MAX_EXTRACTED_BYTES - 1000;
  auto exact = pkg->read_part("a.xml", bytes_read);  // fills the budget exactly
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(bytes_read, MAX_EXTRACTED_BYTES);
  bytes_read = MAX_EXTRACTED_BYTES - 999;
  auto over = pkg->read_part("b.xml", bytes_read);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
}

TEST(Package, TwoLargePartsOverflowTheBudgetByOneByte) {
  const std::string big(30'000'000, ' ');
  const std::string zip = make_zip({{"one.xml", big}, {"two.xml", big}});
  auto pkg = Package::open(zip);
  ASSERT_TRUE(pkg);
  std::uint64_t bytes_read = 0;
  ASSERT_TRUE(pkg->read_part("one.xml", bytes_read));
  auto second = pkg->read_part("two.xml", bytes_read);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ExtractError::too_large(52'428'801, 52'428'800));
}

TEST(Package, DamagedEntries) {
  std::string zip = make_zip({{"word/document.xml", "<w:p>checksum me</w:p>", /*stored=*/true}});
  const std::size_t at = zip.find("checksum");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'C';
  auto pkg = Package::open(zip);
  ASSERT_TRUE(pkg);
  std::uint64_t bytes_read = 0;
  auto part = pkg->read_part("word/document.xml", bytes_read);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message, "Invalid checksum");
}

TEST(ExtractDocx, WorkedExample) {
  const std::string body = p("Results", "Heading2") + p("Sales grew.") +
                           "<w:tbl><w:tblPr><w:tblLook w:firstRow=\"1\"/></w:tblPr>"
                           "<w:tr>" + tc("Region") + tc("Total") + "</w:tr><w:tr>" + tc("North") + tc("12") +
                           "</w:tr></w:tbl>";
  auto doc = extract_docx(docx(body));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "## Results\nSales grew.\n\nRegion: North\nTotal: 12\n\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: Results", 0}}));
}

TEST(ExtractDocx, HeadingStyles) {
  auto doc = extract_docx(docx(p("T", "Title") + p("h", "heading") + p("seven", "Heading7") + p("zero", "Heading0") +
                               p("char", "Heading1Char") + p("spaced", "Heading 1") + p("   ", "Heading3") +
                               p("plain")));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "# T\n# h\n###### seven\n# zero\nchar\nspaced\n   \nplain\n");
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"heading: T", 0},
                                                         {"heading: h", 4},
                                                         {"heading: seven", 8},
                                                         {"heading: zero", 21},
                                                         {"heading: ", 40}}));
}

TEST(ExtractDocx, Failures) {
  auto empty = extract_docx(docx(p("") + p("  ") + "<w:tbl><w:tr>" + tc("") + "</w:tr></w:tbl>"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ExtractErrorKind::NoTextLayer);
  auto missing = extract_docx(make_zip({{"word/other.xml", "<x/>"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing required part: word/document.xml");
  auto malformed = extract_docx(make_zip({{"word/document.xml", "<w:p><w:t>x</w:p>"}}));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ExtractErrorKind::Parse);
  auto ole = extract_docx(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'));
  ASSERT_FALSE(ole);
  EXPECT_EQ(ole.error().kind, ExtractErrorKind::PasswordProtected);
}

TEST(ExtractDocx, ZipBombEndsAtTheBudget) {
  // 60 MB of paragraphs that compress to well under a megabyte.
  std::string xml = fixture::word_document("");
  std::string filler;
  filler.reserve(60'000'000);
  while (filler.size() < 60'000'000) filler += "<w:p/>";
  xml.insert(xml.find("</w:body>"), filler);
  const std::string zip = make_zip({{"word/document.xml", xml}});
  ASSERT_LT(zip.size(), 2'000'000u);
  auto doc = extract_docx(zip);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), ExtractError::too_large(MAX_EXTRACTED_BYTES + 1, MAX_EXTRACTED_BYTES));
}

TEST(ExtractDocx, TextAfterATextBoxStaysWithItsParagraph) {
  // A text box in the middle of a paragraph, as letter templates place the sender block: the
  // box's own paragraph closing must not end the paragraph around it.
  const std::string box =
      "<w:r><w:pict><v:shape><v:textbox><w:txbxContent>"
      "<w:p><w:r><w:t>Boxed note</w:t></w:r></w:p>"
      "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
  const std::string body = "<w:p><w:r><w:t>Jane Doe</w:t></w:r>" + box +
                           "<w:r><w:br/><w:t>Example Ltd</w:t></w:r><w:r><w:br/><w:t>1 High Street</w:t></w:r></w:p>" +
                           p("Dear reader");
  ASSERT_NO_FATAL_FAILURE(expect_docx_text(body, "Boxed note\nJane Doe\nExample Ltd\n1 High Street\nDear reader\n"));

  // Two levels of boxes, the inner one styled; the outer paragraph keeps its own style.
  const std::string nested = "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Top</w:t></w:r>"
                             "<w:txbxContent><w:p><w:r><w:t>a</w:t></w:r><w:txbxContent>"
                             "<w:p><w:pPr><w:pStyle w:val=\"Heading3\"/></w:pPr><w:r><w:t>b</w:t></w:r></w:p>"
                             "</w:txbxContent><w:r><w:t>c</w:t></w:r></w:p></w:txbxContent>"
                             "<w:r><w:t> end</w:t></w:r></w:p>";
  expect_docx_text(nested, "### b\nac\n# Top end\n");
}

// Runs struck out by their own properties are left out; a strike of the paragraph mark, one
// switched off, or one a tracked change remembers, strikes nothing.
TEST(ExtractDocx, StruckOutRunsAreLeftOut) {
  const std::string body =
      "<w:p><w:r><w:rPr><w:strike/></w:rPr><w:t>Old sentence. </w:t></w:r><w:r><w:t>New sentence.</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:b/><w:dstrike w:val=\"true\"/></w:rPr><w:t>Gone.</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:strike w:val=\"0\"/></w:rPr><w:t>Kept.</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:rPr><w:strike/></w:rPr></w:pPr><w:r><w:t>Mark only.</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:rPrChange><w:rPr><w:strike/></w:rPr></w:rPrChange></w:rPr><w:t>Was struck.</w:t></w:r></w:p>";
  expect_docx_text(body, "New sentence.\n\nKept.\nMark only.\nWas struck.\n");
}

// List items are handed on as the bullet list they are: one "- " line each, indented by level,
// the list set apart from the paragraphs around it, so that a card can be one item. Numbering
// comes from the paragraph's own properties or from its style (numId 0 takes it away); a
// numbered heading stays a heading, and a table cell's paragraphs stay cell text.
TEST(ExtractDocx, ListItemsAreHandedOnAsAList) {
  std::string ten;
  std::string want_ten;
  for (int i = 1; i <= 10; ++i) {
    ten += item("Item number " + std::to_string(i));
    want_ten += "- Item number " + std::to_string(i) + "\n";
  }
  expect_docx_text(p("Things to pack:") + ten + p("That is all."), "Things to pack:\n\n" + want_ten + "\nThat is all.\n");
  expect_docx_text(ten, want_ten);
  expect_docx_text(item("Top") + item("Inner", 1) + item("Deepest", 20) + item("") + item("Back") + p("Done."),
                   "- Top\n  - Inner\n                - Deepest\n- Back\n\nDone.\n");
  // numId 0, a tracked change's former numbering, a heading, a cell.
  expect_docx_text(item("Not numbered", 0, 0) +
                       "<w:p><w:pPr><w:pPrChange><w:pPr><w:numPr><w:numId w:val=\"3\"/></w:numPr></w:pPr></w:pPrChange>"
                       "</w:pPr>" + run("Was numbered") + "</w:p>" +
                       "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:numPr><w:numId w:val=\"4\"/></w:numPr></w:pPr>" +
                       run("Numbered heading") + "</w:p>" + "<w:tbl><w:tr><w:tc>" + item("In a cell") + "</w:tc></w:tr></w:tbl>",
                   "Not numbered\nWas numbered\n# Numbered heading\n\nIn a cell\n\n");

  // By style: a list style, one based on it, one that takes the numbering away.
  const std::string styles = styles_part(
      "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"5\"/>"
      "</w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"MyList\"><w:basedOn w:val=\"ListBullet\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Unlisted\"><w:basedOn w:val=\"ListBullet\"/>"
      "<w:pPr><w:numPr><w:numId w:val=\"0\"/></w:numPr></w:pPr></w:style>");
  expect_docx_text(p("a", "ListBullet") + p("b", "MyList") + p("c", "Unlisted") +
                       "<w:p><w:pPr><w:pStyle w:val=\"MyList\"/><w:numPr><w:ilvl w:val=\"0\"/></w:numPr></w:pPr>" + run("d") +
                       "</w:p>",
                   "  - a\n  - b\n\nc\n\n- d\n", styles);
}

// Runs of a character style that strikes its text out are left out like runs struck by their own
// properties, through the style's basedOn chain (bounded, cycles included); the run's own
// property still decides over its style's. A styles part that does not read changes nothing.
TEST(ExtractDocx, StruckOutCharacterStylesAreLeftOut) {
  std::string chain;  // Link0 based on Link1 ... Link39, which strikes: too far to follow
  for (int i = 0; i < 40; ++i) {
    chain += character_style("Link" + std::to_string(i),
                             i + 1 < 40 ? "<w:basedOn w:val=\"Link" + std::to_string(i + 1) + "\"/>" : "<w:rPr><w:strike/></w:rPr>");
  }
  const std::string styles = styles_part(
      character_style("Withdrawn", "<w:rPr><w:strike/></w:rPr>") +
      character_style("WithdrawnToo", "<w:basedOn w:val=\"Withdrawn\"/><w:rPr><w:b/></w:rPr>") +
      character_style("Twice", "<w:rPr><w:dstrike w:val=\"1\"/></w:rPr>") +
      character_style("Restored", "<w:basedOn w:val=\"Withdrawn\"/><w:rPr><w:strike w:val=\"0\"/></w:rPr>") +
      character_style("LoopA", "<w:basedOn w:val=\"LoopB\"/>") + character_style("LoopB", "<w:basedOn w:val=\"LoopA\"/>") +
      "<w:style w:type=\"paragraph\" w:styleId=\"Para\"><w:rPr><w:strike/></w:rPr></w:style>" + chain);
  const std::string body = "<w:p>" + styled_run("Withdrawn", "Old. ") + styled_run("WithdrawnToo", "Older. ") +
                           styled_run("Twice", "Oldest. ") + run("New.") + "</w:p>" + "<w:p>" +
                           styled_run("Restored", "Restored. ") + styled_run("LoopA", "Loop. ") + styled_run("Para", "Para. ") +
                           styled_run("Link0", "Far. ") + styled_run("Withdrawn", "Own.", "<w:strike w:val=\"false\"/>") +
                           "</w:p>";
  expect_docx_text(body, "New.\nRestored. Loop. Para. Far. Own.\n", styles);
  expect_docx_text(body, "Old. Older. Oldest. New.\nRestored. Loop. Para. Far. Own.\n", "<w:styles><w:style>");
}
