// Records text, marked-text rendering and the CSV extractor.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "tabular.hpp"

using namespace velmorrith;
using doc_extract::DocumentSection;
using doc_extract::ExtractErrorKind;
using doc_extract::MAX_EXTRACTED_BYTES;

namespace {
// Marker characters as strings, for readable fixtures.
const std::string RS = "\x04", CE = "\x01", HR = "\x03", RE = "\x02";

// Renders text when the test has no offsets to map. A failed render is recorded without stopping
// the test, and the "<error>" returned then makes the caller's comparison fail too.
std::string render(std::string_view marked) {
  std::vector<std::uint64_t> none;
  auto r = tabular::render_marked_text(marked, none);
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

// Builds one marked row. Each cell is closed by CE, the last one included, so row({"a", "b"}) is
// RS a CE b CE RE; a header row has HR right after RS.
std::string row(std::initializer_list<std::string> cells, bool header = false) {
  std::string s = RS + (header ? HR : "");
  for (const auto& c : cells) s += c + CE;
  return s + RE;
}
}  // namespace

// There is no zero digit, so Z is followed by AA. One and two letters give 26 + 26 * 26 = 702
// names, which makes index 701 ZZ and index 702 AAA.
TEST(ColumnLetters, BijectiveBase26) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "A"},    {25, "Z"},   {26, "AA"},
                                                         {27, "AB"},  {701, "ZZ"}, {702, "AAA"},
                                                         {16383, "XFD"}};
  for (const auto& [i, want] : cases) EXPECT_EQ(tabular::column_letters(i), want);
  // Only the leading letters are taken, in the case they have. A reference that starts with
  // anything else, even "$", gives an empty result.
  EXPECT_EQ(tabular::cell_reference_letters("AB12"), "AB");
  EXPECT_EQ(tabular::cell_reference_letters("xfd1"), "xfd");
  EXPECT_EQ(tabular::cell_reference_letters("12"), "");
  EXPECT_EQ(tabular::cell_reference_letters("$A$1"), "");
}

TEST(RecordsToText, NamesValuesAndSections) {
  // The empty second name is replaced by its column letter B, and the fifth value, past the
  // header, gets E. Names keep their spaces while values are trimmed, and empty values write no
  // line.
  auto doc = tabular::records_to_text("row", {"Name", "", " Age "}, std::vector<tabular::DenseRow>{
                                                                     {2, {"Bob", "x", "30", "", "extra"}},
                                                                     {3, {"  ", ""}},
                                                                     {4, {" Ann "}},
                                                                 });
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text, "Name: Bob\nB: x\n Age : 30\nE: extra\n\nName: Ann\n\n");
  // The blank row 3 leaves no section. Row 4 starts at 35 because Bob's lines take 10, 5, 10 and 9
  // bytes and the blank line one more.
  EXPECT_EQ(doc->sections, (std::vector<DocumentSection>{{"row, row 2", 0}, {"row, row 4", 35}}));
  // Sparse rows: later pairs replace earlier ones; columns come out left to right.
  auto sparse = tabular::records_to_text("sheet S", {"H"}, std::vector<tabular::SparseRow>{
                                                               {5, {{2, "c"}, {0, "a"}, {2, "C"}}},
                                                           });
  ASSERT_TRUE(sparse);
  // In "C: C" the first C is the letter of column 2, which has no header name, and the second is
  // the value that replaced "c".
  EXPECT_EQ(sparse->text, "H: a\nC: C\n\n");
  EXPECT_EQ(sparse->sections, (std::vector<DocumentSection>{{"sheet S, row 5", 0}}));
}

TEST(RecordsToText, TextPastTheCapIsTooLarge) {
  // Four rows already pass the cap: their values fill it to within three bytes, and each row adds
  // five more for "h: " and two line feeds.
  const std::string big(MAX_EXTRACTED_BYTES / 4, 'v');
  std::vector<tabular::DenseRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({static_cast<std::uint64_t>(i + 2), {big}});
  auto doc = tabular::records_to_text("row", {"h"}, rows);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, ExtractErrorKind::TooLarge);
  EXPECT_EQ(doc.error().limit, MAX_EXTRACTED_BYTES);
  // Only a size above the cap is required, as the exact figure depends on where writing stopped.
  EXPECT_GT(doc.error().size, MAX_EXTRACTED_BYTES);
}

TEST(RenderMarkedText, HeaderRowGivesRecords) {
  const std::string marked =
      "Intro" + RE + row({"Name", "Age"}, true) + row({"Ann", "30"}) + row({"Bob", "25"}) + "End";
  // Offset 8 is the "N" of the first header cell: "Intro" takes 0 to 4, then RE, RS and HR take
  // one byte each. The call rewrites these offsets in place to positions in the rendered text.
  std::vector<std::uint64_t> offsets = {0, 8, marked.size() - 3, marked.size()};
  auto out = tabular::render_marked_text(marked, offsets);
  ASSERT_TRUE(out);
  const std::string want = "Intro\n\nName: Ann\nAge: 30\n\nName: Bob\nAge: 25\n\nEnd";
  EXPECT_EQ(*out, want);
  // Inside the table: before the table; at "End": after it; at the end: the end.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 6, want.size() - 3, want.size()}));
}

TEST(RenderMarkedText, PlainRowsAndEdgeCases) {
  const std::string rows3 = row({"Name", "Age"}) + row({"Ann", "30"}) + row({"Bob", "25"});
  // Without a header flag each row becomes a line of its own, its cells joined by a space and
  // followed by a blank line.
  EXPECT_EQ(render("Intro" + RE + rows3 + "End"), "Intro\n\nName Age\n\nAnn 30\n\nBob 25\n\nEnd");
  // A one-cell header row does not qualify for records.
  EXPECT_EQ(render(row({"Only"}, true) + row({"a", "b"})), "Only\n\na b\n\n");
  // White space between rows keeps one table; a visible character ends it.
  EXPECT_EQ(render(row({"H1", "H2"}, true) + "\n  \n" + row({"a", "b"})), "H1: a\nH2: b\n\n");
  // The header is then alone in its table, and with no data rows to name it is written as a plain
  // row instead of being dropped.
  EXPECT_EQ(render(row({"H1", "H2"}, true) + "x" + row({"a", "b"})), "H1 H2\n\nx\n\na b\n\n");
  // Empty rows are not written; an unfinished row keeps only its unfinished cell text.
  EXPECT_EQ(render(row({"", " "}) + "t"), "t");
  // "c" was closed by its CE and goes with the unfinished row, while " tail " is still open and is
  // kept, trimmed.
  EXPECT_EQ(render(row({"a", "b"}) + RS + "c" + CE + " tail "), "a b\n\ntail\n");
  // Markers outside a row.
  EXPECT_EQ(render(RE + "a" + RE + RE + "b" + CE + CE + "c"), "a\nb c");
  // A cell end outside a row acts as a space, but adds none where one already stands.
  EXPECT_EQ(render("a " + CE + "b"), "a b");
  EXPECT_EQ(render(HR + "x"), "x");
  // HEADER_ROW on later rows changes nothing.
  EXPECT_EQ(render(row({"a", "b"}) + row({"c", "d"}, true)), "a b\n\nc d\n\n");
  // Line feeds inside a cell become spaces.
  EXPECT_EQ(render(row({"H", "I"}, true) + row({"one\ntwo", "x"})), "H: one two\nI: x\n\n");
  // No marker: unchanged, offsets too.
  std::vector<std::uint64_t> offs = {0, 3, 5};
  auto same = tabular::render_marked_text("hello", offs);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "hello");
  EXPECT_EQ(offs, (std::vector<std::uint64_t>{0, 3, 5}));
  // Stripping puts nothing in place of a marker, so the pieces join up, unlike rendering, where a
  // marker can become a space or line feed.
  EXPECT_EQ(tabular::strip_markers("a" + RS + "b" + CE + HR + RE + "c"), "abc");
  EXPECT_EQ(tabular::strip_markers("plain"), "plain");
}

TEST(RenderMarkedText, ManyTablesCannotMultiplyTheText) {
  // Each table repeats its long header on every row; each stays under the per-table cap, but
  // together they would be far over the cap on the whole text.
  const std::string header(2000, 'H');
  // The second header cell is needed because a one-cell header would not give records. Each data
  // row then grows from 4 bytes to about 2005, so a table renders to some 10 MB and twelve to
  // about 120 MB.
  std::string table = row({header, "b"}, true);
  for (int i = 0; i < 5000; ++i) table += row({"x"});
  std::string marked;
  // The visible "sep" ends each table; without it all the rows would belong to one table.
  for (int t = 0; t < 12; ++t) marked += table + "sep";
  ASSERT_LT(marked.size(), 1'000'000u);
  std::vector<std::uint64_t> none;
  auto out = tabular::render_marked_text(marked, none);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ExtractErrorKind::TooLarge);
  EXPECT_EQ(out.error().limit, MAX_EXTRACTED_BYTES);
}

TEST(ExtractCsv, Examples) {
  auto simple = tabular::extract_csv("a,b\n1,2\n");
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->text, "a: 1\nb: 2\n\n");
  EXPECT_EQ(simple->sections, (std::vector<DocumentSection>{{"row, row 2", 0}}));

  auto nameless = tabular::extract_csv("Name,,Age\nBob,x,30\n");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->text, "Name: Bob\nB: x\nAge: 30\n\n");

  // The last record counts even without a line end.
  auto wide = tabular::extract_csv("a,b,c\n1,2,3,4,5");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->text, "a: 1\nb: 2\nc: 3\nD: 4\nE: 5\n\n");

  // A name of spaces is not an empty name: it is kept as it stands instead of giving way to the
  // letter B.
  auto spaced = tabular::extract_csv(" h ,   \n v , w ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text, " h : v\n   : w\n\n");

  // Quoted fields may hold line feeds, and a doubled quote stands for one. Only the ends of the
  // value are trimmed, so the inner line feed stays, unlike in marked text.
  auto quoted = tabular::extract_csv("q,r\r\n\" x\ny \",\"say \"\"hi\"\"\"\r\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->text, "q: x\ny\nr: say \"hi\"\n\n");

  // Blank records get no section but keep their number; empty lines are not records.
  auto numbering = tabular::extract_csv("h\n  \n\n\nv\n");
  ASSERT_TRUE(numbering);
  EXPECT_EQ(numbering->text, "h: v\n\n");
  EXPECT_EQ(numbering->sections, (std::vector<DocumentSection>{{"row, row 3", 0}}));

  auto bom = tabular::extract_csv("\xEF\xBB\xBFname\nv");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->text, "name: v\n\n");
}

TEST(ExtractCsv, NoTextAndErrors) {
  // In order: no input, line ends only, a header without data, and a data record whose cells are
  // all blank.
  for (const char* input : {"", "\n\r\n", "only,a,header\n", "h1,h2\n ,\n"}) {
    auto r = tabular::extract_csv(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().kind, ExtractErrorKind::NoTextLayer) << input;
  }
  // The error counts records from 0 with the header included, so the third line is record 2. Byte
  // 12 is where that record starts, after lines of 4 and 8 bytes, and the closing index is counted
  // within the field.
  auto bad = tabular::extract_csv("a,b\nok,fine\nx,\xFF\xFEy\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "the file could not be parsed: CSV parse error: record 2 (line 3, field: 1, byte: 12): invalid utf-8: "
            "invalid UTF-8 in field 1 near byte index 0");
  // The header is checked as well, as record 0. \xC3 needs a continuation byte and "(" is not one,
  // so the fault is at index 2, after "ab". The message field lacks the opening words that text()
  // adds.
  auto bad_header = tabular::extract_csv("ab\xC3(,c\n1,2\n");
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().message,
            "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in field 0 near byte "
            "index 2");
}
