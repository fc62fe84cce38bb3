// PDF page images on hand-written documents: the scan and figure plans, rendering by position,
// where images land on a page (matrices, forms, media boxes), and image-object decoding.
#include "velmorrith/doc-extract/pdf_images.hpp"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <chrono>
#include <cmath>

#include "pdf_image_fixture.hpp"
#include "printers.hpp"
#include "velmorrith/doc-extract/pdf_figures.hpp"
#include "velmorrith/doc-extract/pdf_guard.hpp"

namespace pi = velmorrith::pdf_images;
using pdf_image_fixture::DocBuilder;
using pdf_image_fixture::draw_full;
using pdf_image_fixture::ref;
using pdf_fixture::stream;
using velmorrith::doc_extract::ExtractErrorKind;
using Kind = pi::PageImageOutcome::Kind;

namespace {

std::vector<std::string> texts(std::initializer_list<bool> flags) {
  std::vector<bool> v(flags);
  std::vector<std::string> out;
  for (bool b : v) out.emplace_back(b ? "text" : "");
  return out;
}

std::vector<std::string> all_text(std::size_t n) { return std::vector<std::string>(n, "some words"); }

std::vector<pi::PlanEntry> plan(const std::string& pdf, const std::vector<std::string>& page_texts,
                                pi::ImageLimits limits = {}) {
  auto p = pi::plan_images(pdf, page_texts, limits);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p ? *p : std::vector<pi::PlanEntry>{};
}

pi::PageImageOutcome render(const std::string& pdf, const std::vector<std::string>& page_texts, bool figure,
                            std::uint64_t index, pi::ImageLimits limits = {}) {
  auto r = pi::render_planned_image(pdf, page_texts, limits, figure, index);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (!r || !*r) {
    ADD_FAILURE() << "no entry at " << index;
    return pi::PageImageOutcome::skipped("missing", 0);
  }
  return **r;
}

pi::PlanEntry scan(std::uint64_t index, std::uint32_t page, std::optional<std::string> reason = std::nullopt) {
  return {std::move(reason), index, page, false};
}
pi::PlanEntry figure(std::uint64_t index, std::uint32_t page, std::optional<std::string> reason = std::nullopt) {
  return {std::move(reason), index, page, true};
}

// The pages that become figures when each page draws the given content over Im1 (an image of
// 100 × 100) and every page has text.
std::vector<std::uint32_t> figure_pages(const std::vector<std::string>& contents, const std::string& extra_xobjects = "",
                                        DocBuilder* prepared = nullptr) {
  DocBuilder local;
  DocBuilder& b = prepared ? *prepared : local;
  const int img = b.grey_image(100, 100);
  for (const auto& c : contents) b.page(c, "/Im1 " + ref(img) + " " + extra_xobjects);
  std::vector<std::uint32_t> pages;
  for (const auto& e : plan(b.build(), all_text(contents.size()))) {
    EXPECT_TRUE(e.figure);
    pages.push_back(e.page);
  }
  return pages;
}

// A one-page document without text whose only image has the given dictionary and data; the
// outcome of rendering its scan.
pi::PageImageOutcome decode_scan(const std::string& dict, const std::string& data, pi::ImageLimits limits = {},
                                 const std::vector<std::string>& extra_objects = {}) {
  DocBuilder b;
  for (const auto& o : extra_objects) b.add(o);
  const int img = b.image(dict, data);
  b.page(draw_full(), "/Im1 " + ref(img));
  return render(b.build(), texts({false}), false, 0, limits);
}

std::string skipped_reason(const pi::PageImageOutcome& o) {
  EXPECT_EQ(o.kind, Kind::Skipped);
  return o.reason;
}

std::string pixels_of(const pi::PageImageOutcome& o) {
  EXPECT_EQ(o.kind, Kind::Image) << o.reason;
  const std::string& d = o.image.data;
  // Skip the three header lines.
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = d.find('\n', pos) + 1;
  return d.substr(pos);
}

}  // namespace

// ---- Plans ---------------------------------------------------------------------------------

TEST(PdfImagesPlan, PagesWithTextAndSmallPicturesGiveNothing) {
  DocBuilder b;
  const int img = b.grey_image(100, 100);
  b.page("q 61.2 0 0 79.2 0 0 cm /Im1 Do Q", "/Im1 " + ref(img));
  b.page("", "");
  EXPECT_TRUE(plan(b.build(), all_text(2)).empty());
}

TEST(PdfImagesPlan, ScansOfPagesWithoutText) {
  DocBuilder b;
  const int small = b.grey_image(10, 10);
  const int big = b.grey_image(20, 20);
  b.page(draw_full(), "/Im1 " + ref(small) + " /Im2 " + ref(big));
  b.page("", "");                                 // no image at all
  b.page(draw_full(), "/Im1 " + ref(small));
  b.page(draw_full(), "/Im1 " + ref(small));      // beyond the page texts: no text
  const std::string pdf = b.build();
  const auto p = plan(pdf, texts({false, false, true}));
  EXPECT_EQ(p, (std::vector<pi::PlanEntry>{scan(0, 1), scan(1, 2, "no text and no image on this page"), scan(2, 4)}));
  // The largest image is the scan.
  const auto first = render(pdf, texts({false, false, true}), false, 0);
  EXPECT_EQ(first.kind, Kind::Image);
  EXPECT_EQ(first.image.width, 20u);
  EXPECT_EQ(first.image.page, 1u);
  EXPECT_EQ(first.image.format, pi::PageImageFormat::Pgm);
  // Rendering a skipped entry gives its reason; past the end, nothing.
  EXPECT_EQ(skipped_reason(render(pdf, texts({false, false, true}), false, 1)), "no text and no image on this page");
  auto none = pi::render_planned_image(pdf, texts({false, false, true}), {}, false, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto no_figure = pi::render_planned_image(pdf, texts({false, false, true}), {}, true, 0);
  ASSERT_TRUE(no_figure.has_value());
  EXPECT_FALSE(no_figure->has_value());
}

TEST(PdfImagesPlan, EqualAreasTakeTheLaterImage) {
  DocBuilder b;
  const int a = b.grey_image(30, 20, 0x11);
  const int c = b.grey_image(20, 30, 0x22);
  b.page(draw_full(), "/Im1 " + ref(a) + " /Im2 " + ref(c));
  const auto o = render(b.build(), texts({false}), false, 0);
  EXPECT_EQ(o.image.width, 20u);
  EXPECT_EQ(pixels_of(o), std::string(600, '\x22'));
}

TEST(PdfImagesPlan, PageLimitForScans) {
  DocBuilder b;
  const int img = b.grey_image(8, 8);
  for (int i = 0; i < 60; ++i) b.page(draw_full(), "/Im1 " + ref(img));
  const std::string pdf = b.build();
  const auto p = plan(pdf, {});
  ASSERT_EQ(p.size(), 60u);
  for (std::uint64_t i = 0; i < 60; ++i) {
    EXPECT_EQ(p[i], scan(i, static_cast<std::uint32_t>(i + 1),
                         i < 50 ? std::nullopt : std::optional<std::string>("over the 50-page limit for reading scans")));
  }
  const auto o = render(pdf, {}, false, 55);
  EXPECT_EQ(skipped_reason(o), "over the 50-page limit for reading scans");
  EXPECT_EQ(o.page, 56u);
  EXPECT_EQ(plan(pdf, {}, {3, 50, 40'000'000})[3].reason, "over the 3-page limit for reading scans");
}

TEST(PdfImagesPlan, FiguresOncePerDocumentAndNotFromScans) {
  {
    // The same image drawn large on pages 2, 3 and 4: one figure, on page 2.
    EXPECT_EQ(figure_pages({"", draw_full(), draw_full(), draw_full()}), std::vector<std::uint32_t>{2});
  }
  {
    // Named on page 1 without text, drawn large on page 2 with text: a scan, never a figure.
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    b.page("", "/Im1 " + ref(img));
    b.page(draw_full(), "/Im1 " + ref(img));
    const auto p = plan(b.build(), texts({false, true}));
    EXPECT_EQ(p, (std::vector<pi::PlanEntry>{scan(0, 1)}));
  }
  {
    // Drawn large on a page without text first: that page is a scan and the image is seen.
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    const int other = b.grey_image(100, 100);
    b.page(draw_full(), "/Im1 " + ref(img));
    b.page(draw_full() + draw_full("/Im2"), "/Im1 " + ref(img) + " /Im2 " + ref(other));
    EXPECT_EQ(plan(b.build(), texts({false, true})), (std::vector<pi::PlanEntry>{scan(0, 1), figure(0, 2)}));
  }
}

TEST(PdfImagesPlan, FigureMinimumSize) {
  struct Case {
    int w, h;
    bool figure;
  };
  for (const Case c : {Case{64, 64, true}, Case{63, 500, false}, Case{500, 63, false}, Case{2000, 64, true}}) {
    DocBuilder b;
    const int img = b.grey_image(c.w, c.h);
    b.page(draw_full(), "/Im1 " + ref(img));
    EXPECT_EQ(plan(b.build(), all_text(1)).size(), c.figure ? 1u : 0u) << c.w << " x " << c.h;
  }
}

TEST(PdfImagesPlan, FigureLimitStillTakesPositions) {
  DocBuilder b;
  std::string xobjects, content;
  for (int i = 0; i < 51; ++i) {
    xobjects += "/F" + std::to_string(i) + " " + ref(b.grey_image(64, 64, static_cast<unsigned char>(i))) + " ";
    content += draw_full("/F" + std::to_string(i));
  }
  b.page(content, xobjects);
  const std::string pdf = b.build();
  const auto p = plan(pdf, all_text(1));
  ASSERT_EQ(p.size(), 51u);
  for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(p[i], figure(i, 1));
  EXPECT_EQ(p[50], figure(50, 1, "over the 50-figure limit for reading figures"));
  EXPECT_EQ(skipped_reason(render(pdf, all_text(1), true, 50)), "over the 50-figure limit for reading figures");
  // The figures follow the drawing order; render agrees with the plan's positions. Dictionary
  // order is by name (F0, F1, F10, ...), the drawing order by number: entry 7 is F7.
  const auto o = render(pdf, all_text(1), true, 7);
  EXPECT_EQ(pixels_of(o), std::string(64 * 64, '\x07'));
}

TEST(PdfImagesPlan, PlanThenRenderAgree) {
  DocBuilder b;
  std::vector<int> imgs;
  for (int i = 0; i < 4; ++i) imgs.push_back(b.grey_image(70 + i, 70, static_cast<unsigned char>(0x40 + i)));
  for (int i = 0; i < 4; ++i) b.page(draw_full(), "/Im1 " + ref(imgs[i]));
  const std::string pdf = b.build();
  const auto page_texts = texts({false, true, false, true});
  const auto p = plan(pdf, page_texts);
  ASSERT_EQ(p, (std::vector<pi::PlanEntry>{scan(0, 1), scan(1, 3), figure(0, 2), figure(1, 4)}));
  for (const auto& e : p) {
    const auto o = render(pdf, page_texts, e.figure, e.index);
    ASSERT_EQ(o.kind, Kind::Image);
    EXPECT_EQ(o.image.page, e.page);
    EXPECT_EQ(o.image.width, 70u + e.page - 1);
    EXPECT_EQ(pixels_of(o), std::string(o.image.width * 70, static_cast<char>(0x40 + e.page - 1)));
  }
}

// The plans read the pages the guard walked, as the text reader lists them: no more than the
// root's Count (at most the page limit) however many the Kids hold, a page past it never
// resolved (here one holding more references than the guard lets one object hold), and a
// subtree listed twice read twice, so each page's position is its text's.
TEST(PdfImagesPlan, PlansReadThePagesTheGuardCounted) {
  struct Shape {
    const char* name;
    int pages;                         // each drawing its own image over the page
    std::optional<std::size_t> count;  // the root's Count, when not `pages`
    bool wide_last_page;               // the last page holds 300,000 annotation references
    std::size_t planned;
  };
  const Shape shapes[] = {
      {"a Count of 1 over two pages, the second too wide to resolve", 2, 1, true, 1},
      {"a Count of 3 over 400 pages", 400, 3, false, 3},
      {"a Count past the pages listed", 5, 12, false, 5},
      {"a Count of 0", 3, 0, false, 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    DocBuilder b;
    std::string annotations;
    if (shape.wide_last_page) {
      const std::string link = ref(b.add("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] >>")) + " ";
      annotations = "/Annots [";
      for (int i = 0; i < 300'000; ++i) annotations += link;
      annotations += "]";
    }
    for (int i = 0; i < shape.pages; ++i) {
      const int img = b.grey_image(64, 64, static_cast<unsigned char>(i));
      b.page(draw_full(), "/Im1 " + ref(img), "/MediaBox [0 0 612 792]", i + 1 == shape.pages ? annotations : "");
    }
    const std::string pdf = b.build("", {}, shape.count);
    std::vector<pi::PlanEntry> scans, figures;
    for (std::size_t i = 0; i < shape.planned; ++i) {
      scans.push_back(scan(i, static_cast<std::uint32_t>(i + 1)));
      figures.push_back(figure(i, static_cast<std::uint32_t>(i + 1)));
    }
    EXPECT_EQ(plan(pdf, {}), scans);
    EXPECT_EQ(plan(pdf, all_text(static_cast<std::size_t>(shape.pages))), figures);
    // Rendering finds nothing past the pages counted.
    for (const bool figure_list : {false, true}) {
      auto past = pi::render_planned_image(pdf, figure_list ? all_text(static_cast<std::size_t>(shape.pages))
                                                            : std::vector<std::string>{},
                                           {}, figure_list, shape.planned);
      ASSERT_TRUE(past.has_value()) << past.error().text();
      EXPECT_FALSE(past->has_value());
    }
  }

  // A subtree the root lists twice is two runs of its pages, as the text reader numbers them:
  // texts of pages 1 and 3, scans of pages 2 and 4.
  {
    DocBuilder b;
    const int node = b.reserve();
    b.use_parent(node);
    const int with_text = b.page(draw_full(), "/Im1 " + ref(b.grey_image(64, 64, 1)));
    const int scanned = b.page(draw_full(), "/Im1 " + ref(b.grey_image(80, 80, 2)));
    b.set(node, "<< /Type /Pages /Parent " + ref(b.tree()) + " /Kids [" + ref(with_text) + " " + ref(scanned) +
                    "] /Count 2 >>");
    const std::string pdf = b.build("", {node, node}, 4);
    const auto page_texts = texts({true, false, true, false});
    EXPECT_EQ(plan(pdf, page_texts), (std::vector<pi::PlanEntry>{scan(0, 2), scan(1, 4), figure(0, 1)}));
    EXPECT_EQ(render(pdf, page_texts, false, 1).image.page, 4u);
  }

  // A Count past the page limit is the guard's refusal; at the limit, a plan of that many pages
  // however many more the Kids list.
  {
    DocBuilder b;
    const int contents = b.add(stream("", "q Q"));
    for (int i = 0; i < 10'050; ++i) b.page_with_contents(ref(contents), "");
    const std::string pdf = b.build("", {}, velmorrith::pdf_guard::MAX_PAGES);
    const auto p = plan(pdf, {});
    ASSERT_EQ(p.size(), velmorrith::pdf_guard::MAX_PAGES);
    EXPECT_EQ(p.back(), scan(p.size() - 1, static_cast<std::uint32_t>(p.size()),
                              "over the 50-page limit for reading scans"));
  }
}

TEST(PdfImagesPlan, LoadErrorsEndTheRequest) {
  DocBuilder b;
  const int img = b.grey_image(100, 100);
  b.page(draw_full(), "/Im1 " + ref(img));
  const std::string pdf = b.build();
  // Encrypted, even when the empty password opens it.
  const std::string locked = pdf_fixture::encrypt(pdf, "", "owner");
  auto p = pi::plan_images(locked, {}, {});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, ExtractErrorKind::PasswordProtected);
  auto r = pi::render_planned_image(locked, {}, {}, false, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ExtractErrorKind::PasswordProtected);
  auto broken = pi::plan_images("not a pdf", {}, {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ExtractErrorKind::Parse);
}

TEST(PdfImagesPlan, FlagsBecomePageTexts) {
  const bool raw[] = {true, false};
  EXPECT_EQ(pi::page_texts_from_flags(raw), (std::vector<std::string>{"text", ""}));
  // Blank text counts as no text.
  DocBuilder b;
  const int img = b.grey_image(10, 10);
  b.page(draw_full(), "/Im1 " + ref(img));
  EXPECT_EQ(plan(b.build(), {" \n\u3000"}), (std::vector<pi::PlanEntry>{scan(0, 1)}));
}

// ---- Where images land ---------------------------------------------------------------------

TEST(PdfFigures, DrawnAreaAgainstThePage) {
  const double s10 = std::sqrt(0.1), s50 = std::sqrt(0.5);
  const std::string at10 = "q " + std::to_string(612 * s10) + " 0 0 " + std::to_string(792 * s10) + " 0 0 cm /Im1 Do Q ";
  const std::string at50 = "q " + std::to_string(612 * s50) + " 0 0 " + std::to_string(792 * s50) + " 0 0 cm /Im1 Do Q ";
  EXPECT_EQ(figure_pages({draw_full()}), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(figure_pages({at10}).empty());
  EXPECT_EQ(figure_pages({at10 + at50}), std::vector<std::uint32_t>{1});
  EXPECT_EQ(figure_pages({at50 + at10}), std::vector<std::uint32_t>{1});
  // A rotated draw still covers the page: |a·d − b·c|.
  EXPECT_EQ(figure_pages({"0 792 -612 0 612 0 cm /Im1 Do"}), std::vector<std::uint32_t>{1});
  // Exactly a fifth passes.
  EXPECT_EQ(figure_pages({"q 122.4 0 0 792 0 0 cm /Im1 Do Q"}), std::vector<std::uint32_t>{1});
}

TEST(PdfFigures, MatrixOperators) {
  struct Case {
    const char* content;
    bool figure;
  };
  const Case cases[] = {
      {"0.1 0 0 0.1 0 0 5 cm 612 0 0 792 0 0 cm /Im1 Do", true},    // seven numbers: ignored
      {"0.1 0 0 /X 0.1 0 cm 612 0 0 792 0 0 cm /Im1 Do", true},     // a name among six: ignored
      {"/X 0.1 0 0 0.1 0 0 cm 612 0 0 792 0 0 cm /Im1 Do", false},  // six numbers and a name: applied
      {"0.01 0 0 0.01 0 0 cm Q 612 0 0 792 0 0 cm /Im1 Do", true},  // Q without q: start matrix
      {"q 612 0 0 792 0 0 cm Q /Im1 Do", false},                    // q/Q restore
      {"612 0 0 792 0 0 cm (x) Do", false},                         // Do without a name
      {"612 0 0 792 0 0 cm /Nope Do", false},                       // unknown name
  };
  for (const Case& c : cases) EXPECT_EQ(figure_pages({c.content}).size(), c.figure ? 1u : 0u) << c.content;
}

TEST(PdfFigures, FormsScaleAndNest) {
  {
    // 6% of the page outside a form is too small; inside a form scaling by 2 it is 24%.
    const double s = std::sqrt(0.06);
    const std::string cm = std::to_string(612 * s) + " 0 0 " + std::to_string(792 * s) + " 0 0 cm ";
    EXPECT_TRUE(figure_pages({cm + "/Im1 Do"}).empty());
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    const int form = b.form(cm + "/Im1 Do", "/Matrix [2 0 0 2 0 0] /Resources << /XObject << /Im1 " + ref(img) + " >> >>");
    b.page("/Fm Do", "/Fm " + ref(form));
    EXPECT_EQ(plan(b.build(), all_text(1)).size(), 1u);
  }
  for (int levels : {4, 5}) {
    // Forms nested `levels` deep, the innermost drawing the image; resources inherited.
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    std::string inner = draw_full();
    std::string xobjects = "/Im1 " + ref(img);
    int last = 0;
    for (int i = 0; i < levels; ++i) {
      last = b.form(inner);
      const std::string name = "/L" + std::to_string(i);
      xobjects += " " + name + " " + ref(last);
      inner = name + " Do";
    }
    b.page(inner, xobjects);
    EXPECT_EQ(plan(b.build(), all_text(1)).size(), levels == 4 ? 1u : 0u) << levels << " levels";
  }
}

TEST(PdfFigures, MediaBoxInheritance) {
  {
    DocBuilder b;
    const int mid = b.reserve();
    b.use_parent(mid);
    const int img = b.grey_image(100, 100);
    const int page = b.page("q 100 0 0 100 0 0 cm /Im1 Do Q", "/Im1 " + ref(img), "");
    b.set(mid, "<< /Type /Pages /Parent " + ref(b.tree()) + " /Kids [" + ref(page) + "] /Count 1 >>");
    // The grandparent's box is 200 × 200: the draw covers a quarter of it.
    const std::string pdf = b.build("/MediaBox [0 0 200 200]", {mid});
    EXPECT_EQ(plan(pdf, all_text(1)).size(), 1u);
  }
  {
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    b.page(draw_full(), "/Im1 " + ref(img), "");
    EXPECT_TRUE(plan(b.build(), all_text(1)).empty());  // no MediaBox anywhere
  }
}

TEST(PdfFigures, UndecodableContentFallsBackToLargeResources) {
  DocBuilder b;
  const int big = b.grey_image(300, 300);
  const int narrow = b.grey_image(299, 1000);
  // Content whose filter cannot be decoded (JPEG data that holds no frame, so the guard lets it by).
  const int contents = b.add(stream("/Filter /DCTDecode", "garbage"));
  b.page_with_contents(ref(contents), "/A " + ref(big) + " /B " + ref(narrow));
  const std::string pdf = b.build();
  EXPECT_EQ(plan(pdf, all_text(1)), (std::vector<pi::PlanEntry>{figure(0, 1)}));
  EXPECT_EQ(render(pdf, all_text(1), true, 0).image.width, 300u);
}

// Forms drawn many times inside forms drawn many times: each form is parsed once and the walk
// stops at the work budget instead of running for 1000⁴ draws. The guard refuses such a file
// before any reader draws it (each draw decodes the form again), so the walk is run on the
// document as qpdf loads it.
TEST(PdfFigures, ReusedFormsAreParsedOnceAndBounded) {
  DocBuilder b;
  const int img = b.grey_image(100, 100);
  std::string xobjects = "/Im1 " + ref(img);
  std::string inner = draw_full();
  for (int i = 0; i < 4; ++i) {
    const int f = b.form(inner);
    const std::string name = "/F" + std::to_string(i);
    xobjects += " " + name + " " + ref(f);
    inner.clear();
    for (int k = 0; k < 1000; ++k) inner += name + " Do ";
  }
  b.page(inner, xobjects);
  const std::string pdf = b.build();

  const auto guarded = velmorrith::pdf_guard::load_guarded(pdf);
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().kind, ExtractErrorKind::TooLarge);

  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("forms", pdf.data(), pdf.size());
  const QPDFObjGen og = q.getAllPages().at(0).getObjGen();
  pi::FormCache cache;
  const auto start = std::chrono::steady_clock::now();
  const auto found = pi::figure_candidates(
      q, {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())}, cache);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // sanitizer builds are slow
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(cache.forms_parsed(), 4u);
  EXPECT_LE(cache.work_done(), pi::FORM_WORK_BUDGET + 1);
  EXPECT_GE(cache.work_done(), pi::FORM_WORK_BUDGET);
}

// Page content shared by many pages is parsed once; walking it again is paid from the same
// budget, and each page still resolves its names against its own resources.
TEST(PdfFigures, SharedPageContent) {
  {
    DocBuilder b;
    const int a = b.grey_image(100, 100, 0x0A);
    const int c = b.grey_image(100, 100, 0x0C);
    const int contents = b.add(stream("", draw_full()));
    b.page_with_contents(ref(contents), "/Im1 " + ref(a));
    b.page_with_contents(ref(contents), "/Im1 " + ref(c));
    const std::string pdf = b.build();
    EXPECT_EQ(plan(pdf, all_text(2)), (std::vector<pi::PlanEntry>{figure(0, 1), figure(1, 2)}));
    EXPECT_EQ(pixels_of(render(pdf, all_text(2), true, 1)), std::string(100 * 100, '\x0C'));
  }
  {
    DocBuilder b;
    const int img = b.grey_image(100, 100);
    const int resources = b.add("<< /XObject << /Im1 " + ref(img) + " >> >>");
    std::string content = draw_full();
    // 48 KB drawn by 1000 pages: under the guard's budget, which counts each page's decoding.
    for (int i = 0; i < 12'000; ++i) content += "q Q ";
    const int contents = b.add(stream("", content));
    for (int i = 0; i < 1000; ++i) b.page_with_contents(ref(contents), "", "/MediaBox [0 0 612 792]", "");
    // Point every page at the one shared resources dictionary.
    std::string pdf = b.build();
    for (std::size_t at = 0; (at = pdf.find("/Resources << /XObject <<  >> >>", at)) != std::string::npos;) {
      pdf.replace(at, 32, "/Resources " + ref(resources) + std::string(32 - 11 - ref(resources).size(), ' '));
    }
    EXPECT_EQ(plan(pdf, all_text(1000)), (std::vector<pi::PlanEntry>{figure(0, 1)}));
    auto doc = velmorrith::pdf_guard::load_guarded(pdf);
    ASSERT_TRUE(doc.has_value());
    pi::FormCache cache(doc->pages);
    std::size_t found = 0;
    for (QPDFObjectHandle page : *doc->pages) {
      const QPDFObjGen og = page.getObjGen();
      found += pi::figure_candidates(
                   *doc->qpdf, {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())}, cache)
                   .size();
    }
    // 1000 walks of 24,001 operations would be 24 million; the budget stops the repeats.
    EXPECT_EQ(cache.work_done(), pi::FORM_WORK_BUDGET);
    EXPECT_GE(found, 200u);
    EXPECT_LT(found, 1000u);
  }
}

// ---- Decoding image objects ----------------------------------------------------------------

TEST(PdfImageDecode, SizeAndPixelBudget) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a jpeg";
  auto with_size = [&](const std::string& w, const std::string& h, pi::ImageLimits limits = {}) {
    return decode_scan("/Width " + w + " /Height " + h + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                       jpeg, limits);
  };
  for (auto [w, h] : {std::pair{"0", "10"}, {"10", "-5"}, {"4294967296", "1"}}) {
    EXPECT_EQ(skipped_reason(with_size(w, h)), "the image has an invalid size") << w << " x " << h;
  }
  // JPEG data passes through byte for byte, whatever the dictionary says otherwise.
  const auto ok = with_size("8000", "5000");
  ASSERT_EQ(ok.kind, Kind::Image);
  EXPECT_EQ(ok.image.data, jpeg);
  EXPECT_EQ(ok.image.format, pi::PageImageFormat::Jpeg);
  EXPECT_EQ(ok.image.width, 8000u);
  EXPECT_EQ(ok.image.height, 5000u);
  EXPECT_EQ(skipped_reason(with_size("8001", "5000")), "the image is too large (8001 \u00D7 5000)");
  EXPECT_EQ(with_size("40000000", "1").kind, Kind::Image);
  EXPECT_EQ(skipped_reason(with_size("40000001", "1")), "the image is too large (40000001 \u00D7 1)");
  EXPECT_EQ(skipped_reason(with_size("11", "10", {50, 50, 100})), "the image is too large (11 \u00D7 10)");
  // The budget is checked before the data: a huge declared image with no data at all.
  EXPECT_EQ(skipped_reason(decode_scan("/Width 100000 /Height 100000 /ColorSpace /DeviceGray /BitsPerComponent 8", "")),
            "the image is too large (100000 \u00D7 100000)");
}

TEST(PdfImageDecode, RefusedEncodingsAndColourSpaces) {
  struct Case {
    std::string dict;
    std::string reason;
  };
  const std::string size = "/Width 2 /Height 1 /BitsPerComponent 8 ";
  const Case cases[] = {
      {size + "/ColorSpace /DeviceGray /Filter [/FlateDecode /DCTDecode]", "unsupported image encoding FlateDecode, DCTDecode"},
      {size + "/ColorSpace /DeviceGray /Filter /ASCII85Decode", "unsupported image encoding ASCII85Decode"},
      {size + "/ColorSpace /DeviceGray /Filter /LZWDecode", "unsupported image encoding LZWDecode"},
      {size, "unsupported colour space (none)"},
      {size + "/ColorSpace []", "unsupported colour space (none)"},
      {size + "/ColorSpace 5", "unsupported colour space (none)"},
      {size + "/ColorSpace /DeviceCMYK", "unsupported colour space DeviceCMYK"},
      {size + "/ColorSpace [/Separation /Black /DeviceGray 1 0 R]", "unsupported colour space Separation"},
      {size + "/ColorSpace [/Indexed /DeviceRGB 255]", "an Indexed colour space without its palette"},
      {size + "/ColorSpace [/Indexed /DeviceRGB 1 5]", "an Indexed colour space without its palette"},
      {size + "/ColorSpace [/Indexed /DeviceCMYK 1 <00000000>]", "unsupported colour space DeviceCMYK"},
      {size + "/ColorSpace /ICCBased", "an ICCBased colour space without its profile"},
      {size + "/ColorSpace [/ICCBased]", "an ICCBased colour space without its profile"},
      {size + "/ColorSpace [/ICCBased 5]", "an ICCBased colour space without its profile"},
      {"/Width 2 /Height 1 /BitsPerComponent 16 /ColorSpace /DeviceGray", "unsupported 16-bit image"},
      {"/Width 2 /Height 1 /BitsPerComponent 1 /ColorSpace /DeviceRGB", "unsupported 1-bit image"},
      {"/Width 2 /Height 1 /BitsPerComponent 4 /ColorSpace /DeviceGray", "unsupported 4-bit image"},
      {size + "/ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor 2 >>", "unsupported predictor 2"},
      {size + "/ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor -1 >>", "unsupported predictor -1"},
      {size + "/ColorSpace /DeviceGray /Filter /FlateDecode", "the image data could not be decompressed: incorrect header check"},
  };
  for (const Case& c : cases) EXPECT_EQ(skipped_reason(decode_scan(c.dict, "\x01\x02\x03\x04")), c.reason) << c.dict;
  // ICC profiles by their component count.
  const std::string icc4 = stream("/N 4", "profile");
  const std::string icc_none = stream("", "profile");
  EXPECT_EQ(skipped_reason(decode_scan(size + "/ColorSpace [/ICCBased 3 0 R]", "ab", {}, {icc4})),
            "unsupported colour space ICCBased with 4 components");
  EXPECT_EQ(skipped_reason(decode_scan(size + "/ColorSpace [/ICCBased 3 0 R]", "ab", {}, {icc_none})),
            "an ICCBased colour space without its component count");
  const auto icc1 = decode_scan(size + "/ColorSpace [/ICCBased 3 0 R]", "ab", {}, {stream("/N 1", "profile")});
  EXPECT_EQ(pixels_of(icc1), "ab");
  EXPECT_EQ(icc1.image.format, pi::PageImageFormat::Pgm);
}

TEST(PdfImageDecode, SampleLayouts) {
  {
    // RGB 2 × 1: an 11-byte header and six samples.
    const auto o = decode_scan("/Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB", "abcdef");
    ASSERT_EQ(o.kind, Kind::Image);
    EXPECT_EQ(o.image.data, "P6\n2 1\n255\nabcdef");
    EXPECT_EQ(o.image.format, pi::PageImageFormat::Ppm);
  }
  {
    // One byte short fails; one byte long decodes.
    const std::string dict = "/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray";
    EXPECT_EQ(skipped_reason(decode_scan(dict, "abc")), "the image data is shorter than its size says");
    EXPECT_EQ(decode_scan(dict, "abcde").image.data, "P5\n2 2\n255\nabcd");
  }
  {
    // 1-bit grey, 10 pixels wide: 2 bytes a row, set bits white.
    const auto o = decode_scan("/Width 10 /Height 2 /BitsPerComponent 1 /ColorSpace /DeviceGray",
                               std::string("\xA5\xC0\x01\x40", 4));
    const std::string w(1, '\xFF'), k(1, '\0');
    EXPECT_EQ(pixels_of(o), w + k + w + k + k + w + k + w + w + w + k + k + k + k + k + k + k + w + k + w);
  }
  {
    // Indexed over RGB with two palette entries: index 3 is past the palette and black.
    const auto o = decode_scan("/Width 3 /Height 1 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceRGB 1 (ABCDEF)]",
                               std::string("\x01\x00\x03", 3));
    EXPECT_EQ(o.image.format, pi::PageImageFormat::Ppm);
    EXPECT_EQ(pixels_of(o), std::string("DEFABC\0\0\0", 9));
  }
  {
    // 2-bit indices over grey, the palette a compressed stream.
    const std::string palette = stream("/Filter /FlateDecode", pdf_fixture::zlib_compress("\x10\x20\x30\x40"));
    const auto o = decode_scan("/Width 5 /Height 1 /BitsPerComponent 2 /ColorSpace [/Indexed /DeviceGray 3 3 0 R]",
                               std::string("\x1B\x80", 2), {}, {palette});
    EXPECT_EQ(o.image.format, pi::PageImageFormat::Pgm);
    EXPECT_EQ(pixels_of(o), "\x10\x20\x30\x40\x30");
  }
  {
    // A palette stream that cannot be decoded.
    const std::string palette = stream("/Filter /FlateDecode", "not zlib");
    const auto o = decode_scan("/Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceGray 3 3 0 R]",
                               std::string("\x00", 1), {}, {palette});
    EXPECT_EQ(skipped_reason(o).rfind("the palette could not be read: ", 0), 0u) << o.reason;
  }
}

namespace {

// PNG row filtering of `rows` (each row_bytes long) with the given type per row.
std::string png_filter(const std::vector<std::string>& rows, const std::vector<int>& types, std::size_t bpp) {
  std::string out;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    out.push_back(static_cast<char>(types[y]));
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      const int v = static_cast<std::uint8_t>(rows[y][x]);
      const int a = x >= bpp ? static_cast<std::uint8_t>(rows[y][x - bpp]) : 0;
      const int b = y > 0 ? static_cast<std::uint8_t>(rows[y - 1][x]) : 0;
      const int c = (y > 0 && x >= bpp) ? static_cast<std::uint8_t>(rows[y - 1][x - bpp]) : 0;
      int pred = 0;
      switch (types[y]) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      out.push_back(static_cast<char>((v - pred) & 0xFF));
    }
  }
  return out;
}

}  // namespace

TEST(PdfImageDecode, FlateAndPngPredictors) {
  const std::vector<std::string> rows = {std::string("\x10\x20\x30\xF0\xE0\xD0", 6), std::string("\x11\x22\x33\x44\x55\x66", 6),
                                         std::string("\xFF\x00\xFF\x00\x80\x7F", 6), std::string("\x01\x02\x03\x04\x05\x06", 6),
                                         std::string("\x90\x90\x90\x10\x10\x10", 6)};
  std::string all;
  for (const auto& r : rows) all += r;
  const std::string rgb = "/Width 2 /Height 5 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode ";
  // Plain zlib.
  EXPECT_EQ(pixels_of(decode_scan(rgb, pdf_fixture::zlib_compress(all))), all);
  // Predictor 15: every row by its own type byte (0 to 4).
  const std::string filtered = png_filter(rows, {0, 1, 2, 3, 4}, 3);
  EXPECT_EQ(pixels_of(decode_scan(rgb + "/DecodeParms << /Predictor 15 /Colors 1 /Columns 99 >>",
                                  pdf_fixture::zlib_compress(filtered))),
            all);
  EXPECT_EQ(pixels_of(decode_scan(rgb + "/DecodeParms << /Predictor 10 >>", pdf_fixture::zlib_compress(filtered))), all);
  std::string bad = filtered;
  bad[7 * 2] = 5;  // the third row's type byte
  EXPECT_EQ(skipped_reason(decode_scan(rgb + "/DecodeParms << /Predictor 12 >>", pdf_fixture::zlib_compress(bad))),
            "unsupported PNG row filter 5");
  EXPECT_EQ(skipped_reason(decode_scan(rgb + "/DecodeParms << /Predictor 12 >>",
                                       pdf_fixture::zlib_compress(filtered.substr(0, 7 * 4 + 6)))),
            "the image data is shorter than its size says");
  // A stream that inflates far past its size is cut off, not held.
  const auto huge = decode_scan("/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode",
                                pdf_fixture::zlib_zeros(100'000'000));
  EXPECT_EQ(pixels_of(huge), std::string(4, '\0'));
}

// Damaged files: whatever survives loading plans without faults, and every planned position
// renders the entry of the same page.
TEST(PdfImagesRobustness, MutatedDocumentsKeepPlanAndRenderInStep) {
  DocBuilder b;
  const int grey = b.grey_image(64, 64);
  const int rgb = b.image("/Width 70 /Height 70 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode "
                          "/DecodeParms << /Predictor 15 >>",
                          pdf_fixture::zlib_compress(std::string(70 * 71 * 3, '\x01')));
  const int indexed = b.image("/Width 80 /Height 80 /ColorSpace [/Indexed /DeviceRGB 1 (ABCDEF)] /BitsPerComponent 1",
                              std::string(10 * 80, '\x5A'));
  const int form = b.form("q 612 0 0 792 0 0 cm /Im3 Do Q /Fm Do", "/Matrix [1 0 0 1 0 0]");
  const std::string xobjects = "/Im1 " + ref(grey) + " /Im2 " + ref(rgb) + " /Im3 " + ref(indexed) + " /Fm " + ref(form);
  b.page(draw_full() + draw_full("/Im2"), xobjects);
  b.page("/Fm Do 0.5 0 0 0.5 0 0 cm /Im1 Do", xobjects);
  b.page("", xobjects);
  const std::string base = b.build();
  const auto page_texts = texts({true, true, false});
  ASSERT_EQ(plan(base, page_texts),
            (std::vector<pi::PlanEntry>{scan(0, 3), figure(0, 1), figure(1, 1), figure(2, 2)}));
  EXPECT_EQ(render(base, page_texts, false, 0).image.width, 80u);
  EXPECT_EQ(render(base, page_texts, true, 1).image.width, 70u);
  EXPECT_EQ(render(base, page_texts, true, 2).image.width, 80u);

  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int planned = 0;
  for (int round = 0; round < 150; ++round) {
    std::string pdf = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % pdf.size();
      switch (next() % 3) {
        case 0: pdf[at] = static_cast<char>(next()); break;
        case 1: pdf.erase(at, 1 + next() % 16); break;
        default: pdf.insert(at, std::string(1 + next() % 8, static_cast<char>("0 /[]<>()R"[next() % 10]))); break;
      }
    }
    auto p = pi::plan_images(pdf, page_texts, {});
    if (!p) continue;
    ++planned;
    for (const auto& entry : *p) {
      auto r = pi::render_planned_image(pdf, page_texts, {}, entry.figure, entry.index);
      ASSERT_TRUE(r.has_value()) << round;
      ASSERT_TRUE(r->has_value()) << round;
      EXPECT_EQ((*r)->page, entry.page) << round;
      EXPECT_NE((*r)->kind, Kind::Pending) << round;
    }
  }
  EXPECT_GT(planned, 0);
}
