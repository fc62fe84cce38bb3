// Image decoding and encoding for page images: PNG (libpng), JPEG (libturbojpeg) and the PNM
// family (own reader). The size in the header is checked before any pixel buffer is made, and
// the decoded buffer in its native sample layout may take at most four bytes per allowed pixel.
#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::page_layout {

namespace {

enum class Format { Png, Jpeg, Pnm };

constexpr std::string_view kUnknownFormat = "The image format could not be determined";
constexpr std::string_view kMemoryLimit = "Memory limit exceeded";

// substr shortens itself to what is there, so input shorter than the signature simply compares
// unequal.
bool starts(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

// The format from the leading bytes, or the error text.
std::expected<Format, std::string> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return Format::Png;
  if (starts(b, "\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Pnm;
  // Formats that are recognised but not decoded are named in the error. Signatures with a zero
  // byte need the sv suffix; a plain literal would end at that byte and match too much.
  std::string_view refused;
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) refused = "Gif";
  else if (b.size() >= 12 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") refused = "WebP";
  else if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) refused = "Tiff";
  else if (starts(b, "DDS ")) refused = "Dds";
  else if (starts(b, "BM")) refused = "Bmp";
  else if (starts(b, "\0\0\1\0"sv)) refused = "Ico";
  else if (starts(b, "#?RADIANCE") || starts(b, "#?RGBE")) refused = "Hdr";
  else if (b.size() >= 12 && b.substr(4, 8) == "ftypavif") refused = "Avif";
  else if (starts(b, "\x76\x2f\x31\x01"sv)) refused = "OpenExr";
  else if (starts(b, "qoif")) refused = "Qoi";
  else if (starts(b, "farbfeld")) refused = "Farbfeld";
  if (!refused.empty()) return std::unexpected(fmt::format("unsupported image format {}", refused));
  return std::unexpected(std::string(kUnknownFormat));
}

std::string read_error(std::string_view detail) { return fmt::format("the image could not be read: {}", detail); }

// Four bytes per allowed pixel, saturating instead of wrapping, and never less than 1 MiB: 100,000
// pixels would give 400,000 bytes and are raised to 1,048,576, while 1,000,000 pixels give
// 4,000,000.
std::uint64_t allocation_limit(std::uint64_t max_pixels) {
  const std::uint64_t four = max_pixels > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : max_pixels * 4;
  return std::max<std::uint64_t>(four, 1'048'576);
}

// A decoded image in 8-bit samples: 1 (grey) or 3 (RGB) channels, alpha already dropped.
struct Raster {
  std::vector<std::uint8_t> samples;
  std::uint32_t width = 0, height = 0;
  unsigned channels = 1;
  bool sixteen_bit_source = false;
};

// Integer Rec. 709 weights in ten-thousandths, with 5000 added to round. The weights sum to 10000,
// so white stays 255; pure red gives (542130 + 5000) / 10000 = 54.
std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((2126u * r + 7152u * g + 722u * b + 5000u) / 10000u);
}

// ---- PNM ---------------------------------------------------------------------------------

struct PnmHeader {
  char kind = 0;  // '1'..'7'
  // The defaults of 1 for maxval and depth are what P1 and P4 files rely on, because their header
  // states neither.
  std::uint64_t width = 0, height = 0, maxval = 1, depth = 1;
  bool ascii = false;
  std::size_t data = 0;  // offset of the first sample
};

// A forward-only reader over the header and over the samples of the text formats. A failed read
// gives none, which callers turn into an error text.
class PnmCursor {
 public:
  explicit PnmCursor(std::string_view b, std::size_t pos) : b_(b), pos_(pos) {}
  // The next decimal number, skipping white space and comments.
  std::optional<std::uint64_t> number() {
    skip();
    if (pos_ >= b_.size() || b_[pos_] < '0' || b_[pos_] > '9') return std::nullopt;
    std::uint64_t v = 0;
    while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
      // Stops before the next digit could overflow 64 bits; such a number counts as invalid.
      if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(b_[pos_++] - '0');
    }
    return v;
  }
  // One bitmap digit of a P1 file ('0' or '1'), digits need no separators.
  std::optional<int> bit() {
    // Each call takes a single digit, so "1011" is four pixels, where number() would read one
    // value.
    skip();
    if (pos_ >= b_.size() || (b_[pos_] != '0' && b_[pos_] != '1')) return std::nullopt;
    return b_[pos_++] - '0';
  }
  // The single white-space byte after the header of a binary file.
  bool one_space() {
    // Takes exactly one byte: the next one is already pixel data and may itself have the value of
    // a space or line feed.
    if (pos_ >= b_.size() || !is_space(b_[pos_])) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  void skip() {
    while (pos_ < b_.size()) {
      // The line feed that ends a comment is left in place and then skipped as white space.
      if (is_space(b_[pos_])) {
        ++pos_;
      } else if (b_[pos_] == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  std::string_view b_;
  std::size_t pos_;
};

// Reads the header of all seven kinds into one form, so that decode_pnm needs no header logic. `b`
// must hold at least the two bytes that sniff has checked.
std::expected<PnmHeader, std::string> pnm_header(std::string_view b) {
  PnmHeader h;
  h.kind = b[1];
  if (h.kind == '7') {
    // PAM: "P7\n" then KEY value lines up to ENDHDR.
    std::size_t pos = 2;
    bool have_w = false, have_h = false, have_d = false, have_m = false;
    std::string tupltype;
    while (true) {
      const std::size_t eol = b.find('\n', pos);
      if (eol == std::string_view::npos) return std::unexpected(read_error("the PAM header has no ENDHDR line"));
      std::string_view line = b.substr(pos, eol - pos);
      pos = eol + 1;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      // Empty lines and comment lines may stand anywhere before ENDHDR.
      if (line.empty() || line.front() == '#') continue;
      if (line == "ENDHDR") break;
      const std::size_t sp = line.find_first_of(" \t");
      const std::string_view key = line.substr(0, sp);
      // A key without a value leaves this empty, and the number check below refuses it.
      std::string_view value = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // The only key whose value is text, so it must be handled before the value is read as a
      // number.
      if (key == "TUPLTYPE") {
        tupltype = std::string(value);
        continue;
      }
      // The value is read before the key is known to be valid, so an unknown key with a text value
      // is reported as a bad number. A repeated key overwrites the earlier value.
      PnmCursor c(value, 0);
      const auto v = c.number();
      if (!v) return std::unexpected(read_error(fmt::format("the PAM header value of {} is not a number", key)));
      if (key == "WIDTH") { h.width = *v; have_w = true; }
      else if (key == "HEIGHT") { h.height = *v; have_h = true; }
      else if (key == "DEPTH") { h.depth = *v; have_d = true; }
      else if (key == "MAXVAL") { h.maxval = *v; have_m = true; }
      else return std::unexpected(read_error(fmt::format("unknown PAM header key {}", key)));
    }
    if (!have_w || !have_h || !have_d || !have_m)
      return std::unexpected(read_error("the PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL"));
    // decode_pnm has a sample layout for depths 1 to 4 only.
    if (h.depth < 1 || h.depth > 4) return std::unexpected(read_error(fmt::format("unsupported PAM depth {}", h.depth)));
    h.data = pos;
  } else {
    // Starts behind the 'P' and the kind digit.
    PnmCursor c(b, 2);
    const auto w = c.number();
    const auto hh = c.number();
    if (!w || !hh) return std::unexpected(read_error("the PNM header has no valid width and height"));
    h.width = *w;
    h.height = *hh;
    h.ascii = h.kind == '1' || h.kind == '2' || h.kind == '3';
    h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
    // Bitmaps have no maximum value in their header and keep 1.
    if (h.kind != '1' && h.kind != '4') {
      const auto m = c.number();
      if (!m) return std::unexpected(read_error("the PNM header has no valid maximum value"));
      h.maxval = *m;
    }
    if (!h.ascii && !c.one_space()) return std::unexpected(read_error("the PNM header does not end in white space"));
    h.data = c.pos();
  }
  // At least 1, because decode_pnm divides by it; at most 65535, because a binary sample has no
  // more than two bytes.
  if (h.maxval < 1 || h.maxval > 65535)
    return std::unexpected(read_error(fmt::format("invalid PNM maximum value {}", h.maxval)));
  // Both sides fit into 32 bits, so the narrowing casts in probe and decode_pnm lose nothing and
  // width times height fits into 64 bits.
  if (h.width == 0 || h.height == 0 || h.width > 0xFFFFFFFFu || h.height > 0xFFFFFFFFu)
    return std::unexpected(read_error(fmt::format("invalid PNM size {} × {}", h.width, h.height)));
  return h;
}

// Turns the samples into 8-bit grey or RGB. Colour is kept whenever the file has it, as there is
// no parameter to ask for grey; decode_grey_image converts it afterwards.
std::expected<Raster, std::string> decode_pnm(std::string_view b, const PnmHeader& h, std::uint64_t alloc_limit) {
  const std::uint64_t pixels = h.width * h.height;
  const bool wide = h.maxval > 255;
  const std::uint64_t native = pixels * h.depth * (wide ? 2 : 1);
  // Tested before the sample buffer is made. A million pixels of RGB with two-byte samples need
  // 6,000,000 bytes, more than the 4,000,000 that a limit of a million pixels allows.
  if (native > alloc_limit) return std::unexpected(read_error(kMemoryLimit));
  const bool bitmap = h.kind == '1' || h.kind == '4';
  // PAM tuple layouts: 1 grey, 2 grey+alpha, 3 RGB, 4 RGB+alpha.
  const unsigned colour_channels = h.depth >= 3 ? 3 : 1;
  Raster r;
  r.width = static_cast<std::uint32_t>(h.width);
  r.height = static_cast<std::uint32_t>(h.height);
  r.channels = colour_channels;
  r.sixteen_bit_source = wide;
  r.samples.resize(pixels * colour_channels);
  auto scale = [&](std::uint64_t v) -> std::uint8_t {
    // Samples above the stated maximum are cut to it, so the result stays within 255. Half the
    // maximum is added for rounding: 50 of 100 gives (12750 + 50) / 100 = 128.
    if (v > h.maxval) v = h.maxval;
    return static_cast<std::uint8_t>((v * 255 + h.maxval / 2) / h.maxval);
  };
  const std::string short_data = "the PNM data ends before all pixels were read";
  if (h.kind == '1') {
    PnmCursor c(b, h.data);
    for (std::uint64_t i = 0; i < pixels; ++i) {
      const auto v = c.bit();
      if (!v) return std::unexpected(read_error(short_data));
      // In the bitmap formats 1 is black, the reverse of the grey formats.
      r.samples[i] = *v ? 0 : 255;
    }
    return r;
  }
  if (h.ascii) {
    PnmCursor c(b, h.data);
    // Text files have depth 1 or 3, which equals the number of output channels, so samples are
    // stored one for one.
    const std::uint64_t n = pixels * h.depth;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto v = c.number();
      if (!v) return std::unexpected(read_error(short_data));
      r.samples[i] = scale(*v);
    }
    return r;
  }
  const std::string_view data = b.substr(std::min(h.data, b.size()));
  if (bitmap) {
    // Each row is padded to whole bytes: a width of 10 takes 2 bytes, and the last 6 bits are
    // ignored.
    const std::uint64_t row_bytes = (h.width + 7) / 8;
    if (data.size() < row_bytes * h.height) return std::unexpected(read_error(short_data));
    for (std::uint64_t y = 0; y < h.height; ++y) {
      for (std::uint64_t x = 0; x < h.width; ++x) {
        const auto byte = static_cast<std::uint8_t>(data[y * row_bytes + x / 8]);
        // The highest bit is the leftmost pixel, so x = 0 reads bit 7 and x = 9 reads bit 6 of the
        // second byte.
        r.samples[y * h.width + x] = (byte >> (7 - x % 8)) & 1 ? 0 : 255;
      }
    }
    return r;
  }
  // PAM BLACKANDWHITE tuples (maximum 1) need no case of their own: 0 black, 1 white.
  if (data.size() < native) return std::unexpected(read_error(short_data));
  // `index` counts samples, not bytes. Two-byte samples have the high byte first.
  auto sample = [&](std::uint64_t index) -> std::uint64_t {
    if (!wide) return static_cast<std::uint8_t>(data[index]);
    return (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[2 * index])) << 8) |
           static_cast<std::uint8_t>(data[2 * index + 1]);
  };
  for (std::uint64_t p = 0; p < pixels; ++p) {
    // Input advances by the full depth but output by the colour channels only, so the alpha sample
    // at the end of a tuple is passed over.
    for (unsigned ch = 0; ch < colour_channels; ++ch) r.samples[p * colour_channels + ch] = scale(sample(p * h.depth + ch));
  }
  return r;
}

// ---- PNG ---------------------------------------------------------------------------------

struct PngImage {
  png_image image{};
  // libpng's simplified API refuses an image whose version is not set, so this comes before any
  // other use.
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  // Frees libpng's read state on the error paths too, for example when only the header was read.
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
  std::string message() const { return image.message[0] ? std::string(image.message) : std::string("invalid PNG data"); }
};

// Continues the read that probe began on the same object; the format still describes the file when
// this starts.
std::expected<Raster, std::string> decode_png(PngImage& png, std::uint64_t alloc_limit, bool want_colour) {
  // Saved first, because the field is overwritten below with the format wanted for output.
  const png_uint_32 fmt_in = png.image.format;
  const bool colour = (fmt_in & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (fmt_in & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool linear = (fmt_in & PNG_FORMAT_FLAG_LINEAR) != 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(png.image.width) * png.image.height;
  // The size in the file's own layout, with two bytes per sample for 16-bit images. RGBA at 16
  // bits takes 8 bytes per pixel, so it may have only half as many pixels as four bytes per
  // allowed pixel would cover.
  const std::uint64_t native = pixels * ((colour ? 3 : 1) + (alpha ? 1 : 0)) * (linear ? 2 : 1);
  if (native > alloc_limit) return std::unexpected(read_error(kMemoryLimit));
  // Read with alpha (not premultiplied for 8-bit output) and drop it, so alpha never darkens;
  // colour goes to grey with the same weights as the other formats.
  png.image.format = colour ? PNG_FORMAT_RGBA : PNG_FORMAT_GA;
  const unsigned in_channels = colour ? 4 : 2;
  std::vector<std::uint8_t> buf(pixels * in_channels);
  // A row stride of 0 means rows without padding, as `buf` is sized. No background colour is
  // needed, because the output keeps alpha.
  if (!png_image_finish_read(&png.image, nullptr, buf.data(), 0, nullptr)) return std::unexpected(read_error(png.message()));
  Raster r;
  r.width = png.image.width;
  r.height = png.image.height;
  r.channels = colour && want_colour ? 3 : 1;
  r.sixteen_bit_source = linear;
  r.samples.resize(pixels * r.channels);
  for (std::uint64_t p = 0; p < pixels; ++p) {
    const std::uint8_t* in = &buf[p * in_channels];
    if (r.channels == 3) {
      std::copy(in, in + 3, &r.samples[p * 3]);
    } else {
      r.samples[p] = colour ? luma(in[0], in[1], in[2]) : in[0];
    }
  }
  return r;
}

// ---- JPEG --------------------------------------------------------------------------------

struct TjHandle {
  // Made for every image, whatever its format, and may be null; jpeg_header tests it before the
  // first use.
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  // Without a handle only the library's global error text is available.
  std::string message() const { return h ? std::string(tjGetErrorStr2(h)) : std::string(tjGetErrorStr()); }
};

struct JpegHeader {
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
};

// Reads only the header. Sizes of zero or less are refused, so the later casts to unsigned types
// keep their value.
std::expected<JpegHeader, std::string> jpeg_header(TjHandle& tj, std::string_view b) {
  if (!tj.h) return std::unexpected(read_error(tj.message()));
  JpegHeader hd;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()),
                          &hd.width, &hd.height, &hd.subsamp, &hd.colorspace) != 0)
    return std::unexpected(read_error(tj.message()));
  if (hd.width <= 0 || hd.height <= 0) return std::unexpected(read_error("invalid JPEG size"));
  return hd;
}

std::expected<Raster, std::string> decode_jpeg(TjHandle& tj, std::string_view b, const JpegHeader& hd,
                                               std::uint64_t alloc_limit, bool want_colour) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(hd.width) * static_cast<std::uint64_t>(hd.height);
  const bool grey = hd.colorspace == TJCS_GRAY;
  // CMYK and YCCK files hold four channels, which counts towards the limit even though the output
  // has at most three.
  const unsigned native_channels = grey ? 1 : (hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK ? 4 : 3);
  if (pixels * native_channels > alloc_limit) return std::unexpected(read_error(kMemoryLimit));
  const bool out_colour = want_colour && !grey;
  Raster r;
  r.width = static_cast<std::uint32_t>(hd.width);
  r.height = static_cast<std::uint32_t>(hd.height);
  r.channels = out_colour ? 3 : 1;
  r.samples.resize(pixels * r.channels);
  // The library also returns non-zero for warnings, after which it may still have produced an
  // image. Only a fatal error is refused; otherwise what was decoded is used.
  if (tjDecompress2(tj.h, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()),
                    r.samples.data(), hd.width, 0, hd.height, out_colour ? TJPF_RGB : TJPF_GRAY, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL)
    return std::unexpected(read_error(tj.message()));
  return r;
}

// ---- Shared steps --------------------------------------------------------------------------

struct Probe {
  Format format;
  std::uint32_t width = 0, height = 0;
};

// Format and size from the header; `png`, `tj` and `pnm` keep what the decode step needs.
std::expected<Probe, std::string> probe(std::string_view b, PngImage& png, TjHandle& tj, JpegHeader& jh,
                                        PnmHeader& pnm) {
  // No pixel buffer is made in this step, so callers can judge the size first.
  auto f = sniff(b);
  VEL_TRY(f);
  Probe p{*f};
  switch (*f) {
    case Format::Png:
      // libpng keeps pointing into `b` and reads the pixels from it later, so the bytes must stay
      // valid until decode_png is done.
      if (!png_image_begin_read_from_memory(&png.image, b.data(), b.size())) return std::unexpected(read_error(png.message()));
      p.width = png.image.width;
      p.height = png.image.height;
      break;
    case Format::Jpeg: {
      auto h = jpeg_header(tj, b);
      VEL_TRY(h);
      jh = *h;
      p.width = static_cast<std::uint32_t>(jh.width);
      p.height = static_cast<std::uint32_t>(jh.height);
      break;
    }
    case Format::Pnm: {
      auto h = pnm_header(b);
      VEL_TRY(h);
      pnm = *h;
      p.width = static_cast<std::uint32_t>(pnm.width);
      p.height = static_cast<std::uint32_t>(pnm.height);
      break;
    }
  }
  return p;
}

// The three steps in their required order: read the header, compare the size with `max_pixels`,
// then decode. The format objects live here because the decoders carry on from the state that
// probe leaves in them.
std::expected<Raster, std::string> decode_any(std::string_view b, std::uint64_t max_pixels, bool want_colour) {
  PngImage png;
  TjHandle tj;
  JpegHeader jh;
  PnmHeader pnm;
  auto p = probe(b, png, tj, jh, pnm);
  VEL_TRY(p);
  // Two 32-bit sides multiplied in 64 bits cannot overflow.
  if (static_cast<std::uint64_t>(p->width) * p->height > max_pixels)
    return std::unexpected(fmt::format("the image is too large ({} \u00d7 {})", p->width, p->height));
  const std::uint64_t limit = allocation_limit(max_pixels);
  switch (p->format) {
    case Format::Png: return decode_png(png, limit, want_colour);
    case Format::Jpeg: return decode_jpeg(tj, b, jh, limit, want_colour);
    case Format::Pnm: return decode_pnm(b, pnm, limit);
  }
  return std::unexpected(std::string(kUnknownFormat));
}

}  // namespace

// Reads the header alone and applies no pixel limit, so it also reports the size of images that
// decode_any would refuse.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(std::string_view bytes) {
  PngImage png;
  TjHandle tj;
  JpegHeader jh;
  PnmHeader pnm;
  auto p = probe(bytes, png, tj, jh, pnm);
  VEL_TRY(p);
  return std::pair{p->width, p->height};
}

std::expected<DecodedImage, std::string> decode_grey_image(std::string_view bytes, std::uint64_t max_pixels) {
  auto r = decode_any(bytes, max_pixels, false);
  VEL_TRY(r);
  DecodedImage out;
  out.width = r->width;
  out.height = r->height;
  // PNG and JPEG already come as grey when no colour is wanted. Three channels are left only for
  // PNM files in colour, which are converted here.
  if (r->channels == 1) {
    out.pixels = std::move(r->samples);
  } else {
    const std::size_t n = static_cast<std::size_t>(out.width) * out.height;
    out.pixels.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.pixels[i] = luma(r->samples[3 * i], r->samples[3 * i + 1], r->samples[3 * i + 2]);
  }
  return out;
}

// Writes any readable image as an 8-bit PNG, in RGB when the source has colour and in grey
// otherwise; alpha is gone after decoding.
std::expected<std::string, std::string> encode_image(std::string_view bytes, std::uint64_t max_pixels) {
  auto r = decode_any(bytes, max_pixels, true);
  VEL_TRY(r);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = r->width;
  img.height = r->height;
  img.format = r->channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no output buffer libpng only works out the size needed; the second call below writes into
  // a string of that size.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, r->samples.data(), 0, nullptr)) {
    std::string msg = img.message[0] ? img.message : "PNG encoding failed";
    png_image_free(&img);
    return std::unexpected(fmt::format("the image could not be written: {}", msg));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, r->samples.data(), 0, nullptr)) {
    std::string msg = img.message[0] ? img.message : "PNG encoding failed";
    png_image_free(&img);
    return std::unexpected(fmt::format("the image could not be written: {}", msg));
  }
  png_image_free(&img);
  // The second call stores the number of bytes it really wrote in `size`, and the string is set to
  // that length.
  out.resize(size);
  return out;
}

}  // namespace velmorrith::page_layout
