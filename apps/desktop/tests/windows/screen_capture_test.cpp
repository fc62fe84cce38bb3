// Screenshots over the fake screen source: the size and format rules, the choice of monitor,
// joined captures and their limits, the errors, the scaler and the wire form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "windows/screen_capture.hpp"

namespace {

namespace windows = velmorrith::desktop::windows;
namespace screen = velmorrith::platform::screen;
namespace wire = velmorrith::desktop::wire;
using screen::FakeMonitorSpec;
using screen::FakeSource;
using screen::RgbaImage;
using velmorrith::support::base64_decode;
using velmorrith::support::base64_encode;

// A monitor on which every field can be read. Tests then replace single fields with
// std::unexpected to make only that query fail. The name follows the id, so id 2 gives "Monitor
// 2".
FakeMonitorSpec monitor(std::uint32_t id, std::uint32_t w, std::uint32_t h, bool primary = false) {
  FakeMonitorSpec m;
  m.id = id;
  m.name = "Monitor " + std::to_string(id);
  m.width = w;
  m.height = h;
  m.primary = primary;
  return m;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  RgbaImage img = screen::blank_image(w, h);
  // Four bytes for each pixel in the order red, green, blue, alpha, without padding between rows.
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

std::string as_base64(const std::expected<std::string, std::string>& encoded) {
  EXPECT_TRUE(encoded.has_value());
  // A failed encoding is already recorded above. The fallback avoids reading a value that is not
  // there, so the test can go on and report more.
  return base64_encode(std::string_view(encoded.value_or("")));
}

// The reply's picture decoded again, checked against what the reply says of it.
RgbaImage decoded(const wire::ScreenshotResult& r) {
  auto bytes = base64_decode(r.image);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_EQ(r.bytes, bytes->size());
  // Compares two truth values, so it fails both when the mime type claims a PNG the bytes are not
  // and when the bytes are a PNG the mime type denies. The next line does the same for JPEG.
  EXPECT_EQ(view.substr(0, 4) == "\x89PNG", r.mime == "image/png");
  EXPECT_EQ(view.substr(0, 3) == "\xFF\xD8\xFF", r.mime == "image/jpeg");
  auto pic = windows::Picture::open(view);
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(pic.has_value()) << pic.error();
  if (!pic) return {};
  EXPECT_EQ(pic->width(), r.width);
  EXPECT_EQ(pic->height(), r.height);
  auto img = pic->decode();
  EXPECT_TRUE(img.has_value());
  return img.value_or(RgbaImage{});
}

TEST(ScreenCapture, SingleCapturesByTheirLongerSide) {
  struct Case {
    std::uint32_t w, h;
    const char* mime;
    std::uint32_t out_w, out_h;
  };
  // Up to 2048 on the longer side the picture stays a PNG at full size. Above that it is scaled to
  // 2048 and sent as JPEG: 3840 × 2160 gives 2160 × 2048 ÷ 3840 = 1152 rows, and 2049 × 2048 gives
  // 2047.0005, so 2047.
  const Case cases[] = {
      {1920, 1080, "image/png", 1920, 1080}, {3840, 2160, "image/jpeg", 2048, 1152},
      {2048, 2048, "image/png", 2048, 2048}, {2049, 2048, "image/jpeg", 2048, 2047},
      {1080, 3000, "image/jpeg", 737, 2048},  // 1080 × 2048 ÷ 3000 = 737.28
  };
  for (const Case& c : cases) {
    FakeSource fake({monitor(1, c.w, c.h, true)});
    auto r = windows::capture(fake, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mime, c.mime) << c.w << "x" << c.h;
    EXPECT_EQ(r->width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(r->height, c.out_h) << c.w << "x" << c.h;
    const RgbaImage img = decoded(*r);
    if (r->mime == "image/png") {
      // Lossless at full size: the monitor's pixels exactly.
      std::size_t wrong = 0;
      // Samples every seventh row and fifth column, which for 1920 × 1080 is 155 × 384 = 59,520
      // pixels and not two million.
      for (std::uint32_t y = 0; y < c.h; y += 7) {
        for (std::uint32_t x = 0; x < c.w; x += 5) {
          // The fake pixel packs red into the top byte, then green, then blue. Its lowest byte is
          // not compared, and alpha must always be 255.
          const std::uint32_t v = screen::fake_pixel(1, x, y);
          const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * c.w + x) * 4];
          if (p[0] != (v >> 24) || p[1] != ((v >> 16) & 0xFF) || p[2] != ((v >> 8) & 0xFF) || p[3] != 255) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(ScreenCapture, ChoosesTheAskedThenThePrimaryThenTheFirstMonitor) {
  // Each case builds its own source from a fresh list, so `captured()` holds only the capture of
  // that case.
  auto three = [] {
    FakeMonitorSpec broken = monitor(1, 100, 50);
    broken.primary = std::unexpected(std::string("no answer"));  // counts as not primary
    return std::vector<FakeMonitorSpec>{broken, monitor(2, 120, 60, true), monitor(3, 140, 70)};
  };
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t captured, width;
  };
  // Id 3 is taken although it is not primary, and id 1 although its primary query fails. The
  // unknown id 99 and no id at all both fall back to the primary, 2. The three widths differ, so
  // the picture itself also tells which monitor was used.
  for (const Case& c : {Case{3, 3, 140}, Case{1, 1, 100}, Case{99, 2, 120}, Case{std::nullopt, 2, 120}}) {
    FakeSource fake(three());
    auto r = windows::capture(fake, c.asked, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fake.captured(), std::vector<std::uint32_t>{c.captured}) << c.asked.value_or(0);
    EXPECT_EQ(r->width, c.width);
  }
  FakeSource no_primary({monitor(5, 10, 10), monitor(6, 20, 20)});
  ASSERT_TRUE(windows::capture(no_primary, 42, std::nullopt));
  // Neither monitor is primary and 42 does not exist, so the first in the list is left.
  EXPECT_EQ(no_primary.captured(), std::vector<std::uint32_t>{5});
}

TEST(ScreenCapture, FailuresAreTheirOwnTexts) {
  FakeSource none({});
  EXPECT_EQ(windows::capture(none, std::nullopt, std::nullopt).error(), "no monitor available to capture");
  // The source has a monitor, so the text can only come from the failing list and not from an
  // empty one.
  FakeSource list_fails({monitor(1, 10, 10)}, "the monitor list is gone");
  EXPECT_EQ(windows::capture(list_fails, std::nullopt, std::nullopt).error(), "the monitor list is gone");
  FakeMonitorSpec broken = monitor(1, 10, 10, true);
  broken.capture_error = "capture refused";
  FakeSource capture_fails({broken});
  EXPECT_EQ(windows::capture(capture_fails, std::nullopt, std::nullopt).error(), "capture refused");

  FakeSource fake({monitor(1, 64, 48, true)});
  const std::string not_base64 = "not base64!";
  // The expected text is taken from the decoder itself, so a change of its wording does not break
  // this test, only a change in passing it on.
  EXPECT_EQ(windows::capture(fake, std::nullopt, not_base64).error(), base64_decode(not_base64).error().message);
  // The base64 is valid here, so the failure comes one step later, when the decoded bytes match no
  // known picture format.
  EXPECT_EQ(windows::capture(fake, std::nullopt, base64_encode(std::string_view("plain words, no picture"))).error(),
            "The image format could not be determined");
  // A PNG signature with a broken header is libpng's own complaint.
  auto broken_png = windows::capture(fake, std::nullopt, base64_encode(std::string_view("\x89PNG\r\n\x1a\nxx", 10)));
  ASSERT_FALSE(broken_png);
  // The wording belongs to the library, so only the presence of a text is checked.
  EXPECT_FALSE(broken_png.error().empty());
}

TEST(ScreenCapture, JoinsBelowTheEarlierPictureAtItsWidth) {
  // 1920 × 1080 scaled to 1000 wide is 562.5 high, rounded up to 563.
  FakeSource fake({monitor(1, 1920, 1080, true)});
  const RgbaImage earlier = solid(1000, 3000, 200, 30, 30);
  auto r = windows::capture(fake, std::nullopt, as_base64(windows::encode_png(earlier)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime, "image/jpeg");
  EXPECT_EQ(r->width, 1000u);
  // The earlier 3000 rows plus 563 scaled ones.
  EXPECT_EQ(r->height, 3563u);
  const RgbaImage img = decoded(*r);
  ASSERT_EQ(img.pixels.size(), 1000u * 3563u * 4u);
  // JPEG is lossy, so each colour may differ by up to 6. The factor 1000 is the width of the
  // joined picture.
  auto near = [&](std::uint32_t x, std::uint32_t y, int r0, int g0, int b0) {
    const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * 1000 + x) * 4];
    return std::abs(p[0] - r0) <= 6 && std::abs(p[1] - g0) <= 6 && std::abs(p[2] - b0) <= 6;
  };
  EXPECT_TRUE(near(10, 10, 200, 30, 30));
  // Row 2990 lies just above the seam, as the earlier picture ends at row 2999.
  EXPECT_TRUE(near(500, 2990, 200, 30, 30));

  // The same width is appended as it is: a solid monitor below a solid picture, sharp edge.
  FakeSource same({monitor(2, 200, 100, true)});
  auto joined = windows::join_onto(as_base64(windows::encode_jpeg(solid(200, 50, 10, 200, 10))), solid(200, 100, 0, 0, 250));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->width, 200u);
  EXPECT_EQ(joined->height, 150u);
  // Row 50 is the first one below the 50 earlier rows. The bytes can be compared exactly because
  // join_onto returns plain pixels and a shot of equal width is not rescaled; only the part above
  // went through JPEG.
  const std::uint8_t* below = &joined->pixels[(50u * 200u + 7u) * 4u];
  EXPECT_EQ(std::vector<std::uint8_t>(below, below + 4), (std::vector<std::uint8_t>{0, 0, 250, 255}));
  auto with_same = windows::capture(same, std::nullopt, as_base64(windows::encode_png(solid(200, 50, 1, 2, 3))));
  ASSERT_TRUE(with_same);
  EXPECT_EQ(with_same->height, 150u);
  EXPECT_EQ(with_same->mime, "image/jpeg");  // a joined picture is JPEG even when small
}

// A PNG that is only a signature and a header chunk declaring the size: no pixels at all.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The checksum of a PNG chunk covers its type and data but not its length, so the string starts
  // with the type and the length is put in front later.
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG numbers are big-endian: 1000 becomes 00 00 03 E8.
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  // The length is given because the zero bytes would otherwise end the string early.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : ihdr) {
    crc ^= c;
    // One bit of the CRC-32 at a time. The mask is all ones when the lowest bit is set and zero
    // otherwise, so the polynomial is applied only when needed. The sum has to be right for a
    // reader to accept the header.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The length 13 counts only the data: two sizes of 4 bytes and 5 single bytes. The whole result
  // is 8 + 4 + 4 + 13 + 4 = 33 bytes.
  out += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xFF));
  return out;
}

TEST(ScreenCapture, JoinedSizeIsRefusedFromTheHeaderBeforeDecoding) {
  FakeSource fake({monitor(1, 1000, 600, true)});
  // 9500 + 600 rows: over the height limit.
  auto tall = windows::capture(fake, std::nullopt, base64_encode(std::string_view(png_header_only(1000, 9500))));
  EXPECT_EQ(tall.error(), "joined image too large: 1000x10100");
  // Exactly at the height limit passes.
  auto at_limit = windows::join_onto(as_base64(windows::encode_jpeg(solid(1000, 9400, 9, 9, 9))), solid(1000, 600, 1, 1, 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->height, 10000u);
  // Under the height limit but over 50,000,000 pixels: 6000 × (8000 + 600).
  const RgbaImage strip = solid(1000, 100, 1, 1, 1);
  // The strip of 1000 × 100 grows to 6000 × 600 at the earlier width, which makes 8600 rows and
  // 51,600,000 pixels.
  EXPECT_EQ(windows::join_onto(base64_encode(std::string_view(png_header_only(6000, 8000))), strip).error(),
            "joined image too large: 6000x8600");
  // 5000 × (9500 + 500) is exactly 50,000,000 pixels and 10000 rows: allowed, so the decoder runs
  // and finds no pixel data.
  auto at_both = windows::join_onto(base64_encode(std::string_view(png_header_only(5000, 9500))), strip);
  ASSERT_FALSE(at_both);
  // rfind with position 0 tests only the beginning, so npos means that the text is not the size
  // refusal.
  EXPECT_EQ(at_both.error().rfind("joined image too large", 0), std::string::npos) << at_both.error();
  const RgbaImage shot = solid(1000, 600, 1, 1, 1);
  // A tiny file declaring 60000 × 60000 (14.4 GB of pixels) is refused without a decode.
  const std::string huge = png_header_only(60000, 60000);
  ASSERT_LT(huge.size(), 64u);
  // At a width of 60000 the shot grows from 600 to 36000 rows, so the refused height is 60000 +
  // 36000.
  EXPECT_EQ(windows::join_onto(base64_encode(std::string_view(huge)), shot).error(), "joined image too large: 60000x96000");
  // Within the limits, a header without pixels is the decoder's failure, not a picture.
  auto empty = windows::join_onto(base64_encode(std::string_view(png_header_only(100, 100))), shot);
  // The shot shrinks to 100 × 60, so the joined size would be only 100 × 160 and the limits cannot
  // be the reason.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("joined image too large", 0), std::string::npos) << empty.error();
}

TEST(ScreenCapture, ListsNamesSizesAndPrimaryWithFallbacks) {
  FakeMonitorSpec second_name = monitor(2, 800, 600);
  second_name.name = std::unexpected(std::string("no name"));
  second_name.fallback_name = "HDMI-1";
  FakeMonitorSpec no_name = monitor(3, 640, 480);
  // With both name queries failing the name is empty, and a failed primary query counts as false.
  // Neither drops the monitor from the list.
  no_name.name = std::unexpected(std::string("no name"));
  no_name.fallback_name = std::unexpected(std::string("no output"));
  no_name.primary = std::unexpected(std::string("unknown"));
  FakeSource fake({monitor(1, 1920, 1080, true), second_name, no_name});
  auto displays = windows::list(fake);
  ASSERT_TRUE(displays) << displays.error();
  EXPECT_EQ(wire::write(*displays),
            R"([{"id":1,"name":"Monitor 1","width":1920,"height":1080,"primary":true},)"
            R"({"id":2,"name":"HDMI-1","width":800,"height":600,"primary":false},)"
            R"({"id":3,"name":"","width":640,"height":480,"primary":false}])");

  FakeMonitorSpec no_height = monitor(4, 10, 10);
  // A size has no fallback, so one unreadable height fails the whole list, although the first
  // monitor could be read.
  no_height.height = std::unexpected(std::string("height unknown"));
  FakeSource fails({monitor(1, 10, 10), no_height});
  EXPECT_EQ(windows::list(fails).error(), "height unknown");
  FakeSource list_fails({}, "no list");
  EXPECT_EQ(windows::list(list_fails).error(), "no list");
  FakeSource empty({});
  EXPECT_EQ(wire::write(windows::list(empty).value()), "[]");
}

TEST(ScreenCapture, ReplyKeepsItsMemberOrderAndSnakeCaseTimings) {
  // Filled by position: width 3, height 2, 2 bytes, then 15 and 7 milliseconds. The comparison is
  // on the text, so a changed member order fails as well.
  wire::ScreenshotResult r{"aGk=", "image/png", 3, 2, 2, 15, 7};
  EXPECT_EQ(wire::write(r),
            R"({"image":"aGk=","mime":"image/png","width":3,"height":2,"bytes":2,"capture_ms":15,"encode_ms":7})");
}

TEST(Lanczos3, KeepsFlatAreasAndFollowsARamp) {
  // Normalised weights: a flat picture stays exactly flat, also where the lobes go negative.
  const RgbaImage flat = windows::scale_lanczos3(solid(301, 97, 17, 128, 250, 90), 64, 31);
  ASSERT_EQ(flat.pixels.size(), 64u * 31u * 4u);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    // The four channels have different values, so a mix-up between them would show, and alpha must
    // pass through unchanged like the colours.
    ASSERT_EQ(std::vector<std::uint8_t>(flat.pixels.begin() + i, flat.pixels.begin() + i + 4),
              (std::vector<std::uint8_t>{17, 128, 250, 90}));
  }
  // A linear ramp halved: away from the edges, each output is the ramp at its own centre
  // (output x covers inputs 2x and 2x+1, centre 2x + 0.5).
  RgbaImage ramp = screen::blank_image(256, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint8_t* p = &ramp.pixels[(y * 256 + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x);
      p[3] = 255;
    }
  }
  const RgbaImage half = windows::scale_lanczos3(ramp, 128, 4);
  // Halving widens the filter to 3 × 2 = 6 inputs on each side, which is 3 outputs. Leaving out 4
  // at each end keeps the whole window inside the ramp.
  for (std::uint32_t x = 4; x < 124; ++x) {
    const double want = 2.0 * x + 0.5;
    // For x = 10 the ramp value is 20.5, which no byte can hold. The tolerance of 0.51 accepts
    // rounding to 20 or to 21.
    EXPECT_NEAR(half.pixels[(2 * 128 + x) * 4], want, 0.51) << x;
  }
  // Enlarging works too (the window is not widened below a factor of one).
  const RgbaImage up = windows::scale_lanczos3(ramp, 512, 9);
  EXPECT_EQ(up.width, 512u);
  EXPECT_EQ(up.height, 9u);
  // Column 200 of 512 lies at 200.5 ÷ 2 − 0.5 = 99.75 in the ramp, so 100 is the only byte within
  // the tolerance. The rows are all alike, so the choice of row 4 does not matter.
  EXPECT_NEAR(up.pixels[(4 * 512 + 200) * 4], (200 + 0.5) / 2.0 - 0.5, 0.51);
}

}  // namespace
