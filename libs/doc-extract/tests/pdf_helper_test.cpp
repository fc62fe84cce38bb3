// PDF requests through the real velmorrith-extract helper: the page-image plan and renders
// under the deadline, and a partly read PDF that must say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pdf_image_fixture.hpp"
#include "printers.hpp"
#include "helper_test_support.hpp"
#include "runner.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/page_images.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"
#include "velmorrith/doc_extract_testing/pdf_shapes.hpp"

using namespace velmorrith::doc_extract;
using helper_test::count_children;
using helper_test::faulty;
using helper_test::kIndex;
using helper_test::test_helper;
namespace pi = velmorrith::pdf_images;
using pdf_image_fixture::DocBuilder;
using pdf_image_fixture::draw_full;
using pdf_image_fixture::ref;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kJpeg = "\xFF\xD8\xFF\xE0 passed through as it is";

// Page 1 (no text): a small and a large grey image, the large one is the scan. Page 2 (text):
// a JPEG drawn over the page, a figure. Page 3 (no text): nothing at all. Page 4 (no text): an
// image in an encoding that is not decoded. Page 5 (no text): a colour image.
std::string sample_pdf() {
  DocBuilder b;
  const int small = b.grey_image(20, 20, 0x10);
  const int big = b.grey_image(80, 60, 0x90);
  b.page(draw_full("/Im1") + draw_full("/Im2"), "/Im1 " + ref(small) + " /Im2 " + ref(big));
  const int jpeg = b.image("/Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", kJpeg);
  b.page(draw_full(), "/Im1 " + ref(jpeg));
  b.page("", "");
  const int jpx = b.image("/Width 100 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode", "jpx");
  b.page(draw_full(), "/Im1 " + ref(jpx));
  const int rgb = b.image("/Width 10 /Height 10 /ColorSpace /DeviceRGB /BitsPerComponent 8", std::string(300, '\x33'));
  b.page(draw_full(), "/Im1 " + ref(rgb));
  return b.build();
}
const std::vector<bool> kFlags = {false, true, false, false, false};

// The page texts the helper makes of the flags, for the walks run in this process.
std::vector<std::string> texts_of(const std::vector<bool>& flags) {
  const std::unique_ptr<bool[]> b(new bool[flags.size() + 1]);
  std::copy(flags.begin(), flags.end(), b.get());
  return pi::page_texts_from_flags(std::span<const bool>(b.get(), flags.size()));
}

pi::PlanEntry entry(bool figure, std::uint64_t index, std::uint32_t page, std::optional<std::string> reason = {}) {
  return {std::move(reason), index, page, figure};
}

const pi::ImageLimits kImageLimits{50, 50, 40'000'000};

}  // namespace

TEST(PdfPageImages, PlanAndRendersThroughTheHelperMatchTheWalks) {
  const std::string pdf = sample_pdf();
  auto plan = run_extractor_thread(pdf, kIndex, kImageLimits, kFlags);
  ASSERT_TRUE(plan) << plan.error().text();
  const std::vector<pi::PlanEntry> expected = {
      entry(false, 0, 1), entry(false, 1, 3, "no text and no image on this page"), entry(false, 2, 4),
      entry(false, 3, 5), entry(true, 0, 2)};
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(pi::plan_images(pdf, texts_of(kFlags), kImageLimits), *plan);

  // Every handle of the plan renders as it does in process, and one past each list is none.
  for (const auto& e : *plan) {
    auto got = run_with_deadline(pdf, kIndex, kImageLimits, kFlags, e.figure, e.index);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got, pi::render_planned_image(pdf, texts_of(kFlags), kImageLimits, e.figure, e.index));
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->page, e.page);
  }
  const auto scan0 = run_with_deadline(pdf, kIndex, kImageLimits, kFlags, false, 0);
  ASSERT_TRUE(scan0 && *scan0);
  EXPECT_EQ((*scan0)->kind, pi::PageImageOutcome::Kind::Image);
  EXPECT_EQ((*scan0)->image.format, pi::PageImageFormat::Pgm);
  EXPECT_EQ((*scan0)->image.data, "P5\n80 60\n255\n" + std::string(80 * 60, '\x90'));
  const auto figure0 = run_with_deadline(pdf, kIndex, kImageLimits, kFlags, true, 0);
  ASSERT_TRUE(figure0 && *figure0);
  EXPECT_EQ((*figure0)->image, (pi::PageImage{kJpeg, 2, 64, 64, pi::PageImageFormat::Jpeg}));
  const auto scan2 = run_with_deadline(pdf, kIndex, kImageLimits, kFlags, false, 2);
  ASSERT_TRUE(scan2 && *scan2);
  EXPECT_EQ(**scan2, pi::PageImageOutcome::skipped("unsupported image encoding JPXDecode", 4));
  const auto scan3 = run_with_deadline(pdf, kIndex, kImageLimits, kFlags, false, 3);
  ASSERT_TRUE(scan3 && *scan3);
  EXPECT_EQ((*scan3)->image.format, pi::PageImageFormat::Ppm);
  EXPECT_EQ(run_with_deadline(pdf, kIndex, kImageLimits, kFlags, false, 4), std::nullopt);
  EXPECT_EQ(run_with_deadline(pdf, kIndex, kImageLimits, kFlags, true, 1), std::nullopt);
  // The helper applies the limits it is given: fewer pixels than the scan holds.
  EXPECT_EQ(run_with_deadline(pdf, kIndex, {50, 50, 4000}, kFlags, false, 0),
            pi::PageImageOutcome::skipped("the image is too large (80 \u00D7 60)", 1));
  EXPECT_EQ(count_children(), 0);
}

TEST(PdfPageImages, FlagsAndLimitsReachTheHelper) {
  const std::string pdf = sample_pdf();
  // No flags: every page is without text, so page 2's image is a scan and nothing a figure. A
  // scan limit of 2 skips the later scans by name.
  const std::vector<std::pair<std::vector<bool>, pi::ImageLimits>> cases = {
      {{}, kImageLimits}, {{true}, kImageLimits}, {kFlags, {2, 0, 40'000'000}}, {{true, true, true, true, true}, kImageLimits}};
  for (const auto& [flags, limits] : cases) {
    auto plan = run_extractor_thread(pdf, kIndex, limits, flags);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(*plan, pi::plan_images(pdf, texts_of(flags), limits)) << flags.size();
  }
  auto limited = run_extractor_thread(pdf, kIndex, {2, 0, 40'000'000}, kFlags);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 5u);
  EXPECT_EQ((*limited)[2], entry(false, 2, 4, "over the 2-page limit for reading scans"));
  EXPECT_EQ((*limited)[4], entry(true, 0, 2, "over the 0-figure limit for reading figures"));
  auto no_flags = run_extractor_thread(pdf, kIndex, kImageLimits, {});
  ASSERT_TRUE(no_flags);
  EXPECT_EQ(no_flags->size(), 5u);
  EXPECT_TRUE(std::none_of(no_flags->begin(), no_flags->end(), [](const auto& e) { return e.figure; }));
}

TEST(PdfPageImages, ErrorsComeBackUnchanged) {
  const std::string pdf = sample_pdf();
  const std::string locked = pdf_fixture::encrypt(pdf, "user-pass", "owner-pass");
  const std::string owner_only = pdf_fixture::encrypt(pdf, "", "owner-pass");
  for (const std::string* bytes : {&locked, &owner_only}) {
    EXPECT_EQ(run_extractor_thread(*bytes, kIndex, kImageLimits, kFlags).error(), ExtractError::password_protected());
    EXPECT_EQ(run_with_deadline(*bytes, kIndex, kImageLimits, kFlags, false, 0).error(),
              ExtractError::password_protected());
  }
  const std::string junk = "no PDF at all";
  const auto direct = pi::plan_images(junk, {}, kImageLimits);
  ASSERT_FALSE(direct);
  EXPECT_EQ(run_extractor_thread(junk, kIndex, kImageLimits, {}).error(), direct.error());
  EXPECT_EQ(run_with_deadline(junk, kIndex, kImageLimits, {}, true, 0).error(), direct.error());
  EXPECT_EQ(count_children(), 0);
}

TEST(PdfPageImages, SizeIsCheckedBeforeAnyChildStarts) {
  const std::string pdf = sample_pdf();
  {
    // With every helper told to loop, anything that started one would time out.
    const RunnerConfig looping = faulty("loop");
    const ExtractLimits tight{pdf.size() - 1, 5s, &looping};
    const auto start = Clock::now();
    EXPECT_EQ(run_extractor_thread(pdf, tight, kImageLimits, kFlags).error(), ExtractError::too_large(pdf.size(), pdf.size() - 1));
    EXPECT_EQ(run_with_deadline(pdf, tight, kImageLimits, kFlags, false, 0).error(),
              ExtractError::too_large(pdf.size(), pdf.size() - 1));
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(count_children(), 0);
  }
  // Exactly the limit is accepted; the flags do not count towards it.
  const ExtractLimits exact{pdf.size(), 10s, &test_helper()};
  EXPECT_TRUE(run_extractor_thread(pdf, exact, kImageLimits, kFlags));
  EXPECT_TRUE(run_with_deadline(pdf, exact, kImageLimits, kFlags, false, 0));
}


TEST(PdfPageImages, DeadlineAndFaultsOfTheHelper) {
  const std::string pdf = sample_pdf();
  {
    const RunnerConfig looping = faulty("loop");
    const ExtractLimits limits{MAX_EXTRACTED_BYTES, 300ms, &looping};
    for (int figure = 0; figure < 3; ++figure) {
      const auto start = Clock::now();
      const auto error = figure == 2 ? run_extractor_thread(pdf, limits, kImageLimits, kFlags).error()
                                     : run_with_deadline(pdf, limits, kImageLimits, kFlags, figure == 1, 0).error();
      const auto took = Clock::now() - start;
      EXPECT_EQ(error, ExtractError::timed_out(300ms));
      EXPECT_EQ(error.text(), "extraction did not finish within 300ms");
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 3s);
      EXPECT_EQ(count_children(), 0);
    }
  }
  for (const char* name : {"segv", "garbage"}) {
    const RunnerConfig fault = faulty(name);
    EXPECT_EQ(run_extractor_thread(pdf, kIndex.on(&fault), kImageLimits, kFlags).error(),
              ExtractError::parse("extractor thread panicked")) << name;
    EXPECT_EQ(run_with_deadline(pdf, kIndex.on(&fault), kImageLimits, kFlags, false, 0).error(),
              ExtractError::parse("extractor thread panicked")) << name;
    EXPECT_EQ(count_children(), 0) << name;
  }
}


TEST(PdfPartlyRead, ThePagesReadAndTheNoteComeThroughTheHelper) {
  const std::string pdf = pdf_fixture::pdf_with_unreadable_last_page();
  auto doc = extract_with_limits(pdf, "pdf", kIndex);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "one\ntwo\nfour\nfive\n");
  EXPECT_EQ(doc->sections,
            (std::vector<DocumentSection>{{"page 1", 0}, {"page 2", 4}, {"page 3", 8}, {"page 4", 13}}));
  EXPECT_EQ(doc->incomplete, "page 5 of 5 could not be read");
  EXPECT_EQ(doc->section_blocks().size(), 4u);
  // A whole file is not marked.
  auto whole = extract_with_limits(pdf_fixture::text_pdf(pdf_fixture::pages_of({"all", "here"})), "pdf", kIndex);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->text, "all\nhere\n");
  EXPECT_EQ(whole->incomplete, std::nullopt);
  EXPECT_EQ(count_children(), 0);
}

TEST(HostileInput, PdfBombsEndInTheHelperWithTheirOwnError) {
  // A page tree that names one page a million times: a clear error, quickly, within the
  // helper's limits (not a helper that ran out of memory). The guard refuses the million-entry
  // array before qpdf parses it.
  const std::string repeated = pdf_fixture::repeated_page_pdf(1'000'000);
  RunnerConfig tight = test_helper();
  tight.memory_limit_bytes = 512u << 20;
  // (A long limit: the outcome is what is tested, not the time on a busy machine.)
  const ExtractLimits patient{kIndex.max_bytes, 120s, &tight};
  auto plan = run_extractor_thread(repeated, patient, kImageLimits, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), ExtractError::too_large(200'001, 200'000, SizeMeasure::PageTreeEntries));
  EXPECT_EQ(plan.error().text(), "the page tree has more than 200000 entries");
  auto render = run_with_deadline(repeated, patient, kImageLimits, {}, false, 0);
  ASSERT_FALSE(render);
  EXPECT_EQ(render.error(), plan.error());

  // An object stream that inflates to a gibibyte: the guard's size failure for every request.
  const std::string bomb = pdf_fixture::object_stream_pdf(std::uint64_t{1} << 30);
  // Timed in a running program: the helper has started, and the child of the request above
  // (which held the million-entry tree) has been torn down and collected.
  (void)extract_with_limits(pdf_fixture::object_stream_pdf(0), "pdf", kIndex.on(&tight));
  const auto start = Clock::now();
  auto text = extract_with_limits(bomb, "pdf", kIndex.on(&tight));
  const auto took = Clock::now() - start;
  auto bomb_plan = run_extractor_thread(bomb, kIndex.on(&tight), kImageLimits, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ExtractErrorKind::TooLarge) << text.error().text();
  // Well under a second on a quiet machine (the guard's own test holds it to that); the bound
  // here only has to tell it from inflating the whole gibibyte, which took 6 to 9 s.
  EXPECT_LT(took, 4s);
  ASSERT_FALSE(bomb_plan);
  EXPECT_EQ(bomb_plan.error(), text.error());
  EXPECT_EQ(count_children(), 0);

  // Within the limit the same tree plans the pages a reader takes of it, as the guard counted
  // them: its Count of 60, but no more than the file's 3 objects.
  auto few = run_extractor_thread(pdf_fixture::repeated_page_pdf(60), kIndex, kImageLimits, {});
  ASSERT_TRUE(few) << few.error().text();
  EXPECT_EQ(few->size(), 3u);
}

// A valid page whose cross-reference table has 100,000 one-entry free subsections spread up to
// 2^31: the PDF reader would hold an entry for every number up to the last (the helper ended in
// a crash). Through the helper the file is refused with its cause, and no helper fault shows.
TEST(HostileInput, CrossReferenceNumbersFarPastTheObjectsAreRefusedWithTheirCause) {
  const std::string page = pdf_fixture::text_pdf(pdf_fixture::pages_of({"hello"}));
  const std::size_t trailer = page.rfind("trailer");
  std::string extra;
  const std::uint64_t step = ((std::uint64_t{1} << 31) - 200) / 100'000;
  for (std::uint64_t k = 0; k < 100'000; ++k) extra += std::to_string(100 + k * step) + " 1\n0000000000 65535 f \n";
  const std::string pdf = page.substr(0, trailer) + extra + page.substr(trailer);
  auto text = extract_with_limits(pdf, "pdf", kIndex);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ExtractError::too_large(100 + 99'999 * step + 1, velmorrith::pdf_guard::MAX_XREF_ENTRIES,
                                                  SizeMeasure::XrefEntries))
      << text.error().text();
  EXPECT_EQ(text.error().text().find("panicked"), std::string::npos);
  EXPECT_EQ(count_children(), 0);
}

// 1,000 pages sharing one Font dictionary of 199,999 entries ended as a helper fault at the
// helper's memory limit, and an XObject dictionary of as many drawn 50 a page ran into the
// deadline: through the helper both are refused with their cause, in far less than either.
TEST(HostileInput, SharedResourcesAreRefusedWithTheirCause) {
  for (const auto& [what, pdf] : {std::pair{"a shared Font dictionary", pdf_shapes::shared_fonts(1'000, 199'999)},
                                  std::pair{"a shared XObject dictionary", pdf_shapes::shared_xobjects(1'000, 199'999, 50)}}) {
    auto text = extract_with_limits(pdf, "pdf", kIndex);
    ASSERT_FALSE(text) << what;
    EXPECT_EQ(text.error().kind, ExtractErrorKind::TooLarge) << what << ": " << text.error().text();
    EXPECT_EQ(text.error().text().find("panicked"), std::string::npos) << what;
  }
  EXPECT_EQ(count_children(), 0);
}

// A reader that runs out of the address space its child may use tells so in plain words: the
// memory is the file's cost, not a fault of the helper.
TEST(HostileInput, AReaderOutOfMemoryIsToldAsSuch) {
#ifdef VELMORRITH_SANITIZE
  GTEST_SKIP() << "sanitizer builds set no address-space limit";
#endif
  const RunnerConfig tight = faulty("tight-memory");
  auto text = extract_with_limits(pdf_shapes::link_pages(50, 200), "pdf", kIndex.on(&tight));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ExtractError::parse("reading it needs more memory than an extraction may use"))
      << text.error().text();
  EXPECT_EQ(text.error().text().find("panicked"), std::string::npos);
  // Any reader: a table of a million rows.
  std::string rows;
  for (int i = 0; i < 1'000'000; ++i) rows += "name,value\n";
  auto table = extract_with_limits(rows, "csv", kIndex.on(&tight));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), text.error()) << table.error().text();
  EXPECT_EQ(count_children(), 0);
}
