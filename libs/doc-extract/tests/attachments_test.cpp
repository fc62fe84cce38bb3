// Attachment extraction end to end: the sniffing rules here, the PDF and DOCX parse in the
// real extraction helper.
#include "velmorrith/doc-extract/attachments.hpp"

#include <gtest/gtest.h>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

namespace at = velmorrith::attachments;
using at::AttachmentError;
using at::AttachmentText;
using namespace std::string_literals;

namespace {
class Attachments : public ::testing::Test {};

// An attachment read as the program reads it, in the test build of the helper.
std::expected<AttachmentText, AttachmentError> read_attachment(std::string bytes, std::string_view name) {
  // Made once, on first use, and shared by all the tests. The helper's path is fixed when the
  // tests are compiled.
  static const velmorrith::doc_extract::RunnerConfig helper = [] {
    velmorrith::doc_extract::RunnerConfig config;
    config.helper_path = VELMORRITH_EXTRACT_HELPER;
    return config;
  }();
  return at::extract_attachment(std::move(bytes), name, &helper);
}

std::string numbered_pages_pdf(int n, int text_from = 1) {
  std::vector<std::string> texts;
  // Pages before `text_from` get an empty string and so draw no text, yet they still count as
  // pages: (11, 11) gives ten blank pages and one with text.
  for (int i = 1; i <= n; ++i) texts.push_back(i >= text_from ? "page text " + std::to_string(i) : "");
  return pdf_fixture::text_pdf(pdf_fixture::pages_of(texts));
}
}  // namespace

TEST_F(Attachments, SniffingAndPlainText) {
  struct Case {
    std::string bytes;
    std::string name;
    std::expected<AttachmentText, AttachmentError> want;
  };
  // Content is judged before the name: the old Word signature gives its own error even under .docx
  // or .xls, and a ZIP without a Word document is unsupported. "%PDF" without the dash is still
  // plain text. For text the ending decides, in any letter case, and "md" without a dot is not an
  // ending. A zero byte or invalid UTF-8 is unsupported. Blank text counts as empty, while spaces
  // around real text are kept.
  const std::vector<Case> cases = {
      {"", "a.txt", std::unexpected(AttachmentError::Empty)},
      {"%PDF", "a.txt", AttachmentText{"%PDF", {}, {}}},
      {"\xD0\xCF\x11\xE0 rest of an old .doc"s, "cv.docx", std::unexpected(AttachmentError::OldWordFormat)},
      {"\xD0\xCF\x11\xE0"s, "sheet.xls", std::unexpected(AttachmentError::OldWordFormat)},
      {"PK\x03\x04word/document"s, "a.docx", std::unexpected(AttachmentError::UnsupportedType)},  // 16 bytes
      {velmorrith::doc_extract::fixture::make_zip({{"xl/workbook.xml", "<workbook/>"}}), "a.xlsx",
       std::unexpected(AttachmentError::UnsupportedType)},
      {"hello", "README.TXT", AttachmentText{"hello", {}, {}}},
      {"# notes\n", "Notes.MD", AttachmentText{"# notes\n", {}, {}}},
      {"  x  ", "x.Markdown", AttachmentText{"  x  ", {}, {}}},
      {"hello", "notes.text", std::unexpected(AttachmentError::UnsupportedType)},
      {"a,b", "data.csv", std::unexpected(AttachmentError::UnsupportedType)},
      {"hello", "md", std::unexpected(AttachmentError::UnsupportedType)},
      {"nul\0byte"s, "a.txt", std::unexpected(AttachmentError::UnsupportedType)},
      {"caf\xe9", "a.txt", std::unexpected(AttachmentError::UnsupportedType)},
      {"  \n\t\n", "a.txt", std::unexpected(AttachmentError::Empty)},
      // Read as a granted folder's files are: no terminal codes, no struck-out Markdown.
      {"\x1b[1mbold\x1b[0m configura-\n  tion", "man.txt", AttachmentText{"bold configuration", {}, {}}},
      {"~~old~~ new\n", "faq.md", AttachmentText{"new\n", {}, {}}},
      {"~~only old~~\n", "faq.md", std::unexpected(AttachmentError::Empty)},
  };
  // Compares the whole result, so a wrong error, changed text or unexpected page counts all fail;
  // the name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(read_attachment(c.bytes, c.name), c.want) << c.name;
}

TEST_F(Attachments, SizeLimit) {
  // The limit is inclusive: exactly this many bytes are accepted and returned whole, and one more
  // is refused.
  std::string exact(at::MAX_ATTACHMENT_BYTES, 'a');
  auto r = read_attachment(exact, "big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.size(), at::MAX_ATTACHMENT_BYTES);
  exact.push_back('a');
  EXPECT_EQ(read_attachment(exact, "big.txt").error(), AttachmentError::TooLarge);
  // Over the limit nothing is parsed, not even a PDF header.
  EXPECT_EQ(read_attachment("%PDF-" + exact, "x.pdf").error(), AttachmentError::TooLarge);
}

TEST_F(Attachments, PdfPagesAndNames) {
  // The PDF header outweighs the .txt ending. Of 12 pages only the first 10 are used, but the
  // total still reports 12.
  auto r = read_attachment(numbered_pages_pdf(12), "notes.txt");  // a PDF named .txt
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_EQ(r->pages_total, 12u);
  EXPECT_EQ(r->pages_used, 10u);
  // The newline makes sure that page 10 is there in full; the search for page 11 then shows that
  // reading stopped at the limit.
  EXPECT_NE(r->text.find("page text 10\n"), std::string::npos);
  EXPECT_EQ(r->text.find("page text 11"), std::string::npos);

  r = read_attachment(numbered_pages_pdf(3), "a.pdf");
  ASSERT_TRUE(r);
  // Pages come in order, each ending in one newline, with no other separator between them.
  EXPECT_EQ(r->text, "page text 1\npage text 2\npage text 3\n");
  EXPECT_EQ(r->pages_total, 3u);
  EXPECT_EQ(r->pages_used, 3u);

  // Text only from page 11 on: the first 10 pages are scans.
  EXPECT_EQ(read_attachment(numbered_pages_pdf(11, 11), "a.pdf").error(), AttachmentError::ScannedPdf);
  const std::string plain = pdf_fixture::text_pdf(pdf_fixture::pages_of({"locked"}));
  // Opening this file takes a password, and the result is the same error as for a damaged file.
  EXPECT_EQ(read_attachment(pdf_fixture::encrypt(plain, "user", "owner"), "a.pdf").error(),
            AttachmentError::Unreadable);
  // The header is enough to choose the PDF path, so the failure comes from parsing and is not
  // reported as an unsupported type.
  EXPECT_EQ(read_attachment("%PDF-1.7 but nothing else", "a.pdf").error(), AttachmentError::Unreadable);
}

TEST_F(Attachments, Docx) {
  namespace fx = velmorrith::doc_extract::fixture;
  // Named .pdf on purpose: the ZIP content decides that it is read as Word.
  auto r = read_attachment(fx::docx("<w:p><w:r><w:t>Hello from Word</w:t></w:r></w:p>"), "cv.pdf");
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_NE(r->text.find("Hello from Word"), std::string::npos);
  // Page counts belong to PDFs, so a Word file leaves the total unset.
  EXPECT_FALSE(r->pages_total);
  // The document parses, but its only run is spaces, so it is reported as empty just like blank
  // plain text.
  EXPECT_EQ(read_attachment(fx::docx("<w:p><w:r><w:t>   </w:t></w:r></w:p>"), "a.docx").error(),
            AttachmentError::Empty);
}

TEST(AttachmentErrorKeys, Texts) {
  // The keys are fixed strings, so renaming one has to be matched wherever it is looked up.
  EXPECT_EQ(at::attachment_error_key(AttachmentError::UnsupportedType), "session_files.unsupported_type");
  EXPECT_EQ(at::attachment_error_key(AttachmentError::Empty), "session_files.empty");
  EXPECT_EQ(at::attachment_error_key(AttachmentError::ReadTimeout), "session_files.read_timeout");
}
