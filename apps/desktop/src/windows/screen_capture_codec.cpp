// The picture work of screenshots: reading a PNG or JPEG header and its pixels (libpng's
// simplified API, libturbojpeg), Lanczos-3 scaling in fixed point, and PNG and JPEG encoding.
#include <png.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include "windows/screen_capture.hpp"

namespace velmorrith::desktop::windows {

namespace {

constexpr std::string_view kUnknownFormat = "The image format could not be determined";

// A text shorter than the signature compares unequal, because substr stops at the end of `b`; no
// separate length test is needed.
bool starts(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

// REQUIRES: at + 4 <= b.size(). png_header_size tests the length before it calls this.
std::uint32_t big_endian32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and
  // overwriting the higher bits already in `v`.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Width and height of a PNG's header chunk: 8 signature bytes, then length 13 and "IHDR".
// Both are 1 to 2^31 - 1 in a valid file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view b) {
  // 33 bytes are the signature (8), the chunk's length (4), its type (4), its data (13) and its
  // checksum (4). The size test comes first because the reads after it rely on it. The checksum
  // itself is not compared here.
  if (b.size() < 33 || big_endian32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t w = big_endian32(b, 16), h = big_endian32(b, 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  return std::pair{w, h};
}

// Owns one libturbojpeg handle. Creation can fail and leave `h` null, so callers test it before
// use; copying is deleted because two owners would destroy the same handle twice.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  // With no handle the library is asked for its last global error, which is how a failed creation
  // gets its text.
  std::string error() const { return h != nullptr ? tjGetErrorStr2(h) : tjGetErrorStr2(nullptr); }
};

// A png_image whose resources are freed however the read ends.
struct PngRead {
  // Zeroed first, so that freeing is harmless when no read was begun; libpng refuses an image
  // whose version is not set.
  png_image img{};
  PngRead() { img.version = PNG_IMAGE_VERSION; }
  ~PngRead() { png_image_free(&img); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  std::string error() const { return img.message[0] != '\0' ? std::string(img.message) : std::string("PNG read failed"); }
};

// ---- Lanczos-3 ---------------------------------------------------------------------------

// Weights carry 22 fraction bits: a sample (8 bits) times the sum of the absolute weights
// (below 1.3 for this window) stays inside an int32.
constexpr int kFractionBits = 22;
// Half of one output step. The sums start from it so that the shift in clip8 rounds to nearest:
// 99.6 becomes 100.1 and is cut to 100.
constexpr std::int32_t kHalf = 1 << (kFractionBits - 1);

double sinc(double x) {
  // The limit at zero, where the division below would be 0/0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position, the first input position it reads, how many it reads and their
// weights (`stride` per output position).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
  std::size_t stride = 0;
};

// Example: 4 inputs to 2 outputs gives scale 2, support 6 and stride 13. Output 0 has its center
// at 1.0, its window of -5 to 7 is cut to 0 to 4, and so it reads four samples from position 0.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the window by the scale so that it spans the input samples between outputs;
  // enlarging keeps it at three samples a side and interpolates.
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.stride * out, 0);
  std::vector<double> w(t.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    // The middle of output pixel `i` in input coordinates. Input sample k has its middle at k +
    // 0.5, hence the 0.5 in the weight's argument below.
    const double center = (i + 0.5) * scale;
    const double lo = std::max(std::floor(center - support + 0.5), 0.0);
    const double hi = std::min(std::floor(center + support + 0.5), static_cast<double>(in));
    const auto first = static_cast<std::uint32_t>(lo);
    const auto n = static_cast<std::size_t>(std::min(std::max(hi - lo, 1.0), static_cast<double>(t.stride)));
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((static_cast<double>(first + k) - center + 0.5) / filter_scale);
      sum += w[k];
    }
    // Together with the cut of the count on the next line this keeps first + count <= in, so the
    // scaling loops stay inside the source.
    t.first[i] = std::min(first, in - 1);
    t.count[i] = static_cast<std::uint32_t>(std::min<std::size_t>(n, in - t.first[i]));
    for (std::size_t k = 0; k < t.count[i]; ++k) {
      // Dividing by the sum makes the weights add up to one, also where the window is cut at an
      // edge; otherwise a flat colour would change brightness there. A zero sum falls back to the
      // first sample alone.
      const double v = sum != 0.0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0);
      t.weights[i * t.stride + k] = static_cast<std::int32_t>(std::lround(v * (1 << kFractionBits)));
    }
  }
  return t;
}

std::uint8_t clip8(std::int32_t acc) {
  // The negative lobes can push a sum below 0 or above 255 next to a sharp edge, so the shifted
  // value is clamped instead of wrapping in the cast.
  const std::int32_t v = acc >> kFractionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Changes the width and keeps the height. The taps depend on the column alone, so one set serves
// every row.
RgbaImage scale_rows(const RgbaImage& src, std::uint32_t width) {
  const Taps t = make_taps(src.width, width);
  RgbaImage out = platform::screen::blank_image(width, src.height);
  const std::size_t in_stride = static_cast<std::size_t>(src.width) * 4;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.pixels.data() + y * in_stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      const std::int32_t* w = &t.weights[x * t.stride];
      const std::uint8_t* p = row + static_cast<std::size_t>(t.first[x]) * 4;
      std::int32_t a0 = kHalf, a1 = kHalf, a2 = kHalf, a3 = kHalf;
      for (std::uint32_t k = 0; k < t.count[x]; ++k, p += 4) {
        a0 += p[0] * w[k];
        a1 += p[1] * w[k];
        a2 += p[2] * w[k];
        a3 += p[3] * w[k];
      }
      dst[0] = clip8(a0);
      dst[1] = clip8(a1);
      dst[2] = clip8(a2);
      dst[3] = clip8(a3);
    }
  }
  return out;
}

// Changes the height and keeps the width. Whole source rows are added into `acc`, one sum per
// channel byte, so memory is read row by row instead of down each column.
RgbaImage scale_columns(const RgbaImage& src, std::uint32_t height) {
  const Taps t = make_taps(src.height, height);
  RgbaImage out = platform::screen::blank_image(src.width, height);
  const std::size_t stride = static_cast<std::size_t>(src.width) * 4;
  std::vector<std::int32_t> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The sums restart for each output row, again from the rounding half.
    std::fill(acc.begin(), acc.end(), kHalf);
    const std::int32_t* w = &t.weights[y * t.stride];
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* row = src.pixels.data() + (static_cast<std::size_t>(t.first[y]) + k) * stride;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += row[i] * wk;
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = clip8(acc[i]);
  }
  return out;
}

}  // namespace

// ---- reading -----------------------------------------------------------------------------

std::expected<Picture, std::string> Picture::open(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts(bytes, "\x89PNG\r\n\x1a\n"sv)) {
    // The first chunk must be the 13-byte header; libpng itself reads on to the first pixel
    // data before it tells the size, so the size is taken from the header here.
    if (auto size = png_header_size(bytes)) return Picture(bytes, Kind::Png, size->first, size->second);
    PngRead png;
    // The header was already refused above; this read is made for libpng's own error text. If
    // libpng accepts the bytes, the fixed text below is returned instead.
    if (!png_image_begin_read_from_memory(&png.img, bytes.data(), bytes.size())) return std::unexpected(png.error());
    return std::unexpected(std::string("the PNG header is damaged"));
  }
  if (starts(bytes, "\xFF\xD8\xFF"sv)) {
    TjHandle tj(false);
    if (tj.h == nullptr) return std::unexpected(tj.error());
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace) != 0) {
      return std::unexpected(tj.error());
    }
    if (w <= 0 || h <= 0) return std::unexpected(std::string("the JPEG has no pixels"));
    // The Picture holds a view of `bytes`, not a copy, so the caller's buffer must outlive it up
    // to the last decode().
    return Picture(bytes, Kind::Jpeg, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  }
  return std::unexpected(std::string(kUnknownFormat));
}

std::expected<RgbaImage, std::string> Picture::decode() const {
  // The full width by height buffer is allocated before any pixel is read, so a size limit has to
  // be applied between open() and this call.
  RgbaImage out = platform::screen::blank_image(width_, height_);
  if (kind_ == Kind::Png) {
    PngRead png;
    if (!png_image_begin_read_from_memory(&png.img, bytes_.data(), bytes_.size())) return std::unexpected(png.error());
    // Set after the begin call, which fills in the file's own format; the finish call then
    // converts to RGBA. Its row stride of 0 means tightly packed rows.
    png.img.format = PNG_FORMAT_RGBA;
    if (!png_image_finish_read(&png.img, nullptr, out.pixels.data(), 0, nullptr)) return std::unexpected(png.error());
    return out;
  }
  TjHandle tj(false);
  if (tj.h == nullptr) return std::unexpected(tj.error());
  // The pitch of 0 means rows packed at four bytes a pixel, and passing the header's own size asks
  // for no scaling.
  if (tjDecompress2(tj.h, reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<unsigned long>(bytes_.size()),
                    out.pixels.data(), static_cast<int>(width_), 0, static_cast<int>(height_), TJPF_RGBA, 0) != 0) {
    // A warning (a truncated or slightly damaged stream) still fills every row.
    if (tjGetErrorCode(tj.h) != TJERR_WARNING) return std::unexpected(tj.error());
  }
  return out;
}

// ---- scaling and encoding ----------------------------------------------------------------

RgbaImage scale_lanczos3(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  if (src.width == width) return scale_columns(src, height);
  // Width first, then height: 4000x3000 to 2048x1536 passes through a 2048x3000 picture. A side
  // that already fits skips its pass.
  RgbaImage rows = scale_rows(src, width);
  if (src.height == height) return rows;
  return scale_columns(rows, height);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& img) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = img.width;
  p.height = img.height;
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  auto failed = [&] {
    // The message is copied out before the image is freed.
    std::string msg = p.message[0] != '\0' ? std::string(p.message) : std::string("PNG encoding failed");
    png_image_free(&p);
    return std::unexpected(std::move(msg));
  };
  // With no output buffer this call just reports the bytes needed in `size`; the second call
  // writes into a string of that length.
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr)) return failed();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) return failed();
  png_image_free(&p);
  // The second call sets `size` to the bytes really written, so the string is cut to that.
  out.resize(size);
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& img, int quality) {
  TjHandle tj(true);
  if (tj.h == nullptr) return std::unexpected(tj.error());
  // A null buffer makes the library allocate one, which has to be given back with tjFree on both
  // paths once its bytes are copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // TJPF_RGBX reads four bytes a pixel and ignores the fourth: alpha is dropped.
  if (tjCompress2(tj.h, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGBX, &buf,
                  &size, TJSAMP_420, quality, 0) != 0) {
    if (buf != nullptr) tjFree(buf);
    return std::unexpected(tj.error());
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace velmorrith::desktop::windows
