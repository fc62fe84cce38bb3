#pragma once
// Page images for text recognition and the ruled-table test of a scanned page.
//
// Everything here is a pure function over bytes and rasters: no state, no files, safe on any
// thread. Image bytes are whole image files held in memory; the format is decided by the
// leading bytes only (PNG, JPEG and the PNM family are accepted; other known formats are
// refused by name). Every failure is an error text meant for the user; no partial output.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::page_layout {

// The pixel limit every caller passes (width × height).
inline constexpr std::uint64_t DEFAULT_MAX_PIXELS = 40'000'000;

// An 8-bit grey raster, row by row from the top, 0 black and 255 white.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;  // width * height bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height from the image's header, without decoding it.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(
    std::string_view bytes);

// Decodes to 8-bit grey. The pixel count is checked against max_pixels from the header before
// any pixel buffer is made ("the image is too large (W × H)"); a count equal to it passes.
[[nodiscard]] std::expected<DecodedImage, std::string> decode_grey_image(std::string_view bytes,
                                                                         std::uint64_t max_pixels);

// The page as the recognizer receives it: grey, turned clockwise by quarter_turns % 4 quarter
// turns, ruling lines painted white when strip_lines is set, written as a binary PGM ("P5").
[[nodiscard]] std::expected<std::string, std::string> prepare_page_for_ocr(std::string_view bytes,
                                                                           std::uint64_t max_pixels,
                                                                           bool strip_lines,
                                                                           std::uint8_t quarter_turns);

// Any accepted image re-encoded as PNG: colour images as 8-bit RGB, grey ones as 8-bit grey,
// alpha dropped.
[[nodiscard]] std::expected<std::string, std::string> encode_image(std::string_view bytes,
                                                                   std::uint64_t max_pixels);

// Global ink threshold (Otsu) of a 256-bin histogram over pixel_count pixels; a pixel is ink
// when its value is below the result. One grey value throughout gives 0 (no ink).
std::uint8_t otsu_threshold(std::span<const std::uint64_t, 256> histogram, std::uint64_t pixel_count);

// Turns a raster clockwise by quarter_turns % 4 quarter turns.
DecodedImage turn_clockwise(DecodedImage image, std::uint8_t quarter_turns);

// Paints long horizontal and vertical ink runs (form and table rules) white, in place, with the
// rows or columns on either side of each run.
void mark_long_runs(DecodedImage& image);

// ---- Ruled-table analysis ----------------------------------------------------------------

// One straight line segment found in the reduced raster, in cells. A horizontal line lies on
// row = intercept + slope × column for the columns start..end; a vertical one on
// column = intercept + slope × row for the rows start..end. The list that holds a record says
// which family it is.
struct RuledLine {
  std::uint64_t start = 0;  // first cell along the line (inclusive)
  std::uint64_t end = 0;    // last cell along the line (inclusive)
  double intercept = 0;
  double slope = 0;
  double thickness = 0;  // mean number of scan lines covering one position, in cells
};

enum class Direction : std::uint8_t { Horizontal, Vertical };

// Whether a horizontal and a vertical line meet, allowing 3 cells past either end of either.
bool lines_cross(const RuledLine& horizontal, const RuledLine& vertical);

// The horizontal lines that cross at least 3 of the vertical lines, in their order; the result
// points into `horizontals` and lives no longer than it.
std::vector<const RuledLine*> crossed_horizontals(std::span<const RuledLine> horizontals,
                                                  std::span<const RuledLine> verticals);

// Near-straight line segments of one direction in an ink mask (1 ink, 0 background, row-major,
// width × height cells), in the order in which they were finished.
std::vector<RuledLine> detect_lines(std::span<const std::uint8_t> mask, std::uint32_t width,
                                    std::uint32_t height, Direction direction);

// The page averaged over f × f blocks, f = max(1, ceil(max(W, H) / 1200)).
DecodedImage reduce_for_layout(const DecodedImage& page);

// The ruled-table verdict of a grey page (reduction, ink threshold, lines, crossings).
bool is_ruled_table(const DecodedImage& page);

// The same for image bytes; decoding errors come back unchanged.
[[nodiscard]] std::expected<bool, std::string> detect_ruled_table(std::string_view bytes,
                                                                  std::uint64_t max_pixels);

}  // namespace velmorrith::page_layout
