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
// A DOCX whose body is `body` reads, as the text `want`.
void expect_docx_text(const std::string& body, const std::string& want) {
  auto doc = extract_docx(docx(body));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, want);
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
