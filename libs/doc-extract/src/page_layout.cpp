// Raster work on page images: the Otsu threshold, quarter turns, ruling-line removal, and the
// ruled-table verdict (reduction, line segments fitted by least squares, crossing counts).
#include "velmorrith/doc-extract/page_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "velmorrith/support/try.hpp"

namespace velmorrith::page_layout {

// Otsu's method: tries each split of the histogram and keeps the one with the largest
// between-class variance. The result is the lowest value of the bright class, so dark pixels are
// those strictly below it. With 10 pixels of 0 and 90 of 255, the split after 0 scores best and
// gives 1; the equal scores up to 254 do not replace it. `pixel_count` must be the sum of the
// histogram, and an image of a single value gives 0.
std::uint8_t otsu_threshold(std::span<const std::uint64_t, 256> histogram, std::uint64_t pixel_count) {
  const double n = static_cast<double>(pixel_count);
  double total = 0;
  for (int v = 0; v < 256; ++v) total += static_cast<double>(v) * static_cast<double>(histogram[v]);
  double w_b = 0, s_b = 0, best = 0;
  int t = 0;
  for (int v = 0; v < 256; ++v) {
    const double count = static_cast<double>(histogram[v]);
    w_b += count;
    // The dark class is still empty, and its mean would divide by zero.
    if (w_b == 0) continue;
    const double w_f = n - w_b;
    // The bright class is empty from here on, so no later split can count.
    if (w_f == 0) break;
    s_b += static_cast<double>(v) * count;
    const double diff = s_b / w_b - (total - s_b) / w_f;
    const double sigma = w_b * w_f * diff * diff;
    if (sigma > best) {
      best = sigma;
      t = std::min(v + 1, 255);
    }
  }
  return static_cast<std::uint8_t>(t);
}

namespace {

std::uint8_t threshold_of(std::span<const std::uint8_t> pixels) {
  std::array<std::uint64_t, 256> hist{};
  for (std::uint8_t p : pixels) ++hist[p];
  return otsu_threshold(hist, pixels.size());
}

// Marks pixels darker than the image's own threshold with 1. An image of one single value has
// threshold 0 and so no ink, even when it is all black.
std::vector<std::uint8_t> ink_mask(std::span<const std::uint8_t> pixels) {
  const std::uint8_t t = threshold_of(pixels);
  std::vector<std::uint8_t> mask(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) mask[i] = pixels[i] < t ? 1 : 0;
  return mask;
}

}  // namespace

DecodedImage turn_clockwise(DecodedImage image, std::uint8_t quarter_turns) {
  // Only the two low bits count, so 4 turns are none and 5 are one.
  const unsigned turns = quarter_turns & 3u;
  if (turns == 0) return image;
  const std::size_t w = image.width, h = image.height;
  DecodedImage out;
  out.pixels.resize(image.pixels.size());
  if (turns == 2) {
    out.width = image.width;
    out.height = image.height;
  } else {
    out.width = image.height;
    out.height = image.width;
  }
  const std::size_t ow = out.width;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t nx = 0, ny = 0;
      switch (turns) {
        // For one turn of an image 3 wide and 2 high, the top left pixel (0, 0) goes to nx = 2 - 1
        // - 0 = 1, ny = 0, the top right of an image 2 wide and 3 high.
        case 1: nx = h - 1 - y; ny = x; break;
        case 2: nx = w - 1 - x; ny = h - 1 - y; break;
        default: nx = y; ny = w - 1 - x; break;
      }
      out.pixels[ny * ow + nx] = image.pixels[y * w + x];
    }
  }
  return out;
}

// Paints long straight runs of ink white, in both directions. Both passes read the same ink mask
// and only collect what to remove; painting waits until the end, so a removed horizontal line does
// not cut the vertical lines that cross it into shorter runs.
void mark_long_runs(DecodedImage& image) {
  const std::size_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return;
  const std::vector<std::uint8_t> ink = ink_mask(image.pixels);
  std::vector<std::uint8_t> remove(w * h, 0);
  // A fifteenth of the width, but at least 60 pixels: a page 1500 wide needs runs of 100, and one
  // below 900 wide needs 60.
  const std::size_t min_h = std::max<std::size_t>(60, w / 15);
  for (std::size_t y = 0; y < h; ++y) {
    std::size_t x = 0;
    while (x < w) {
      if (!ink[y * w + x]) { ++x; continue; }
      std::size_t end = x;
      while (end < w && ink[y * w + end]) ++end;
      if (end - x >= min_h) {
        for (std::size_t i = x; i < end; ++i) {
          remove[y * w + i] = 1;
          // The rows beside the run go too, so that soft edges too light for the mask do not stay
          // behind. The bounds tests keep the first and last row inside the buffer.
          if (y > 0) remove[(y - 1) * w + i] = 1;
          if (y + 1 < h) remove[(y + 1) * w + i] = 1;
        }
      }
      x = end;
    }
  }
  // The same for columns, measured against the height.
  const std::size_t min_v = std::max<std::size_t>(60, h / 15);
  for (std::size_t x = 0; x < w; ++x) {
    std::size_t y = 0;
    while (y < h) {
      if (!ink[y * w + x]) { ++y; continue; }
      std::size_t end = y;
      while (end < h && ink[end * w + x]) ++end;
      if (end - y >= min_v) {
        for (std::size_t i = y; i < end; ++i) {
          remove[i * w + x] = 1;
          if (x > 0) remove[i * w + x - 1] = 1;
          if (x + 1 < w) remove[i * w + x + 1] = 1;
        }
      }
      y = end;
    }
  }
  for (std::size_t i = 0; i < remove.size(); ++i) {
    if (remove[i]) image.pixels[i] = 255;
  }
}

std::expected<std::string, std::string> prepare_page_for_ocr(std::string_view bytes, std::uint64_t max_pixels,
                                                             bool strip_lines, std::uint8_t quarter_turns) {
  auto decoded = decode_grey_image(bytes, max_pixels);
  VEL_TRY(decoded);
  DecodedImage page = turn_clockwise(std::move(*decoded), quarter_turns);
  // Lines are stripped after the turn, so the minimum run lengths follow the width and height of
  // the upright page.
  if (strip_lines) mark_long_runs(page);
  // The result is a binary PGM: this header, then one byte per pixel in rows without padding.
  std::string out = fmt::format("P5\n{} {}\n255\n", page.width, page.height);
  out.append(reinterpret_cast<const char*>(page.pixels.data()), page.pixels.size());
  return out;
}

// ---- Ruled-table analysis ----------------------------------------------------------------

bool lines_cross(const RuledLine& h, const RuledLine& v) {
  // The horizontal line is y = a + b*x and the vertical one x = c + e*y. Putting the first into
  // the second gives x = (e*a + c) / (1 - b*e); a divisor near zero means the two are almost
  // parallel.
  const double a = h.intercept, b = h.slope, c = v.intercept, e = v.slope;
  const double d = 1.0 - b * e;
  if (std::fabs(d) < 0.000001) return false;
  const double x = (e * a + c) / d;
  const double y = a + b * x;
  // The crossing may lie up to 3 pixels beyond either end. A horizontal line ending at 500 still
  // meets an upright one at x = 502, but not one at 504.
  return x + 3 >= static_cast<double>(h.start) && x <= static_cast<double>(h.end) + 3 &&
         y + 3 >= static_cast<double>(v.start) && y <= static_cast<double>(v.end) + 3;
}

// Keeps the horizontals that at least three verticals cross. The pointers refer into
// `horizontals`, which must outlive the result.
std::vector<const RuledLine*> crossed_horizontals(std::span<const RuledLine> horizontals,
                                                  std::span<const RuledLine> verticals) {
  std::vector<const RuledLine*> kept;
  for (const RuledLine& h : horizontals) {
    std::size_t count = 0;
    for (const RuledLine& v : verticals) {
      if (lines_cross(h, v)) ++count;
    }
    if (count > 2) kept.push_back(&h);
  }
  return kept;
}

namespace {

// A line being followed from one scan line to the next. It keeps running sums instead of the runs
// themselves: m is the middle of a run along the line, s the scan line it lies on, and each run
// weighs as much as it is long.
struct OpenSegment {
  std::uint64_t lo = 0, hi = 0, last = 0;
  double weight = 0, sum_m = 0, sum_s = 0, sum_mm = 0, sum_ms = 0;

  void add(std::uint64_t a, std::uint64_t b, std::uint64_t s) {
    // Needs a <= b, since the subtraction is unsigned.
    const double n = static_cast<double>(b - a + 1);
    const double m = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
    const double sd = static_cast<double>(s);
    weight += n;
    sum_m += n * m;
    sum_s += n * sd;
    sum_mm += n * m * m;
    sum_ms += n * m * sd;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
    last = s;
  }
};

// Fits s = intercept + slope * m to the collected runs by weighted least squares and drops lines
// thicker than `cap`, such as filled boxes.
void finish(const OpenSegment& seg, double cap, std::vector<RuledLine>& out) {
  const double mean_m = seg.sum_m / seg.weight;
  const double mean_s = seg.sum_s / seg.weight;
  const double var = seg.sum_mm / seg.weight - mean_m * mean_m;
  // When the run middles hardly differ, the slope has no basis and would divide by almost nothing,
  // so the line is taken as level.
  const double slope = var < 1 ? 0.0 : (seg.sum_ms / seg.weight - mean_m * mean_s) / var;
  RuledLine line;
  line.start = seg.lo;
  line.end = seg.hi;
  line.slope = slope;
  line.intercept = mean_s - slope * mean_m;
  // Covered pixels divided by length: three runs of 200 over the same 200 positions give 3.
  line.thickness = seg.weight / static_cast<double>(seg.hi - seg.lo + 1);
  if (line.thickness <= cap) out.push_back(line);
}

}  // namespace

// Walks the mask scan line by scan line (rows for horizontal lines, columns for vertical ones),
// finds long runs and joins overlapping runs of neighbouring scan lines into segments. Positions
// along the line are `p`, scan lines `s`, so one body serves both directions. A mask smaller than
// width times height gives no lines.
std::vector<RuledLine> detect_lines(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height,
                                    Direction direction) {
  std::vector<RuledLine> result;
  const std::uint64_t w = width, h = height;
  if (w == 0 || h == 0 || mask.size() < w * h) return result;
  const bool horizontal = direction == Direction::Horizontal;
  const std::uint64_t count = horizontal ? h : w;
  const std::uint64_t length = horizontal ? w : h;
  // At 1200 by 1200 a horizontal run needs 180 pixels and a vertical one 24.
  const std::uint64_t min_run = horizontal ? std::max<std::uint64_t>(40, (15 * w) / 100)
                                           : std::max<std::uint64_t>(15, h / 50);
  const double cap = horizontal ? std::max(static_cast<double>(h) / 60.0, 8.0)
                                : std::max(static_cast<double>(w) / 60.0, 8.0);
  auto ink = [&](std::uint64_t s, std::uint64_t p) {
    return horizontal ? mask[s * w + p] != 0 : mask[p * w + s] != 0;
  };
  // A position also counts when the scan line before or after has ink there, so a slightly sloping
  // line holds together where it steps to the next row. This also widens lines: a rule one pixel
  // thick is found on three scan lines and measures 3.
  auto on = [&](std::uint64_t s, std::uint64_t p) {
    return ink(s, p) || (s > 0 && ink(s - 1, p)) || (s + 1 < count && ink(s + 1, p));
  };

  std::vector<OpenSegment> open, still_open;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t s = 0; s < count; ++s) {
    runs.clear();
    std::uint64_t p = 0;
    while (p < length) {
      if (!on(s, p)) { ++p; continue; }
      const std::uint64_t first = p;
      std::uint64_t last = p;
      std::uint64_t gap = 0;
      for (++p; p < length; ++p) {
        if (on(s, p)) {
          last = p;
          gap = 0;
        } else if (++gap == 3) {
          ++p;
          break;
        }
      }
      if (last - first + 1 >= min_run) runs.emplace_back(first, last);
    }
    for (const auto& [a, b] : runs) {
      OpenSegment* target = nullptr;
      if (s > 0) {
        for (OpenSegment& seg : open) {
          // A segment already extended on this scan line has last == s and no longer matches, so a
          // second run that overlaps it starts a segment of its own.
          if (seg.last == s - 1 && a <= seg.hi && b >= seg.lo) {
            target = &seg;
            break;
          }
        }
      }
      if (target) {
        target->add(a, b, s);
      } else {
        OpenSegment seg;
        // The ends are set before add(), which only widens them; from the default 0, `lo` would
        // never rise to the real start.
        seg.lo = a;
        seg.hi = b;
        seg.add(a, b, s);
        open.push_back(seg);
      }
    }
    still_open.clear();
    // Segments that found no run on this scan line are finished; only the others are carried on to
    // the next.
    for (const OpenSegment& seg : open) {
      if (seg.last == s) {
        still_open.push_back(seg);
      } else {
        finish(seg, cap, result);
      }
    }
    open.swap(still_open);
  }
  // Lines that reach the last scan line are still open and are finished here.
  for (const OpenSegment& seg : open) finish(seg, cap, result);
  return result;
}

DecodedImage reduce_for_layout(const DecodedImage& page) {
  const std::uint64_t W = page.width, H = page.height;
  const std::uint64_t longest = std::max(W, H);
  // The smallest whole factor that brings the longer side to 1200 or less. For 2480 by 3508 it is
  // 4707 / 1200 = 3, which gives 827 by 1170.
  const std::uint64_t f = std::max<std::uint64_t>(1, (longest + 1199) / 1200);
  DecodedImage out;
  out.width = static_cast<std::uint32_t>((W + f - 1) / f);
  out.height = static_cast<std::uint32_t>((H + f - 1) / f);
  if (f == 1) {
    out.pixels = page.pixels;
    return out;
  }
  const std::size_t cells = static_cast<std::size_t>(out.width) * out.height;
  std::vector<std::uint64_t> sums(cells, 0);
  std::vector<std::uint64_t> counts(cells, 0);
  for (std::uint64_t y = 0; y < H; ++y) {
    const std::uint64_t row = (y / f) * out.width;
    for (std::uint64_t x = 0; x < W; ++x) {
      const std::size_t cell = row + x / f;
      sums[cell] += page.pixels[y * W + x];
      ++counts[cell];
    }
  }
  out.pixels.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    // Each cell is averaged over its own count, since blocks at the right and bottom edge can be
    // smaller: with 2480 columns and factor 3 the last block is 2 wide.
    out.pixels[i] = static_cast<std::uint8_t>(sums[i] / std::max<std::uint64_t>(counts[i], 1));
  }
  return out;
}

// A page counts as a ruled table when at least three verticals each cross at least three of the
// horizontals that crossed_horizontals keeps. The smallest grid that passes has three lines each
// way, so underlines or a plain frame do not.
bool is_ruled_table(const DecodedImage& page) {
  const DecodedImage reduced = reduce_for_layout(page);
  // A page without pixels has nothing to threshold or scan.
  if (reduced.pixels.empty()) return false;
  const std::vector<std::uint8_t> mask = ink_mask(reduced.pixels);
  const auto horizontals = detect_lines(mask, reduced.width, reduced.height, Direction::Horizontal);
  const auto verticals = detect_lines(mask, reduced.width, reduced.height, Direction::Vertical);
  const auto rules = crossed_horizontals(horizontals, verticals);
  if (rules.empty() || verticals.empty()) return false;
  std::size_t counted = 0;
  for (const RuledLine& v : verticals) {
    std::size_t crossings = 0;
    for (const RuledLine* h : rules) {
      if (lines_cross(*h, v)) ++crossings;
    }
    if (crossings >= 3) ++counted;
  }
  return counted >= 3;
}

std::expected<bool, std::string> detect_ruled_table(std::string_view bytes, std::uint64_t max_pixels) {
  auto decoded = decode_grey_image(bytes, max_pixels);
  VEL_TRY(decoded);
  return is_ruled_table(*decoded);
}

}  // namespace velmorrith::page_layout
