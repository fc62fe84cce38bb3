// PDF text through the guard and poppler, on hand-written documents.
#include "velmorrith/doc-extract/pdf_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"

namespace pt = velmorrith::pdf;
using velmorrith::doc_extract::DocumentSection;
using velmorrith::doc_extract::ExtractError;
using velmorrith::doc_extract::ExtractErrorKind;
using pdf_fixture::Page;
using pdf_fixture::pages_of;
using pdf_fixture::text_pdf;

namespace {
std::vector<DocumentSection> pages(std::vector<std::uint64_t> starts) {
  std::vector<DocumentSection> out;
  for (std::size_t i = 0; i < starts.size(); ++i) out.push_back({"page " + std::to_string(i + 1), starts[i]});
  return out;
}
const std::string kGreyImage(256, '\x80');
}  // namespace

TEST(PdfText, PagesAndSections) {
  auto r = pt::extract_pdf(text_pdf(pages_of({"A", "B\n", "C"})));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "A\nB\nC\n");
  EXPECT_EQ(r->sections, pages({0, 2, 4}));

  r = pt::extract_pdf(text_pdf(pages_of({"", "X"})));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "\nX\n");
  EXPECT_EQ(r->sections, pages({0, 1}));

  // A blank page after text has an empty slice; non-ASCII text arrives as UTF-8.
  r = pt::extract_pdf(text_pdf(pages_of({"Hello world", "", "caf\xe9"})));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hello world\ncaf\xc3\xa9\n");
  EXPECT_EQ(r->sections, pages({0, 12, 12}));
  const auto blocks = r->section_blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], "");
}

TEST(PdfText, ScansHaveNoTextLayer) {
  const std::vector<Page> scans = {{"", kGreyImage, "", ""}, {"", kGreyImage, "", ""}};
  EXPECT_EQ(pt::extract_pdf(text_pdf(scans)).error(), ExtractError::no_text_layer());
  EXPECT_EQ(pt::extract_pdf(text_pdf(pages_of({"", " "}))).error(), ExtractError::no_text_layer());
  // A scan with a text page after it is read.
  auto mixed = pt::extract_pdf(text_pdf({{"", kGreyImage, "", ""}, {"words", "", "", ""}}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->text, "\nwords\n");
}

TEST(PdfText, Encryption) {
  const std::string plain = text_pdf(pages_of({"secret text"}));
  auto owner_only = pt::extract_pdf(pdf_fixture::encrypt(plain, "", "owner-pass"));
  ASSERT_TRUE(owner_only) << owner_only.error().text();
  EXPECT_EQ(owner_only->text, "secret text\n");
  EXPECT_EQ(pt::extract_pdf(pdf_fixture::encrypt(plain, "user-pass", "owner-pass")).error(),
            ExtractError::password_protected());
}

TEST(PdfText, APageThatFailsKeepsThePagesReadAndSaysSo) {
  const std::string pdf = pdf_fixture::pdf_with_unreadable_last_page();
  auto r = pt::read_pdf_text(pdf);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->document.text, "one\ntwo\nfour\nfive\n");
  EXPECT_EQ(r->document.sections, pages({0, 4, 8, 13}));
  ASSERT_TRUE(r->unread);
  EXPECT_EQ(*r->unread, (pt::UnreadPages{5, 1}));
  EXPECT_EQ(r->unread->text(), "page 5 of 5 could not be read");
  EXPECT_EQ((pt::UnreadPages{3, 3}).text(), "pages 3 to 5 of 5 could not be read");
  EXPECT_FALSE(pt::read_pdf_text(text_pdf(pages_of({"fine"})))->unread);
  // The reader of the extension table keeps the pages and carries the note.
  auto doc = pt::extract_pdf(pdf);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, r->document.text);
  EXPECT_EQ(doc->incomplete, "page 5 of 5 could not be read");
  EXPECT_EQ(pt::extract_pdf(text_pdf(pages_of({"fine"})))->incomplete, std::nullopt);
}

TEST(PdfText, NotAPdf) {
  auto r = pt::extract_pdf("plain words, no PDF here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractErrorKind::Parse);
  EXPECT_FALSE(r.error().message.empty());
}


// A listing's "# " line (a shell comment, a root prompt) set in a monospaced face is fenced as
// code, so the chunker takes it for no heading; the same words in the body face are left as
// they are, and a page without such a line is untouched.
TEST(PdfText, HeadingShapedLinesOfAListingAreFenced) {
  Page page{"Installing\nRun these as root.", "", "", "", "# apt-get install foo\nfoo --version"};
  auto r = pt::extract_pdf(text_pdf({page}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->text.find("```\n# apt-get install foo\n```\n"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.find("```\nInstalling"), std::string::npos) << r->text;

  auto body = pt::extract_pdf(text_pdf(pages_of({"# not a listing\nplain words"})));
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->text, "# not a listing\nplain words\n");
}

// Objects packed in an object stream are what PDF 1.5 writers make; a page content whose Filter
// is a name stored there is read like any other.
TEST(PdfText, AFilterNamedFromAnObjectStreamIsRead) {
  auto r = pt::extract_pdf(pdf_fixture::packed_filter_pdf(pdf_fixture::zlib_compress("BT /F1 12 Tf 72 720 Td (packed away) Tj ET")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "packed away\n");
}
