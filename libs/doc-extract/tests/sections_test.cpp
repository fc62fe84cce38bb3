// Error texts, duration form, page blocks and slide numbers.
#include <gtest/gtest.h>

#include "printers.hpp"

#include "sections.hpp"
#include "velmorrith/doc-extract/extract.hpp"

using namespace velmorrith::doc_extract;
using namespace std::chrono_literals;

// Each expected string is written out in full, so any change of wording fails here, even one that
// keeps the numbers right. The byte and page forms print both the size and the limit.
TEST(ExtractErrorText, EveryKindHasItsFixedForm) {
  EXPECT_EQ(ExtractError::too_large(52428801, 52428800).text(), "52428801 bytes is over the 52428800 byte limit");
  // A PDF page tree too large to read says what is too large, not a byte count it never had.
  EXPECT_EQ(ExtractError::too_large(100000, 10000, SizeMeasure::Pages).text(), "100000 pages is over the 10000 page limit");
  // The two page tree forms print only the limit: 1025 is passed in as the size but does not
  // appear in the text.
  EXPECT_EQ(ExtractError::too_large(1025, 1024, SizeMeasure::PageTreeLevels).text(),
            "the page tree is more than 1024 levels deep");
  EXPECT_EQ(ExtractError::too_large(50001, 50000, SizeMeasure::PageTreeEntries).text(),
            "the page tree has more than 50000 entries");
  EXPECT_EQ(ExtractError::timed_out(10s).text(), "extraction did not finish within 10s");
  EXPECT_EQ(ExtractError::timed_out(15s).text(), "extraction did not finish within 15s");
  EXPECT_EQ(ExtractError::no_text_layer().text(), "no text layer found (scanned or image-only)");
  EXPECT_EQ(ExtractError::password_protected().text(), "the file is password-protected");
  EXPECT_EQ(ExtractError::parse("extractor thread panicked").text(),
            "the file could not be parsed: extractor thread panicked");
  EXPECT_EQ(ExtractError::unsupported("").text(), "unsupported file type: ");
  EXPECT_EQ(ExtractError::unsupported("exe").text(), "unsupported file type: exe");
  // The legacy binary format keeps the variant but does not claim encryption.
  const ExtractError legacy = ExtractError::legacy_office();
  // The kind alone does not settle the wording: this error shares its kind with
  // password_protected() above, yet its text must name .doc and leave out "password".
  EXPECT_EQ(legacy.kind, ExtractErrorKind::PasswordProtected);
  EXPECT_EQ(legacy.text().find("password"), std::string::npos);
  EXPECT_NE(legacy.text().find(".doc"), std::string::npos);
  // The order of the kinds is what callers translate by.
  EXPECT_EQ(static_cast<int>(ExtractErrorKind::TooLarge), 0);
  // With TooLarge at 0 and Unsupported at 5, a kind added or removed between them shifts the last
  // value and fails here.
  EXPECT_EQ(static_cast<int>(ExtractErrorKind::Unsupported), 5);
}

// The largest unit that leaves a value of at least one is used, with a fraction only when needed
// and no trailing zeros: 1500ms gives 1.5s, while 250ms stays in milliseconds. Seconds are the
// largest unit, so two minutes give 120s.
TEST(FormatDuration, ShortForms) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {10s, "10s"},     {1500ms, "1.5s"},          {1000000001ns, "1.000000001s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {10us, "10\xC2\xB5s"},    {1001ns, "1.001\xC2\xB5s"},     {100ns, "100ns"},
      {0ns, "0ns"},     {std::chrono::minutes(2), "120s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << d.count();
}

namespace {
ExtractedDocument doc_with(std::string text, std::vector<DocumentSection> sections) {
  return ExtractedDocument{std::move(text), std::move(sections), std::nullopt};
}
// Turns each block into its begin and end byte offsets in the text. This needs the blocks to be
// views into d.text, since the subtraction below has no meaning for a copy. Only numbers are
// returned, so the result may outlive a temporary document passed in.
std::vector<std::pair<std::size_t, std::size_t>> spans(const ExtractedDocument& d) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (TextBlock b : d.section_blocks()) {
    const auto begin = static_cast<std::size_t>(b.data() - d.text.data());
    out.emplace_back(begin, begin + b.size());
  }
  return out;
}
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
}  // namespace

TEST(SectionBlocks, PageSectionsCutTheText) {
  const std::string t40(40, 'x');
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 0}, {"page 2", 10}, {"page 3", 25}})), (Spans{{0, 10}, {10, 25}, {25, 40}}));
  // Text ahead of the first page start is not lost: the first block begins at 0 although page 1
  // starts at 5.
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 5}, {"page 2", 10}})), (Spans{{0, 10}, {10, 40}}));
  // Equal starts are allowed and give an empty block, here 5 to 5, so there is still one block for
  // each page.
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 0}, {"page 2", 5}, {"page 3", 5}})), (Spans{{0, 5}, {5, 5}, {5, 40}}));
  // One page section is one block, the whole text, wherever it starts.
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 7}})), (Spans{{0, 40}}));
  // An empty text with page sections at 0 gives one empty block per section.
  EXPECT_EQ(spans(doc_with("", {{"page 1", 0}, {"page 2", 0}})), (Spans{{0, 0}, {0, 0}}));
}

// One bad start drops the whole split, not just the page it belongs to, and the text comes back as
// a single block.
TEST(SectionBlocks, UnusablePageStartsGiveTheWholeText) {
  const std::string t40(40, 'x');
  const Spans whole{{0, 40}};
  // Starts must not go backwards: 5 comes after 10.
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 10}, {"page 2", 5}})), whole);
  // A start must lie within the text, and 41 is past its 40 bytes.
  EXPECT_EQ(spans(doc_with(t40, {{"page 1", 0}, {"page 2", 41}})), whole);
  EXPECT_EQ(spans(doc_with(t40, {})), whole);
  // Only page labels cut the text; slide and sheet sections with good starts are ignored.
  EXPECT_EQ(spans(doc_with(t40, {{"slide 1", 0}, {"slide 2", 20}})), whole);
  EXPECT_EQ(spans(doc_with(t40, {{"sheet S, row 2", 0}, {"sheet S, row 3", 20}})), whole);
  // A start inside a multi-byte character.
  const std::string accented = "ab\xC3\xA9" "cd";
  // The accented letter takes bytes 2 and 3, so a cut at 3 would split it. The literal is in two
  // pieces because "c" and "d" are hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(spans(doc_with(accented, {{"page 1", 0}, {"page 2", 3}})), (Spans{{0, 6}}));
}

// A page label is lower-case "page", one space, an optional plus sign and decimal digits up to
// 4294967295, the largest 32-bit value. Leading zeros are fine, but nothing may follow the digits.
TEST(SectionBlocks, WhichLabelsArePageLabels) {
  const std::string t(30, 'x');
  const std::pair<const char*, bool> labels[] = {
      {"page 3", true},       {"page +4", true},       {"page 007", true},      {"page 4294967295", true},
      {"page -1", false},     {"page x", false},       {"page 99999999999", false}, {"page 4294967296", false},
      {"Page 3", false},      {"pages 3", false},      {"page ", false},        {"page +", false},
      {"page 3a", false},     {"page  3", false},
  };
  // The second start, 10, is valid in a text of 30 bytes, so the label alone decides the number of
  // blocks.
  for (const auto& [label, counts] : labels) {
    // A counted label makes a second block; an ignored one leaves a single page section.
    const auto got = spans(doc_with(t, {{"page 1", 0}, {label, 10}}));
    EXPECT_EQ(got.size(), counts ? 2u : 1u) << label;
  }
}

// The whole name must match, in this letter case, with only an optional plus sign and digits
// between "slide" and ".xml". A number over the 64-bit maximum gives no value instead of wrapping
// round.
TEST(SlideNumbers, EntryNamesToNumbers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"ppt/slides/slide12.xml", 12},
      {"ppt/slides/slide007.xml", 7},
      {"ppt/slides/slide+3.xml", 3},
      {"ppt/slides/slide18446744073709551615.xml", UINT64_MAX},
      {"ppt/slides/slide99999999999999999999.xml", std::nullopt},
      {"ppt/slides/slide-3.xml", std::nullopt},
      {"ppt/slides/slide.xml", std::nullopt},
      {"ppt/slides/slide+.xml", std::nullopt},
      {"ppt/slides/slide1a.xml", std::nullopt},
      {"ppt/slides/slide1.XML", std::nullopt},
      {"ppt/slides/slide1.xml.rels", std::nullopt},
      {"ppt/slides/_rels/slide1.xml.rels", std::nullopt},
      {"ppt/slideLayouts/slideLayout1.xml", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(slide_number_of_part(name), want) << name;
  // Names that are not slides are skipped, and the rest keep their input order. Nothing is sorted
  // or merged: slide2 and slide02 both give 2.
  EXPECT_EQ(slide_numbers({"ppt/slides/slide10.xml", "a.xml", "ppt/slides/slide2.xml", "ppt/slides/slide02.xml"}),
            (std::vector<std::uint64_t>{10, 2, 2}));
}

TEST(Extensions, TableAndImages) {
  // Letter case does not matter, but the match is otherwise exact: below, a leading dot or a
  // trailing space is enough to refuse "pdf".
  for (const char* e : {"pdf", "PDF", "Pdf", "csv", "htm", "HTML", "rtf", "docx", "pptx", "xlsx"}) {
    EXPECT_TRUE(is_extractable_extension(e)) << e;
  }
  for (const char* e : {"", "pdf ", ".pdf", "doc", "txt", "png", "xls"}) EXPECT_FALSE(is_extractable_extension(e)) << e;
  // Images are a separate set: png is refused as extractable above and accepted here, and pdf is
  // the reverse.
  for (const char* e : {"png", "JPG", "jpeg"}) EXPECT_TRUE(is_image_extension(e)) << e;
  for (const char* e : {"", "gif", "pdf"}) EXPECT_FALSE(is_image_extension(e)) << e;
}
