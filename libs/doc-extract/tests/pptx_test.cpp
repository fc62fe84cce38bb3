// PPTX text.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "readers.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

using namespace velmorrith::doc_extract;
using fixture::make_zip;
using fixture::ZipEntry;

namespace {
// With no placeholder type the shape carries no p:nvSpPr at all, like a plain text box. The tests
// pass title or ctrTitle where they expect a "# " heading and body for speaker notes.
std::string shape(const std::string& paragraphs, const std::string& placeholder = "") {
  const std::string ph = placeholder.empty() ? "" : "<p:nvSpPr><p:nvPr><p:ph type=\"" + placeholder + "\"/></p:nvPr></p:nvSpPr>";
  return "<p:sp>" + ph + "<p:txBody>" + paragraphs + "</p:txBody></p:sp>";
}
// The text goes into the XML as it is, so callers must not pass a bare & or <.
std::string ap(const std::string& text) { return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>"; }
// The prefixes are bound to short URIs instead of the real Office ones, so these tests hold only
// for a reader that does not insist on the latter.
std::string slide(const std::string& shapes) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}
// Notes reuse the slide markup, root element included; what makes the part a notes page in these
// tests is its path in the package.
std::string notes(const std::string& text) { return slide(shape(ap(text), "body")); }
}  // namespace

// The parts are stored out of order, with slide10 first, so neither archive order nor a sort by
// name (which puts 10 before 2) gives the expected text. The layout's text and the notes numbered
// 3, which have no slide, must not appear.
TEST(ExtractPptx, SlidesInNumberOrderWithNotes) {
  const std::string zip = make_zip({
      {"[Content_Types].xml", "<Types/>"},
      {"ppt/slides/slide10.xml", slide(shape(ap("Ten"), "title") + shape(ap("tenth body")))},
      {"ppt/slides/slide2.xml", slide(shape(ap("  "), "ctrTitle"))},
      {"ppt/slides/slide1.xml", slide(shape(ap("Welcome"), "ctrTitle") + shape(ap("first") + ap("")))},
      {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
      {"ppt/slideLayouts/slideLayout1.xml", slide(shape(ap("layout text")))},
      {"ppt/notesSlides/notesSlide1.xml", notes("speaker note")},
      {"ppt/notesSlides/notesSlide2.xml", notes(" ")},
      {"ppt/notesSlides/notesSlide3.xml", notes("notes of a slide that does not exist")},
  });
  auto doc = extract_pptx(zip);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "# Welcome\n\nfirst\n\nspeaker note\n\n# Ten\n\ntenth body\n\n");
  // Starts are byte offsets into the text: "# Welcome" and "first" with their blank lines take 11
  // + 7 = 18 bytes, and the note 14 more, giving 32. Slide 2 has only a blank title, yet it keeps
  // its section, at the same offset as slide 10. Its blank notes get none.
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"slide 1", 0},
                                                         {"slide 1 notes", 18},
                                                         {"slide 2", 32},
                                                         {"slide 10", 32}}));
}

// Each paragraph of a slide stands alone, so a bullet list is read as its items, not as one
// sentence over all of them; struck-out runs (single or double strike, in text or in a field)
// are left out, and a paragraph made only of them is gone.
TEST(ExtractPptx, BulletsStandApartAndStruckRunsAreLeftOut) {
  // The third paragraph splits its sentence over two runs, which must join without a break. The
  // last one strikes the field between two plain runs and also its endParaRPr, which formats the
  // paragraph's end mark and so must not take "Version 7" with it.
  const std::string body = ap("Update:") + ap("Check out your fork of zstd") +
                           "<a:p><a:pPr lvl=\"1\"/><a:r><a:rPr lang=\"en-US\"/><a:t>Update your local </a:t></a:r>"
                           "<a:r><a:t>branch</a:t></a:r></a:p>"
                           "<a:p><a:r><a:rPr strike=\"sngStrike\"/><a:t>Run the old script. </a:t></a:r>"
                           "<a:r><a:rPr strike=\"noStrike\"/><a:t>Run make.</a:t></a:r></a:p>"
                           "<a:p><a:r><a:rPr b=\"1\" strike=\"dblStrike\"><a:solidFill/></a:rPr><a:t>Withdrawn.</a:t></a:r>"
                           "</a:p>"
                           "<a:p><a:r><a:t>Version </a:t></a:r><a:fld type=\"slidenum\"><a:rPr strike=\"sngStrike\"/>"
                           "<a:t>6</a:t></a:fld><a:r><a:t>7</a:t></a:r><a:endParaRPr strike=\"sngStrike\"/></a:p>";
  auto doc = extract_pptx(make_zip({{"ppt/slides/slide1.xml", slide(shape(ap("Local development"), "title") + shape(body))}}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text,
            "# Local development\n\nUpdate:\n\nCheck out your fork of zstd\n\nUpdate your local branch\n\n"
            "Run make.\n\nVersion 7\n\n");
}

TEST(ExtractPptx, TablesInSlides) {
  // The table sits in a p:graphicFrame beside the title shape, not inside a p:sp, so a reader that
  // looked for text in shapes alone would miss it.
  const std::string table =
      "<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tblPr firstRow=\"1\"/>"
      "<a:tr><a:tc><a:txBody>" + ap("Name") + "</a:txBody></a:tc><a:tc><a:txBody>" + ap("Role") + "</a:txBody></a:tc></a:tr>"
      "<a:tr><a:tc><a:txBody>" + ap("Ada") + "</a:txBody></a:tc><a:tc><a:txBody>" + ap("Eng") + "</a:txBody></a:tc></a:tr>"
      "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  auto doc = extract_pptx(make_zip({{"ppt/slides/slide1.xml", slide(shape(ap("Team"), "title") + table)}}));
  ASSERT_TRUE(doc) << doc.error().text();
  // The first row supplies the labels and is not printed as a row of its own: Ada stands under
  // Name and Eng under Role, giving "Name: Ada" and "Role: Eng".
  EXPECT_EQ(doc->text, "# Team\n\nName: Ada\nRole: Eng\n\n");
}

TEST(ExtractPptx, Failures) {
  // Slide and notes are both well formed but blank. The result must be the error for a document
  // without text, not an empty success.
  auto blank = extract_pptx(make_zip({{"ppt/slides/slide1.xml", slide(shape(ap(" ")))},
                                      {"ppt/notesSlides/notesSlide1.xml", notes("")}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, ExtractErrorKind::NoTextLayer);

  // The relationship part lies under ppt/slides/ and has slide1.xml in its name, but it is not a
  // slide and must not count as one.
  auto none = extract_pptx(make_zip({{"ppt/slides/_rels/slide1.xml.rels", "<r/>"}, {"ppt/presentation.xml", "<p/>"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no slides found in the package");

  // The name slide01.xml is read as number 1, and the part is then looked up under the name built
  // from that number, slide1.xml, which the package does not hold.
  auto zeros = extract_pptx(make_zip({{"ppt/slides/slide01.xml", slide(shape(ap("x")))}}));
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().message, "missing required part: ppt/slides/slide1.xml");

  auto broken = extract_pptx(make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:p></p:sld>"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ExtractErrorKind::Parse);

  // These signature bytes are followed by filler, so the answer has to come from the start of the
  // file, before it is opened as a zip.
  auto ole = extract_pptx(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(64, 'x'));
  ASSERT_FALSE(ole);
  EXPECT_EQ(ole.error().kind, ExtractErrorKind::PasswordProtected);
}

TEST(ExtractPptx, ManyTinyEntriesAreRefused) {
  std::vector<ZipEntry> entries;
  entries.reserve(100'000);
  // The entries have empty bodies, so it is their number that has to trigger the refusal, not the
  // size of what they unpack to.
  for (int i = 0; i < 100'000; ++i) entries.push_back({"ppt/media/m" + std::to_string(i) + ".bin", "", true});
  // A readable slide is in the package too, so a reader without a limit on entries would succeed
  // here instead of failing for lack of slides.
  entries.push_back({"ppt/slides/slide1.xml", slide(shape(ap("x")))});
  auto doc = extract_pptx(make_zip(entries));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, ExtractErrorKind::Parse);
  // Broken XML is also a Parse error; the word in the message shows that the entry count was the
  // cause.
  EXPECT_NE(doc.error().message.find("entries"), std::string::npos);
}

TEST(ExtractPptx, LineBreaksWithRunPropertiesSeparateWords) {
  // Slides write their line breaks with run properties inside; a break holding anything else
  // adds nothing.
  const std::string para = "<a:p><a:r><a:t>under</a:t></a:r><a:br><a:rPr lang=\"en-GB\"/></a:br>"
                           "<a:r><a:t>a tree</a:t></a:r><a:br/><a:r><a:t>of</a:t></a:r>"
                           "<a:br><a:rPr><a:latin typeface=\"X\"/></a:rPr></a:br><a:r><a:t>Kelly</a:t></a:r>"
                           "<a:br><a:r><a:t>!</a:t></a:r></a:br></a:p>";
  auto doc = extract_pptx(make_zip({{"ppt/slides/slide1.xml", slide(shape(para))}}));
  ASSERT_TRUE(doc) << doc.error().text();
  // The first three breaks give a line feed each: one with empty run properties, one with nothing
  // inside and one whose properties hold a font. The fourth wraps a run, so it gives no line feed,
  // but the run's "!" is still read and follows "Kelly" directly.
  EXPECT_EQ(doc->text, "under\na tree\nof\nKelly!\n\n");
}
