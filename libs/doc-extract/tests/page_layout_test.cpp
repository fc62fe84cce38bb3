// Page images for text recognition and the ruled-table verdict, on synthetic rasters.
#include "velmorrith/doc-extract/page_layout.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <string>
#include <vector>

namespace pl = velmorrith::page_layout;

namespace {

// A white raster to draw on.
struct Canvas {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Canvas(std::uint32_t w_, std::uint32_t h_, std::uint8_t fill = 255) : w(w_), h(h_), px(std::size_t(w_) * h_, fill) {}
  void rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t v = 0) {
    for (std::uint32_t y = y0; y <= y1; ++y)
      for (std::uint32_t x = x0; x <= x1; ++x) px[std::size_t(y) * w + x] = v;
  }
  void hline(std::uint32_t y, std::uint32_t x0, std::uint32_t x1) { rect(x0, y, x1, y); }
  void vline(std::uint32_t x, std::uint32_t y0, std::uint32_t y1) { rect(x, y0, x, y1); }
  pl::DecodedImage image() const { return {px, w, h}; }
  std::string pgm() const {
    std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    s.append(reinterpret_cast<const char*>(px.data()), px.size());
    return s;
  }
};

std::string png_bytes(std::uint32_t w, std::uint32_t h, png_uint_32 format, const void* data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, data, 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, data, 0, nullptr));
  out.resize(size);
  return out;
}

png_uint_32 png_format_of(const std::string& bytes, std::uint32_t& w, std::uint32_t& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  w = img.width;
  h = img.height;
  const png_uint_32 f = img.format;
  png_image_free(&img);
  return f;
}

pl::RuledLine line(std::uint64_t start, std::uint64_t end, double intercept, double slope = 0) {
  return {start, end, intercept, slope, 1.0};
}

}  // namespace

// ---- Crossing test and filter -------------------------------------------------------------

TEST(LinesCross, EndsAndTolerance) {
  const pl::RuledLine h = line(10, 100, 50);
  struct Case { double column; bool crosses; };
  for (const Case c : {Case{30, true}, Case{103, true}, Case{104, false}, Case{7, true}, Case{6, false}}) {
    EXPECT_EQ(pl::lines_cross(h, line(20, 80, c.column)), c.crosses) << "vertical on column " << c.column;
  }
  const pl::RuledLine v = line(20, 80, 30);
  for (const Case c : {Case{83, true}, Case{17, true}, Case{84, false}, Case{16, false}}) {
    EXPECT_EQ(pl::lines_cross(line(10, 100, c.column), v), c.crosses) << "horizontal on row " << c.column;
  }
}

TEST(LinesCross, SlopedAndParallel) {
  EXPECT_TRUE(pl::lines_cross(line(0, 100, 10, 0.5), line(0, 100, 40)));   // meets at (40, 30)
  EXPECT_TRUE(pl::lines_cross(line(0, 100, 30), line(0, 100, 40, 0.5)));   // meets at (55, 30)
  // Lines just beyond the tolerance of those points do not meet.
  EXPECT_FALSE(pl::lines_cross(line(0, 100, 10, 0.5), line(0, 26, 40)));
  EXPECT_FALSE(pl::lines_cross(line(0, 51, 30), line(0, 100, 40, 0.5)));
  EXPECT_FALSE(pl::lines_cross(line(0, 1000, 5, 1.0), line(0, 1000, 7, 1.0)));
  EXPECT_FALSE(pl::lines_cross(line(0, 1000, 5, 0.9999995), line(0, 1000, 7, 1.0)));
}

TEST(CrossedHorizontals, KeepsThoseCrossingThreeInOrder) {
  const std::vector<pl::RuledLine> verticals = {line(0, 100, 20), line(0, 100, 40), line(0, 100, 60)};
  const std::vector<pl::RuledLine> horizontals = {
      line(0, 100, 10),  // crosses all three
      line(0, 45, 20),   // crosses 20 and 40 only
      line(0, 100, 30),  // crosses all three
  };
  const auto kept = pl::crossed_horizontals(horizontals, verticals);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], &horizontals[0]);
  EXPECT_EQ(kept[1], &horizontals[2]);
  EXPECT_TRUE(pl::crossed_horizontals({}, verticals).empty());
  EXPECT_TRUE(pl::crossed_horizontals(horizontals, {}).empty());
  // Identical vertical records each count.
  const std::vector<pl::RuledLine> twice = {line(0, 100, 20), line(0, 100, 20), line(0, 100, 20)};
  EXPECT_EQ(pl::crossed_horizontals(horizontals, twice).size(), 3u);
}

// ---- Line segments ----------------------------------------------------------------------

namespace {
std::vector<std::uint8_t> mask_with_row_runs(std::uint32_t w, std::uint32_t h, std::uint32_t row,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
  std::vector<std::uint8_t> m(std::size_t(w) * h, 0);
  for (auto [a, b] : runs)
    for (std::uint32_t x = a; x <= b; ++x) m[std::size_t(row) * w + x] = 1;
  return m;
}
std::vector<std::uint8_t> mask_with_column_run(std::uint32_t w, std::uint32_t h, std::uint32_t col, std::uint32_t a,
                                               std::uint32_t b) {
  std::vector<std::uint8_t> m(std::size_t(w) * h, 0);
  for (std::uint32_t y = a; y <= b; ++y) m[std::size_t(y) * w + col] = 1;
  return m;
}
}  // namespace

TEST(DetectLines, MinimumRunLengths) {
  struct Case { std::uint32_t length; std::uint32_t run; bool found; };
  // Horizontal: 15 percent of the width, at least 40.
  for (const Case c : {Case{1000, 150, true}, Case{1000, 149, false}, Case{200, 40, true}, Case{200, 39, false}}) {
    const auto m = mask_with_row_runs(c.length, 9, 4, {{10, 10 + c.run - 1}});
    EXPECT_EQ(pl::detect_lines(m, c.length, 9, pl::Direction::Horizontal).size(), c.found ? 1u : 0u)
        << c.length << " wide, run " << c.run;
  }
  // Vertical: a fiftieth of the height, at least 15.
  for (const Case c : {Case{1200, 24, true}, Case{1200, 23, false}, Case{600, 15, true}, Case{600, 14, false}}) {
    const auto m = mask_with_column_run(9, c.length, 4, 10, 10 + c.run - 1);
    EXPECT_EQ(pl::detect_lines(m, 9, c.length, pl::Direction::Vertical).size(), c.found ? 1u : 0u)
        << c.length << " high, run " << c.run;
  }
}

TEST(DetectLines, GapsOfTwoJoinThreeSplit) {
  auto m = mask_with_row_runs(200, 11, 5, {{0, 49}, {52, 101}});  // gap 50..51
  auto lines = pl::detect_lines(m, 200, 11, pl::Direction::Horizontal);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].start, 0u);
  EXPECT_EQ(lines[0].end, 101u);

  m = mask_with_row_runs(200, 11, 5, {{0, 49}, {53, 102}});  // gap 50..52
  lines = pl::detect_lines(m, 200, 11, pl::Direction::Horizontal);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].end, 49u);
  EXPECT_EQ(lines[1].start, 53u);

  m = mask_with_row_runs(200, 11, 5, {{0, 29}, {33, 62}});  // two short pieces, each under 40
  EXPECT_TRUE(pl::detect_lines(m, 200, 11, pl::Direction::Horizontal).empty());
}

TEST(DetectLines, FitOfAFlatRuleAndThickBars) {
  const auto m = mask_with_row_runs(300, 20, 7, {{20, 279}});
  const auto lines = pl::detect_lines(m, 300, 20, pl::Direction::Horizontal);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].slope, 0.0);
  EXPECT_DOUBLE_EQ(lines[0].intercept, 7.0);  // seen on rows 6, 7 and 8
  EXPECT_DOUBLE_EQ(lines[0].thickness, 3.0);

  // A filled bar 30 cells high on a page 1,200 cells high is thicker than the cap of 20.
  Canvas bar(800, 1200);
  bar.rect(100, 500, 700, 529);
  std::vector<std::uint8_t> mask(bar.px.size());
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = bar.px[i] < 128;
  EXPECT_TRUE(pl::detect_lines(mask, 800, 1200, pl::Direction::Horizontal).empty());

  // A sloped rule: one row lower every 50 columns.
  std::vector<std::uint8_t> slope(std::size_t(400) * 40, 0);
  for (std::uint32_t x = 0; x < 400; ++x) slope[std::size_t(10 + x / 50) * 400 + x] = 1;
  const auto sl = pl::detect_lines(slope, 400, 40, pl::Direction::Horizontal);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_NEAR(sl[0].slope, 0.02, 0.002);
}

// ---- Reduction and verdict --------------------------------------------------------------

TEST(ReduceForLayout, Factors) {
  struct Case { std::uint32_t w, h, rw, rh; };
  for (const Case c : {Case{6000, 4500, 1200, 900}, Case{1201, 100, 601, 50}, Case{1200, 800, 1200, 800}}) {
    const Canvas page(c.w, c.h, 200);
    const auto r = pl::reduce_for_layout(page.image());
    EXPECT_EQ(r.width, c.rw);
    EXPECT_EQ(r.height, c.rh);
  }
  // Averages are truncated; the short last column averages only its own pixels.
  Canvas page(1201, 2);
  page.rect(0, 0, 0, 1, 0);      // first column black: cell 0 averages 0 and 255 -> 127
  page.rect(1200, 0, 1200, 1, 10);  // last column alone in its cell
  const auto r = pl::reduce_for_layout(page.image());
  EXPECT_EQ(r.pixels[0], 127);
  EXPECT_EQ(r.pixels[600], 10);
}

namespace {
// A grid of full-length rules on a 900 x 900 page.
Canvas grid(std::vector<std::uint32_t> rows, std::vector<std::uint32_t> cols, std::uint32_t top = 100,
            std::uint32_t bottom = 800, std::uint32_t left = 100, std::uint32_t right = 800) {
  Canvas c(900, 900);
  for (auto y : rows) c.hline(y, left, right);
  for (auto x : cols) c.vline(x, top, bottom);
  return c;
}
}  // namespace

TEST(RuledTable, Verdicts) {
  EXPECT_FALSE(pl::is_ruled_table(Canvas(900, 900).image())) << "blank page";
  EXPECT_TRUE(pl::is_ruled_table(grid({100, 300, 500, 800}, {100, 300, 500, 800}).image())) << "4 x 4 grid";
  EXPECT_FALSE(pl::is_ruled_table(grid({100, 300, 500, 800}, {100, 800}).image())) << "box with 2 verticals";
  EXPECT_TRUE(pl::is_ruled_table(grid({100, 450, 800}, {100, 450, 800}).image())) << "3 x 3 grid";
  EXPECT_FALSE(pl::is_ruled_table(grid({100, 450, 800}, {100, 800}).image())) << "3 rules, 2 verticals";
  // A page of text-like blocks has no rules.
  Canvas text(900, 900);
  for (std::uint32_t y = 100; y < 800; y += 30)
    for (std::uint32_t x = 100; x < 800; x += 14) text.rect(x, y, x + 8, y + 12);
  EXPECT_FALSE(pl::is_ruled_table(text.image()));
  // Through the decoder, and its errors unchanged.
  EXPECT_EQ(pl::detect_ruled_table(grid({100, 300, 500, 800}, {100, 300, 500, 800}).pgm(), pl::DEFAULT_MAX_PIXELS), true);
  EXPECT_EQ(pl::detect_ruled_table("nope", pl::DEFAULT_MAX_PIXELS).error(), "The image format could not be determined");
}

TEST(RuledTable, LargePageIsReducedFirst) {
  // 3,600 x 3,600 pixels reduce by 3; rules 3 pixels thick become rules one cell thick.
  Canvas c(3600, 3600);
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t at = 300 + k * 900;
    c.rect(300, at, 3000, at + 2);
    c.rect(at, 300, at + 2, 3000);
  }
  EXPECT_TRUE(pl::is_ruled_table(c.image()));
}

// ---- Threshold, turning, rule removal, PGM output --------------------------------------

TEST(OtsuThreshold, SingleValueAndTwoLevels) {
  std::array<std::uint64_t, 256> hist{};
  hist[128] = 1000;
  EXPECT_EQ(pl::otsu_threshold(hist, 1000), 0);
  hist = {};
  hist[20] = 100;
  hist[230] = 900;
  EXPECT_EQ(pl::otsu_threshold(hist, 1000), 21);  // first value that separates the two levels
}

TEST(PreparePage, QuarterTurnsGiveThePgmSize) {
  Canvas c(100, 50);
  c.px[0] = 0;  // top-left pixel black
  const std::string bytes = c.pgm();
  auto header_of = [](const std::string& pgm) { return pgm.substr(0, pgm.find("255\n") + 4); };
  auto one = pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(header_of(*one), "P5\n50 100\n255\n");
  const std::size_t header = header_of(*one).size();
  ASSERT_EQ(one->size(), header + 5000);
  // Clockwise: the top-left pixel goes to the top-right corner.
  EXPECT_EQ(static_cast<std::uint8_t>((*one)[header + 49]), 0);
  EXPECT_EQ(*pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 4),
            *pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 0));
  EXPECT_EQ(*pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 7),
            *pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 3));
  EXPECT_EQ(*pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 0), bytes);
  // Two turns: top-left goes to bottom-right; three: to bottom-left.
  const auto two = *pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 2);
  EXPECT_EQ(static_cast<std::uint8_t>(two.back()), 0);
  const auto three = *pl::prepare_page_for_ocr(bytes, pl::DEFAULT_MAX_PIXELS, false, 3);
  EXPECT_EQ(static_cast<std::uint8_t>(three[header + 99 * 50]), 0);
}

TEST(PreparePage, RuleRemoval) {
  // A 1-pixel rule across a 1,200-pixel page goes, with the rows above and below.
  Canvas wide(1200, 40);
  wide.hline(20, 0, 1199);
  wide.rect(10, 21, 12, 21, 100);  // mid-grey ink touching the rule from below
  wide.rect(10, 30, 12, 32);       // a letter-sized blot that stays
  auto out = pl::prepare_page_for_ocr(wide.pgm(), pl::DEFAULT_MAX_PIXELS, true, 0);
  ASSERT_TRUE(out);
  const std::size_t header = out->size() - wide.px.size();
  auto at = [&](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>((*out)[header + y * 1200 + x]); };
  EXPECT_EQ(at(600, 20), 255);
  EXPECT_EQ(at(11, 21), 255);
  EXPECT_EQ(at(11, 31), 0);

  // 59 pixels on a 600-pixel page stay (the minimum is 60); 60 go.
  Canvas narrow(600, 20);
  narrow.hline(5, 10, 68);
  narrow.hline(15, 10, 69);
  out = pl::prepare_page_for_ocr(narrow.pgm(), pl::DEFAULT_MAX_PIXELS, true, 0);
  const std::size_t h2 = out->size() - narrow.px.size();
  EXPECT_EQ(static_cast<std::uint8_t>((*out)[h2 + 5 * 600 + 30]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>((*out)[h2 + 15 * 600 + 30]), 255);

  // A line of separate letters stays whole; so does a page of one grey value.
  Canvas letters(600, 20);
  for (std::uint32_t x = 0; x < 590; x += 10) letters.rect(x, 5, x + 7, 12);
  EXPECT_EQ(pl::prepare_page_for_ocr(letters.pgm(), pl::DEFAULT_MAX_PIXELS, true, 0), letters.pgm());
  const Canvas grey(300, 300, 90);
  EXPECT_EQ(pl::prepare_page_for_ocr(grey.pgm(), pl::DEFAULT_MAX_PIXELS, true, 0), grey.pgm());
}

// ---- Decoding ---------------------------------------------------------------------------

TEST(DecodeImage, FormatsRefusedOrUnknown) {
  using namespace std::string_literals;
  struct Case { std::string bytes; std::string error; };
  const std::vector<Case> cases = {
      {"", "The image format could not be determined"},
      {"hello world", "The image format could not be determined"},
      {"GIF89a\x01\x00\x01\x00"s, "unsupported image format Gif"},
      {"BM\x3a\0\0\0\0\0\0\0"s, "unsupported image format Bmp"},
      {"II*\0\x08\0\0\0"s, "unsupported image format Tiff"},
      {"MM\0*\0\0\0\x08"s, "unsupported image format Tiff"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "unsupported image format WebP"},
      {"qoif\0\0\0\1"s, "unsupported image format Qoi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::image_dimensions(c.bytes).error(), c.error);
    EXPECT_EQ(pl::decode_grey_image(c.bytes, 100).error(), c.error);
    EXPECT_EQ(pl::prepare_page_for_ocr(c.bytes, 100, false, 0).error(), c.error);
    EXPECT_EQ(pl::encode_image(c.bytes, 100).error(), c.error);
  }
}

TEST(DecodeImage, PixelLimitFromTheHeaderBeforeAnyDecode) {
  // Headers only: the size check must come before the missing pixel data is noticed.
  auto within = pl::decode_grey_image("P5\n8000 5000\n255\n", 40'000'000);
  ASSERT_FALSE(within);
  EXPECT_TRUE(within.error().starts_with("the image could not be read: ")) << within.error();
  EXPECT_EQ(pl::decode_grey_image("P5\n8001 5000\n255\n", 40'000'000).error(),
            "the image is too large (8001 \u00d7 5000)");
  EXPECT_EQ(pl::prepare_page_for_ocr("P6\n8001 5000\n255\n", 40'000'000, false, 1).error(),
            "the image is too large (8001 \u00d7 5000)");
  // The boundary with real pixels: 80 x 50 under a limit of 4,000 passes, 81 x 50 does not.
  EXPECT_TRUE(pl::decode_grey_image(Canvas(80, 50).pgm(), 4000));
  EXPECT_EQ(pl::decode_grey_image(Canvas(81, 50).pgm(), 4000).error(), "the image is too large (81 \u00d7 50)");
  EXPECT_EQ(*pl::image_dimensions(Canvas(81, 50).pgm()), (std::pair<std::uint32_t, std::uint32_t>{81, 50}));
}

TEST(DecodeImage, PngAndJpegAndPnmVariants) {
  using namespace std::string_literals;
  // RGB PNG to grey with the luma weights.
  std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  const auto png = png_bytes(2, 2, PNG_FORMAT_RGB, rgb.data());
  auto g = pl::decode_grey_image(png, 100);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->width, 2u);
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{54, 182, 18, 255}));
  // A truncated PNG with its header intact: a read error, not a size error.
  auto bad = pl::decode_grey_image(png.substr(0, 40), 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("the image could not be read: ")) << bad.error();
  // 16-bit RGBA over half the pixel limit exceeds four bytes per allowed pixel.
  std::vector<std::uint16_t> rgba16(600 * 600 * 4, 0x8000);
  const auto big = png_bytes(600, 600, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16.data());
  EXPECT_EQ(pl::decode_grey_image(big, 360'000).error(), "the image could not be read: Memory limit exceeded");
  EXPECT_TRUE(pl::decode_grey_image(big, 1'000'000));

  // JPEG through libturbojpeg.
  std::vector<std::uint8_t> grey(64 * 32, 200);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  ASSERT_EQ(tjCompress2(tj, grey.data(), 64, 0, 32, TJPF_GRAY, &jpeg, &jpeg_size, TJSAMP_GRAY, 90, 0), 0);
  const std::string jpg(reinterpret_cast<char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto j = pl::decode_grey_image(jpg, 100'000);
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(j->width, 64u);
  EXPECT_EQ(j->height, 32u);
  EXPECT_NEAR(j->pixels[100], 200, 2);
  EXPECT_EQ(pl::decode_grey_image(jpg, 2047).error(), "the image is too large (64 \u00d7 32)");

  // PNM variants: ASCII and binary bitmaps (1 black), ASCII grey with comments, 16-bit grey, PAM.
  EXPECT_EQ(pl::decode_grey_image("P1\n# c\n3 1\n1 0 1\n", 10)->pixels, (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(pl::decode_grey_image(std::string("P4\n3 1\n\xA0", 8), 10)->pixels, (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(pl::decode_grey_image("P2 2 1 # max next\n 10\n0 10\n", 10)->pixels, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(pl::decode_grey_image("P5\n1 1\n65535\n\x80\x00"s, 10)->pixels,
            (std::vector<std::uint8_t>{128}));
  EXPECT_EQ(pl::decode_grey_image("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                                  "ENDHDR\n\x10\x00\x20\xff"s,
                                  10)->pixels,
            (std::vector<std::uint8_t>{0x10, 0x20}));
  EXPECT_TRUE(pl::decode_grey_image("P5\n2 2\n255\n\x01", 10).error().starts_with("the image could not be read: "));
}

TEST(EncodeImage, ColourModels) {
  std::vector<std::uint8_t> rgba(4 * 3 * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 3] = 10;  // nearly transparent: the colour must survive, alpha dropped
  }
  auto out = pl::encode_image(png_bytes(4, 3, PNG_FORMAT_RGBA, rgba.data()), 100);
  ASSERT_TRUE(out) << out.error();
  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(png_format_of(*out, w, h), static_cast<png_uint_32>(PNG_FORMAT_RGB));
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 3u);

  std::vector<std::uint16_t> grey16(5 * 2, 40000);
  out = pl::encode_image(png_bytes(5, 2, PNG_FORMAT_LINEAR_Y, grey16.data()), 100);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(png_format_of(*out, w, h), static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  EXPECT_EQ(w, 5u);

  // PNM input comes back as PNG with the same pixels.
  Canvas c(3, 2, 77);
  out = pl::encode_image(c.pgm(), 100);
  ASSERT_TRUE(out);
  auto back = pl::decode_grey_image(*out, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, c.px);
}
