// One PDF image object as an image file: DCT (JPEG) data passes through unchanged; plain or
// zlib-compressed samples (optionally with PNG row predictors) in grey, RGB, indexed or
// ICC-based colour become binary PGM or PPM. Everything else is refused with a short reason.
#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <variant>

#include "velmorrith/doc-extract/pdf_figures.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::pdf_images {

namespace {

QPDFObjectHandle fetch(QPDF& doc, ObjectId id) {
  return doc.getObjectByID(static_cast<int>(id.number), static_cast<int>(id.generation));
}

std::string name_text(QPDFObjectHandle name) {
  std::string n = name.getName();
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  return unicode::sanitize_utf8(n);
}

// Inflates zlib data, keeping at most `cap` bytes: a stream that expands far beyond what can
// be used costs no more memory than the image needs. Data that simply ends early is no error;
// the length check after this judges it.
std::expected<std::string, std::string> inflate_capped(std::string_view in, std::uint64_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string(zs.msg ? zs.msg : "zlib initialisation failed"));
  std::string out;
  std::array<unsigned char, 65536> chunk;
  std::size_t fed = 0;
  std::string error;
  while (out.size() < cap) {
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t piece = std::min<std::size_t>(in.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap - out.size());
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::uint64_t got = want - zs.avail_out;
    out.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && fed >= in.size()) break;  // the data ended early
      continue;
    }
    if (rc != Z_OK) {
      error = zs.msg ? zs.msg : zError(rc);
      break;
    }
    if (got == 0 && zs.avail_in == 0 && fed >= in.size()) break;
  }
  inflateEnd(&zs);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

struct Gray {};
struct Rgb {};
struct Indexed {
  bool rgb_base = false;
  std::string palette;
};
using Colour = std::variant<Gray, Rgb, Indexed>;

// Gray or Rgb for a colour-space object (resolved when a reference), else the reason.
std::expected<Colour, std::string> colour_space_kind(QPDFObjectHandle cs) {
  QPDFObjectHandle name;
  if (cs.isName()) {
    name = cs;
  } else if (cs.isArray() && cs.getArrayNItems() > 0 && cs.getArrayItem(0).isName()) {
    name = cs.getArrayItem(0);
  } else {
    return std::unexpected(std::string("unsupported colour space (none)"));
  }
  const std::string n = name.getName();
  if (n == "/DeviceGray" || n == "/CalGray") return Gray{};
  if (n == "/DeviceRGB" || n == "/CalRGB") return Rgb{};
  if (n == "/ICCBased") {
    if (!cs.isArray() || cs.getArrayNItems() < 2 || !cs.getArrayItem(1).isStream()) {
      return std::unexpected(std::string("an ICCBased colour space without its profile"));
    }
    QPDFObjectHandle comps = cs.getArrayItem(1).getDict().getKey("/N");
    if (comps.isIndirect() || !comps.isInteger()) {
      return std::unexpected(std::string("an ICCBased colour space without its component count"));
    }
    const long long count = comps.getIntValue();
    if (count == 1) return Gray{};
    if (count == 3) return Rgb{};
    return std::unexpected(fmt::format("unsupported colour space ICCBased with {} components", count));
  }
  return std::unexpected(fmt::format("unsupported colour space {}", name_text(name)));
}

std::expected<Colour, std::string> image_colour(QPDFObjectHandle dict) {
  if (!dict.hasKey("/ColorSpace")) return std::unexpected(std::string("unsupported colour space (none)"));
  QPDFObjectHandle cs = dict.getKey("/ColorSpace");
  if (cs.isNull()) return std::unexpected(std::string("unsupported colour space (none)"));
  if (cs.isArray() && cs.getArrayNItems() > 0 && cs.getArrayItem(0).isName() &&
      cs.getArrayItem(0).getName() == "/Indexed") {
    if (cs.getArrayNItems() != 4) return std::unexpected(std::string("an Indexed colour space without its palette"));
    VEL_ASSIGN_OR_RETURN(auto base, colour_space_kind(cs.getArrayItem(1)));
    Indexed idx;
    idx.rgb_base = std::holds_alternative<Rgb>(base);
    QPDFObjectHandle lookup = cs.getArrayItem(3);
    if (lookup.isString()) {
      idx.palette = lookup.getStringValue();
    } else if (lookup.isStream()) {
      try {
        auto buf = lookup.getStreamData(qpdf_dl_generalized);
        idx.palette.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("the palette could not be read: {}", e.what()));
      }
    } else {
      return std::unexpected(std::string("an Indexed colour space without its palette"));
    }
    return idx;
  }
  return colour_space_kind(cs);
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Undoes PNG row filters in place of `data` (rows of one type byte plus row_bytes); the
// result holds exactly height rows.
std::expected<std::string, std::string> unfilter_png(const std::string& data, std::uint64_t row_bytes,
                                                     std::uint64_t height, std::uint64_t bpp) {
  if (data.size() / (row_bytes + 1) < height) {
    return std::unexpected(std::string("the image data is shorter than its size says"));
  }
  std::string out(row_bytes * height, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t type = in[y * (row_bytes + 1)];
    const std::uint8_t* src = in + y * (row_bytes + 1) + 1;
    std::uint8_t* row = o + y * row_bytes;
    const std::uint8_t* up = y > 0 ? row - row_bytes : nullptr;
    if (type > 4) return std::unexpected(fmt::format("unsupported PNG row filter {}", type));
    for (std::uint64_t x = 0; x < row_bytes; ++x) {
      const int a = x >= bpp ? row[x - bpp] : 0;
      const int b = up ? up[x] : 0;
      const int c = (up && x >= bpp) ? up[x - bpp] : 0;
      int v = src[x];
      switch (type) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += paeth(a, b, c); break;
        default: break;
      }
      row[x] = static_cast<std::uint8_t>(v & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::optional<ImageXObject> describe_figure_image(QPDF& doc, ObjectId id) {
  try {
    QPDFObjectHandle obj = fetch(doc, id);
    if (!obj.isStream()) return std::nullopt;
    QPDFObjectHandle dict = obj.getDict();
    QPDFObjectHandle sub = dict.getKey("/Subtype");
    if (sub.isIndirect() || !sub.isName()) return std::nullopt;
    QPDFObjectHandle w = dict.getKey("/Width");
    QPDFObjectHandle h = dict.getKey("/Height");
    if (w.isIndirect() || h.isIndirect() || !w.isInteger() || !h.isInteger()) return std::nullopt;
    ImageXObject rec;
    rec.id = id;
    rec.width = w.getIntValue();
    rec.height = h.getIntValue();
    QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
    if (!bpc.isIndirect() && bpc.isInteger()) rec.bits_per_component = bpc.getIntValue();
    QPDFObjectHandle filter = dict.getKey("/Filter");
    std::vector<std::string> names;
    if (filter.isName()) {
      names.push_back(name_text(filter));
    } else if (filter.isArray()) {
      for (QPDFObjectHandle item : filter.aitems()) {
        if (item.isName()) names.push_back(name_text(item));
      }
    }
    rec.filters = std::move(names);
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The layout of an image's samples.
struct SampleLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t comps = 1;  // components per pixel
  std::uint64_t bits = 8;   // per component
  std::uint64_t row_bytes = 0;
  std::uint64_t expected = 0;  // bytes of samples the size calls for
};

// Whether the colour space takes `bits` per component.
bool bits_fit(const Colour& colour, std::int64_t bits) {
  if (std::holds_alternative<Gray>(colour)) return bits == 1 || bits == 8;
  if (std::holds_alternative<Rgb>(colour)) return bits == 8;
  return bits == 1 || bits == 2 || bits == 4 || bits == 8;
}

// The samples of a stream stored as they are or deflated, with its PNG predictor undone.
// `raw` reads the stream's bytes.
std::expected<std::string, std::string> image_samples(QPDFObjectHandle dict, const std::function<std::string()>& raw,
                                                      bool flate, const SampleLayout& layout) {
  if (!flate) return raw();
  std::int64_t predictor = 1;
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (!parms.isIndirect() && parms.isDictionary()) {
    QPDFObjectHandle p = parms.getKey("/Predictor");
    if (!p.isIndirect() && p.isInteger()) predictor = p.getIntValue();
  }
  if (predictor != 1 && predictor < 10) return std::unexpected(fmt::format("unsupported predictor {}", predictor));
  const std::uint64_t cap = predictor == 1 ? layout.expected + 1 : layout.expected + layout.height + 1;
  auto inflated = inflate_capped(raw(), cap);
  if (!inflated) return std::unexpected(fmt::format("the image data could not be decompressed: {}", inflated.error()));
  if (predictor < 10) return std::move(*inflated);
  const std::uint64_t bpp = std::max<std::uint64_t>(1, (layout.comps * layout.bits + 7) / 8);
  return unfilter_png(*inflated, layout.row_bytes, layout.height, bpp);
}

// One byte per gray pixel, or three per colour one, from the samples; `colour_out` tells which.
std::string image_pixels(const std::string& samples, const Colour& colour, const SampleLayout& layout,
                         bool& colour_out) {
  const std::uint64_t width = layout.width;
  const std::uint64_t height = layout.height;
  const std::uint64_t row_bytes = layout.row_bytes;
  const std::uint64_t ubits = layout.bits;
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
  std::string pixels;
  colour_out = std::holds_alternative<Rgb>(colour);
  if (ubits == 8 && !std::holds_alternative<Indexed>(colour)) {
    pixels.assign(samples.data(), layout.expected);
  } else if (std::holds_alternative<Gray>(colour)) {  // 1 bit per pixel
    pixels.resize(width * height);
    for (std::uint64_t y = 0; y < height; ++y) {
      const std::uint8_t* row = in + y * row_bytes;
      char* dst = pixels.data() + y * width;
      for (std::uint64_t x = 0; x < width; ++x) dst[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? '\xFF' : '\0';
    }
  } else {
    const Indexed& idx = std::get<Indexed>(colour);
    colour_out = idx.rgb_base;
    const std::uint64_t base = idx.rgb_base ? 3 : 1;
    pixels.assign(width * height * base, '\0');
    const std::uint64_t mask = (1u << ubits) - 1;
    for (std::uint64_t y = 0; y < height; ++y) {
      const std::uint8_t* row = in + y * row_bytes;
      for (std::uint64_t x = 0; x < width; ++x) {
        const std::uint64_t bit = x * ubits;
        const std::uint64_t v = (row[bit >> 3] >> (8 - ubits - (bit & 7))) & mask;
        const std::uint64_t at = v * base;
        if (at + base > idx.palette.size()) continue;  // past the palette: black
        std::copy_n(idx.palette.data() + at, base, pixels.data() + (y * width + x) * base);
      }
    }
  }
  return pixels;
}

}  // namespace

std::expected<PageImage, std::string> decode_image_xobject(QPDF& doc, std::uint32_t page, const ImageXObject& image,
                                                           const ImageLimits& limits) {
  constexpr std::int64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (image.width < 1 || image.width > kMaxSide || image.height < 1 || image.height > kMaxSide) {
    return std::unexpected(std::string("the image has an invalid size"));
  }
  const auto width = static_cast<std::uint64_t>(image.width);
  const auto height = static_cast<std::uint64_t>(image.height);
  // Both sides fit in 32 bits, so the product fits in 64.
  if (width * height > limits.max_pixels) {
    return std::unexpected(fmt::format("the image is too large ({} \u00D7 {})", width, height));
  }
  const std::vector<std::string> filters = image.filters.value_or(std::vector<std::string>{});
  try {
    QPDFObjectHandle stream = fetch(doc, image.id);
    if (!stream.isStream()) return std::unexpected(fmt::format("object {} {} is not a stream", image.id.number, image.id.generation));
    auto raw_stream = [&]() {
      auto buf = stream.getRawStreamData();
      return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    };
    PageImage out;
    out.page = page;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    if (filters.size() == 1 && filters[0] == "DCTDecode") {
      out.data = raw_stream();
      out.format = PageImageFormat::Jpeg;
      return out;
    }
    const bool flate = filters.size() == 1 && filters[0] == "FlateDecode";
    if (!filters.empty() && !flate) {
      std::string names;
      for (const auto& n : filters) names += (names.empty() ? "" : ", ") + n;
      return std::unexpected(fmt::format("unsupported image encoding {}", names));
    }
    QPDFObjectHandle dict = stream.getDict();
    VEL_ASSIGN_OR_RETURN(auto colour, image_colour(dict));
    const std::int64_t bits = image.bits_per_component.value_or(8);
    if (!bits_fit(colour, bits)) return std::unexpected(fmt::format("unsupported {}-bit image", bits));
    SampleLayout layout;
    layout.width = width;
    layout.height = height;
    layout.comps = std::holds_alternative<Rgb>(colour) ? 3 : 1;
    layout.bits = static_cast<std::uint64_t>(bits);
    layout.row_bytes = (width * layout.comps * layout.bits + 7) / 8;
    // row_bytes < 2^35 and height < 2^32: the product stays below 2^67 only in theory; refuse
    // sizes no stream can hold before they overflow.
    if (layout.row_bytes > std::numeric_limits<std::uint64_t>::max() / height / 2) {
      return std::unexpected(std::string("the image data is shorter than its size says"));
    }
    layout.expected = layout.row_bytes * height;
    VEL_ASSIGN_OR_RETURN(auto samples, image_samples(dict, raw_stream, flate, layout));
    if (samples.size() < layout.expected) {
      return std::unexpected(std::string("the image data is shorter than its size says"));
    }
    bool colour_out = false;
    const std::string pixels = image_pixels(samples, colour, layout, colour_out);
    out.format = colour_out ? PageImageFormat::Ppm : PageImageFormat::Pgm;
    out.data = fmt::format("{}\n{} {}\n255\n", colour_out ? "P6" : "P5", width, height);
    out.data += pixels;
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmorrith::pdf_images
