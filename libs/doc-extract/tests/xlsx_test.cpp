// XLSX text.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "readers.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"

using namespace velmorrith;
using doc_extract::DocumentSection;
using doc_extract::ExtractErrorKind;
using doc_extract::fixture::make_zip;
using doc_extract::fixture::ZipEntry;

namespace {
// Builds small workbooks in memory from hand-written XML and checks the text, section offsets and
// errors that xlsx::extract_xlsx gives for them. The small helpers write one XML part each,
// one_sheet zips them into a workbook with a single sheet named Staff, and tests that need other
// parts call make_zip themselves. In the expected text the first row supplies the labels, later
// rows become "label: value" lines closed by a blank line, and a section holds the offset where
// such a row starts.
const char* kWorkbookHead = R"(<workbook xmlns="urn:s" xmlns:r="urn:r"><sheets>)";

// Takes pairs of sheet name and relationship id. The sheetId is merely counted from 1; it is the
// r:id that must match an Id given to rels for the sheet to find its part. Both texts go in
// unescaped, so they must hold no XML special characters.
std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string s = kWorkbookHead;
  int id = 1;
  for (const auto& [name, rid] : sheets) {
    s += "<sheet name=\"" + name + "\" sheetId=\"" + std::to_string(id++) + "\" r:id=\"" + rid + "\"/>";
  }
  return s + "</sheets></workbook>";
}
std::string rels(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string s = "<Relationships>";
  for (const auto& [id, target] : targets) s += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"/>";
  return s + "</Relationships>";
}
std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }
// Items are whole si elements rather than plain text, so a test can write split runs or an empty
// entry. An item's position, from 0, is the number a t="s" cell refers to.
std::string shared(const std::vector<std::string>& items) {
  std::string s = "<sst>";
  for (const auto& i : items) s += i;
  return s + "</sst>";
}
std::string one_sheet(const std::string& rows, const std::string& strings = "") {
  std::vector<ZipEntry> e = {{"xl/workbook.xml", workbook({{"Staff", "rId1"}})},
                             {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheets/sheet1.xml"}})},
                             {"xl/worksheets/sheet1.xml", sheet(rows)}};
  // Without strings the part is left out of the zip altogether, not added empty.
  if (!strings.empty()) e.push_back({"xl/sharedStrings.xml", strings});
  return make_zip(e);
}
std::string text_of(const std::string& zip) {
  auto r = xlsx::extract_xlsx(zip);
  // The error is folded into the text, so a failed comparison shows its reason.
  return r ? r->text : "<error: " + r.error().text() + ">";
}
}  // namespace

TEST(ExtractXlsx, StaffExample) {
  const std::string strings = shared({"<si><t>Name</t></si>", "<si><t>Age</t></si>", "<si><t>Alice</t></si>",
                                      "<si><r><t>Bo</t></r><r><t>b</t></r></si>"});
  // Row 3 stands before row 2 here, yet row 2 must come first in the text: order follows the r
  // numbers. A3 points at entry 3, whose runs "Bo" and "b" must join without a gap.
  const std::string rows =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>3</v></c></row>)"
      R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>30</v></c></row>)";
  auto doc = xlsx::extract_xlsx(one_sheet(rows, strings));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "Name: Alice\nAge: 30\n\nName: Bob\n\n");
  // Row 2 takes 12 bytes for the name line, 8 for the age line and 1 for the blank line, so row 3
  // starts at 21.
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"sheet Staff, row 2", 0}, {"sheet Staff, row 3", 21}}));
}

TEST(ExtractXlsx, CellKindsAndColumns) {
  // The empty entry still takes number 1, which makes the padded one number 2 and leaves no entry
  // 3.
  const std::string strings = shared({"<si><t>first</t></si>", "<si/>", "<si><t> padded </t></si>"});
  // B2 (index past the end), C2 (index not a number), C3 and C4 (no v) must vanish without an
  // error, while D3, with an empty v, reads as FALSE. XFD is the last column accepted, so XFE5 is
  // dropped; b5 counts as column B and is written before XFD although it comes later.
  const std::string rows =
      R"(<row><c r="A1"><v>H1</v></c><c r="B1"><v>H2</v></c></row>)"
      R"(<row><c r="A2" t="s"><v>0</v></c><c r="B2" t="s"><v>3</v></c><c r="C2" t="s"><v>x</v></c></row>)"
      R"(<row><c r="A3" t="b"><v>1</v></c><c r="B3" t="b"><v>0</v></c><c r="C3" t="b"/><c r="D3" t="b"><v/></c></row>)"
      R"(<row><c r="A4" t="inlineStr"><is><t>inline</t></is></c><c r="B4"><f>1+1</f><v>2</v></c><c r="C4"><f>X</f></c></row>)"
      R"(<row><c><v>no ref</v></c><c r="XFD5"><v>last</v></c><c r="XFE5"><v>gone</v></c><c r="b5"><v>lower</v></c></row>)"
      R"(<row r="+7"><c r="A7" t="s"><v>2</v></c><c r="C7" t="str"><v>C&amp;D</v></c></row>)";
  EXPECT_EQ(text_of(one_sheet(rows, strings)),
            "H1: first\n\n"
            "H1: TRUE\nH2: FALSE\nD: FALSE\n\n"
            "H1: inline\nH2: 2\n\n"
            "H1: no ref\nH2: lower\nXFD: last\n\n"
            "H1: padded\nC: C&D\n\n");
}

TEST(ExtractXlsx, SheetsRelationshipsAndFailures) {
  const std::string rows = R"(<row r="1"><c r="A1"><v>k</v></c></row><row r="2"><c r="A2"><v>v</v></c></row>)";
  // Absolute and relative targets name the same part; a hidden sheet is read like any other.
  auto two = xlsx::extract_xlsx(make_zip({
      {"xl/workbook.xml", workbook({{"One", "rId1"}, {"Two", "rId2"}})},
      {"xl/_rels/workbook.xml.rels", rels({{"rId1", "/xl/worksheets/sheet1.xml"}, {"rId2", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet(rows)},
  }));
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(two->text, "k: v\n\nk: v\n\n");
  // Each sheet yields "k: v" and two newlines, 6 bytes, so the second starts at 6.
  EXPECT_EQ(two->sections, (std::vector<DocumentSection>{{"sheet One, row 2", 0}, {"sheet Two, row 2", 6}}));

  const auto message_of = [](const std::vector<ZipEntry>& entries) {
    auto r = xlsx::extract_xlsx(make_zip(entries));
    return r ? std::string("<ok>") : r.error().text();
  };
  EXPECT_EQ(message_of({{"xl/other.xml", "<x/>"}}), "the file could not be parsed: missing required part: xl/workbook.xml");
  // This zip has no relationships part either, so the check for sheets must come before any
  // complaint about that.
  EXPECT_EQ(message_of({{"xl/workbook.xml", "<workbook/>"}}), "the file could not be parsed: workbook has no sheets");
  EXPECT_EQ(message_of({{"xl/workbook.xml", workbook({{"Lost", "rId9"}})},
                        {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheets/sheet1.xml"}})}}),
            "the file could not be parsed: sheet 'Lost' has no matching worksheet part");
  // The target is joined to xl/ and looked up as written, with the ".." kept in the name.
  EXPECT_EQ(message_of({{"xl/workbook.xml", workbook({{"S", "rId1"}})},
                        {"xl/_rels/workbook.xml.rels", rels({{"rId1", "../escape.xml"}})}}),
            "the file could not be parsed: missing required part: xl/../escape.xml");
  // A single row is only a header: nothing is written.
  auto header_only = xlsx::extract_xlsx(one_sheet(R"(<row r="1"><c r="A1"><v>alone</v></c></row>)"));
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error().kind, ExtractErrorKind::NoTextLayer);
}

TEST(ExtractXlsx, SharedStringsRepeatedPastTheCapAreTooLarge) {
  // One 1 MB shared string referenced from 60 cells: small file, 60 MB of kept cell text.
  const std::string strings = shared({"<si><t>" + std::string(1'000'000, 'x') + "</t></si>"});
  std::string rows = R"(<row r="1"><c r="A1"><v>h</v></c></row>)";
  // Row 1 is the header, so r runs from 2 to 61 to give the 60 cells.
  for (int r = 2; r < 62; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>0</v></c></row>";
  }
  auto doc = xlsx::extract_xlsx(one_sheet(rows, strings));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, ExtractErrorKind::TooLarge);
  EXPECT_EQ(doc.error().limit, doc_extract::MAX_EXTRACTED_BYTES);
}

TEST(ExtractXlsx, CellsAndRowsWithoutReferences) {
  // The "r" attributes are optional: a cell without one takes the column after the previous
  // cell of its row (the first cell column A), a row without one the row after the previous.
  const std::string rows =
      R"(<row><c><v>Name</v></c><c><v>Age</v></c><c/><c><v>City</v></c></row>)"
      R"(<row><c><v>Ada</v></c><c><v>36</v></c><c><v>x</v></c><c><v>London</v></c></row>)"
      R"(<row r="7"><c r="B7"><v>40</v></c><c><v>y</v></c></row>)"
      R"(<row><c><v>Bob</v></c></row>)";
  auto doc = xlsx::extract_xlsx(one_sheet(rows));
  ASSERT_TRUE(doc) << doc.error().text();
  // The empty third header cell still takes column C, so City lands in D and x is labelled by its
  // column letter.
  EXPECT_EQ(doc->text, "Name: Ada\nAge: 36\nC: x\nCity: London\n\nAge: 40\nC: y\n\nName: Bob\n\n");
  // Row 2 takes 10 + 8 + 5 + 13 + 1 = 37 bytes and row 7 takes 8 + 5 + 1 = 14, which puts the last
  // row at 51.
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{
                               {"sheet Staff, row 2", 0}, {"sheet Staff, row 7", 37}, {"sheet Staff, row 8", 51}}));
}
