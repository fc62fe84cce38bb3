// What one stream costs a reader (declared in pdf_guard_streams.hpp and, for what the rest of
// the extraction layer calls, in pdf_guard.hpp): its dictionary read as both PDF libraries read
// it, its filter chain decoded stage by stage with the capped decoders, what the image codecs
// and predictors hold besides their output, and the inline images of decoded content.
//
// What a reader finds here: the measure of one stream, given its raw bytes and its filters,
// against the caps (`check_stream`). What does not belong here: finding streams (the pass over
// the file's bytes is pdf_guard_bytes.cpp, qpdf's objects are load_guarded's), which streams a
// reader reaches or how often it draws them (pdf_guard_pages.cpp, pdf_guard_drawing.cpp), and
// the byte-level decoders themselves (pdf_guard_decoders.cpp).
#include "pdf_guard_streams.hpp"

#include "pdf_guard_decoders.hpp"
#include "pdf_guard_drawing.hpp"
#include "pdf_guard_testing.hpp"

#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <limits>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;

namespace detail {

// ---- Stream dictionaries as the libraries read them ----
//
// Both libraries follow indirect references in "Filter" and "DecodeParms" (and in the values
// inside), poppler falls back to "F" and "DP" when those are missing, and the two read the
// dictionary and array forms of the parameters differently. The guard reads every form and keeps
// the most demanding reading. Dictionaries are reduced to the few entries that matter here, so a
// huge dictionary costs no memory.

namespace {

constexpr int kMaxHops = 8;

// Follows references; none when one cannot be resolved. A missing key is a Null.
std::optional<Value> resolved(const Value* v, const Resolver& resolve) {
  if (v == nullptr) return Value::null();
  Value cur = *v;
  for (int hop = 0; cur.kind == Value::Kind::Reference; ++hop) {
    if (hop == kMaxHops || !resolve) return std::nullopt;
    auto next = resolve(cur);
    if (!next) return std::nullopt;
    cur = std::move(*next);
  }
  return cur;
}

// poppler moves LZW's code-width steps to where the next table code plus EarlyChange reaches
// 512, 1024 and 2048; past this range no step is ever reached, so every such value reads alike.
std::int32_t effective_early_change(std::int64_t v) {
  constexpr std::int64_t kLowest = 512 - 4097, kHighest = 2048 - 259, kNever = 4096;
  return static_cast<std::int32_t>(v < kLowest || v > kHighest ? kNever : v);
}

// The most demanding of a parameter's readings.
void merge_parms(DecodeParms& into, const Value& dict, const Resolver& resolve, bool& unreadable) {
  auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto v = resolved(dict.find(key), resolve);
    if (!v) {
      unreadable = true;
      return std::nullopt;
    }
    if (v->kind != Value::Kind::Integer) return std::nullopt;
    return v->integer;
  };
  auto positive = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto v = number(key);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  };
  // poppler reads a 32-bit integer; a larger one is no integer to it and leaves the default.
  auto fits_int = [](std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
  };
  if (auto ec = number("EarlyChange"); ec && fits_int(*ec) && *ec != 1) {
    const std::int32_t e = effective_early_change(*ec);
    if (std::ranges::find(into.early_changes, e) == into.early_changes.end()) {
      if (into.early_changes.size() == DecodeParms::kMaxEarlyChanges) {
        unreadable = true;
      } else {
        into.early_changes.push_back(e);
      }
    }
  }
  if (auto p = number("Predictor"); p && fits_int(*p) && *p != 1) into.predicted = true;
  if (auto c = positive("Columns")) into.columns = std::max(into.columns.value_or(0), *c);
  if (auto c = positive("Colors")) into.colors = std::max(into.colors, *c);
  if (auto b = positive("BitsPerComponent")) into.bits_per_component = std::max(into.bits_per_component, *b);
}

// The filters and parameters of a stream (or inline image) dictionary. `filter_keys` and
// `parms_keys` are the keys read in turn: the first whose value is not null counts for the
// filters; every parameter key is read.
StreamFilters filters_from(const Value& dict, const Resolver& resolve,
                           std::initializer_list<std::string_view> filter_keys,
                           std::initializer_list<std::string_view> parms_keys) {
  StreamFilters f;
  std::optional<Value> filter = Value::null();
  for (std::string_view key : filter_keys) {
    filter = resolved(dict.find(key), resolve);
    if (!filter || filter->kind != Value::Kind::Null) break;
  }
  if (!filter) {
    f.unreadable = true;
    return f;
  }
  if (filter->kind == Value::Kind::Name) {
    f.names.push_back(filter->name);
  } else if (filter->kind == Value::Kind::Array) {
    if (filter->truncated) f.unreadable = true;
    for (const Value& item : filter->items) {
      const auto name = resolved(&item, resolve);
      if (!name) f.unreadable = true;
      if (!name || name->kind != Value::Kind::Name) {
        f.names.clear();
        break;
      }
      f.names.push_back(name->name);
    }
  }
  f.parms.resize(f.names.size());
  for (std::string_view key : parms_keys) {
    const auto parms = resolved(dict.find(key), resolve);
    if (!parms) {
      // Unknown parameters may hold any predictor or code-width rule: not measurable.
      f.unreadable = true;
      continue;
    }
    if (parms->kind == Value::Kind::Dictionary) {
      for (DecodeParms& p : f.parms) merge_parms(p, *parms, resolve, f.unreadable);
    } else if (parms->kind == Value::Kind::Array) {
      for (std::size_t i = 0; i < f.parms.size() && i < parms->items.size(); ++i) {
        const auto item = resolved(&parms->items[i], resolve);
        if (!item) {
          f.unreadable = true;
        } else if (item->kind == Value::Kind::Dictionary) {
          merge_parms(f.parms[i], *item, resolve, f.unreadable);
        }
      }
      if (parms->truncated && f.parms.size() > parms->items.size()) f.unreadable = true;
    }
  }
  return f;
}

// A stream dictionary as qpdf holds it, references resolved by qpdf.
Value value_of(QPDFObjectHandle h, int depth, std::size_t& budget, bool& overflow) {
  Value v;
  if (depth > 32) return v;
  if (budget == 0) {
    overflow = true;
    return v;
  }
  --budget;
  if (h.isNull()) {
    v.kind = Value::Kind::Null;
  } else if (h.isBool()) {
    v.kind = Value::Kind::Boolean;
    v.integer = h.getBoolValue() ? 1 : 0;
  } else if (h.isName()) {
    v.kind = Value::Kind::Name;
    v.name = h.getName().substr(1);
  } else if (h.isInteger()) {
    v.kind = Value::Kind::Integer;
    v.integer = h.getIntValue();
  } else if (h.isReal()) {
    v.kind = Value::Kind::Real;
    v.real = h.getNumericValue();
  } else if (h.isArray()) {
    v.kind = Value::Kind::Array;
    const int n = h.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      if (v.items.size() == Value::kMaxItems) {
        v.truncated = true;
        break;
      }
      v.items.push_back(value_of(h.getArrayItem(i), depth + 1, budget, overflow));
    }
  } else if (h.isDictionary()) {
    v.kind = Value::Kind::Dictionary;
    for (const std::string& key : h.getKeys()) {
      if (kept_key(std::string_view(key).substr(1))) {
        v.entries.emplace_back(key.substr(1), value_of(h.getKey(key), depth + 1, budget, overflow));
      }
    }
  }
  return v;
}

}  // namespace

StreamFilters stream_filters_from(const Value& dict, const Resolver& resolve) {
  return filters_from(dict, resolve, {"Filter", "F"}, {"DecodeParms", "DP"});
}

StreamFilters filters_of(QPDFObjectHandle dict) {
  std::size_t budget = Value::kMaxKept;
  bool overflow = false;
  const Value v = value_of(dict, 0, budget, overflow);
  StreamFilters f = stream_filters_from(v, nullptr);
  if (overflow) f.unreadable = true;
  return f;
}

// "Subtype" as stored: a reference to the name Image does not make an image.
bool is_image_stream(QPDFObjectHandle dict) {
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  return !subtype.isIndirect() && subtype.isName() && subtype.getName() == "/Image";
}

// ---- Measures of the image codecs and predictors ----

namespace {

// The most a JPEG decoder makes of `data`: the largest frame (width x height x components)
// that any start-of-frame marker in it declares, three times over for a progressive frame,
// whose coefficients are held whole besides the output. A decoder skips bytes before its
// markers, so every place that reads as a frame header counts.
std::uint64_t jpeg_bound(std::string_view data) {
  std::uint64_t most = 0;
  for (std::size_t i = 0; i + 10 <= data.size(); ++i) {
    if (static_cast<std::uint8_t>(data[i]) != 0xFF) continue;
    const auto m = static_cast<std::uint8_t>(data[i + 1]);
    if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
    auto u16 = [&](std::size_t at) {
      return static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[at])) << 8 |
             static_cast<std::uint8_t>(data[at + 1]);
    };
    const std::uint64_t height = u16(i + 5), width = u16(i + 7);
    const std::uint64_t components = static_cast<std::uint8_t>(data[i + 9]);
    const bool progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
    most = std::max(most, saturating_mul(saturating_mul(width, height), components * (progressive ? 3 : 1)));
  }
  return most;
}

// The memory a predictor holds, by the more demanding library: poppler keeps a row with one
// pixel ahead of it and reads each raw row into an int a byte; qpdf keeps the row being decoded
// and the one above it, each with its tag byte.
std::uint64_t predictor_rows(const DecodeParms& p) {
  if (!p.predicted) return 0;
  auto bytes_of = [](std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); };
  const std::uint64_t pixel_bits = saturating_mul(p.colors, p.bits_per_component);
  const std::uint64_t row = bytes_of(saturating_mul(p.columns.value_or(1), pixel_bits));
  const std::uint64_t poppler = saturating_add(saturating_add(row, bytes_of(pixel_bits)), saturating_mul(4, row));
  const std::uint64_t qpdf = saturating_mul(2, saturating_add(row, 1));
  return std::max(poppler, qpdf);
}

}  // namespace

// Full names and the abbreviations that inline images use and both libraries accept anywhere.
Filter filter_named(std::string_view name) {
  if (name == "FlateDecode" || name == "Fl") return Filter::Flate;
  if (name == "LZWDecode" || name == "LZW") return Filter::Lzw;
  if (name == "ASCII85Decode" || name == "A85") return Filter::Ascii85;
  if (name == "ASCIIHexDecode" || name == "AHx") return Filter::AsciiHex;
  if (name == "RunLengthDecode" || name == "RL") return Filter::RunLength;
  if (name == "Crypt") return Filter::Crypt;
  if (name == "DCTDecode" || name == "DCT") return Filter::Dct;
  if (name == "CCITTFaxDecode" || name == "CCF") return Filter::Ccitt;
  if (name == "JBIG2Decode") return Filter::Jbig2;
  if (name == "JPXDecode") return Filter::Jpx;
  return Filter::Unknown;
}

namespace {

bool is_image_codec(Filter f) { return f == Filter::Dct || f == Filter::Ccitt || f == Filter::Jbig2 || f == Filter::Jpx; }

// Longer filter chains are no real document's; each stage may cost up to the cap.
constexpr std::size_t kMaxFilters = 8;
// Stages decoded under both LZW code-width rules, each doubling the work.
constexpr int kMaxLzwBranches = 3;

// Sees each reading of a stream's decoded content (a scanned stream within its cap).
using ContentObserver = std::function<void(std::string_view)>;

struct Chain {
  const StreamFilters& filters;
  Reading reading;
  std::uint64_t cap;
  bool is_image;
  bool scan;  // add the inline images of the decoded content
  const ContentObserver* observe = nullptr;
  int branches = kMaxLzwBranches;
};

std::uint64_t finish(std::uint64_t n, std::string_view content, const Chain& c) {
  if (!c.scan || n > c.cap) return n;
  if (c.observe != nullptr) (*c.observe)(content);
  return saturating_add(n, inline_image_cost(content, c.cap - n));
}

// Decodes stage `i` onwards of the chain; `current` is the data stage `i` reads.
std::uint64_t measure_from(std::string_view current, std::string* owner, Chain& c, std::size_t i) {
  // Drops the data this stage read once its output is there: one stage's input and output at most.
  auto release = [&] {
    if (owner != nullptr) std::string().swap(*owner);
  };
  const StreamFilters& f = c.filters;
  if (i == f.names.size()) return finish(current.size(), current, c);
  const Filter filter = filter_named(f.names[i]);
  const DecodeParms parms = i < f.parms.size() ? f.parms[i] : DecodeParms{};
  const bool last = i + 1 == f.names.size();
  const bool keep = !last || c.scan;
  // Pixels: an image's are bounded by the image readers' own pixel limits; anywhere else they
  // are content a reader parses, measured by what the codec declares or not at all.
  if (is_image_codec(filter)) {
    if (!last) return over(c.cap);
    if (c.is_image) return current.size();
    if (filter != Filter::Dct) return over(c.cap);
    return jpeg_bound(current);
  }
  if (filter == Filter::Unknown) return over(c.cap);  // may still mean something to a library
  if (filter == Filter::Crypt) return measure_from(current, owner, c, i + 1);  // decrypted already
  const bool predicted = (filter == Filter::Flate || filter == Filter::Lzw) && parms.predicted;
  // A predictor's output is its input cut into rows, the last one padded out (which the rows it
  // holds cover), but what follows it would read bytes nobody reproduced here.
  if (predicted && !last) return over(c.cap);
  const std::uint64_t rows = predicted ? predictor_rows(parms) : 0;
  if (rows > c.cap) return over(c.cap);
  const std::uint64_t cap = c.cap - rows;
  auto next_stage = [&](std::uint64_t n, std::string& out) -> std::uint64_t {
    if (n > cap || last) return finish(saturating_add(n, rows), out, c);
    return measure_from(out, &out, c, i + 1);
  };
  std::string next;
  switch (filter) {
    case Filter::Flate: {
      const FlateMeasure m = flate(current, cap, keep, next);
      if (!m.exact && !last) return over(c.cap);
      release();
      return next_stage(m.length, next);
    }
    case Filter::Lzw: {
      if (parms.early_changes.empty()) {
        const std::uint64_t n = lzw(current, 1, cap, keep, next);
        release();
        return next_stage(n, next);
      }
      // Every reading's code-width rule in turn, each output measured through the rest of the
      // chain and released before the next: the input and one output are held at a time.
      c.branches -= static_cast<int>(parms.early_changes.size());
      if (c.branches < 0) return over(c.cap);
      std::uint64_t most = lzw(current, 1, cap, keep, next);
      most = next_stage(most, next);
      for (const std::int32_t early : parms.early_changes) {
        std::string().swap(next);
        const std::uint64_t n = lzw(current, early, cap, keep, next);
        most = std::max(most, next_stage(n, next));
      }
      release();
      return most;
    }
    case Filter::Ascii85: {
      const std::uint64_t n = ascii85(current, c.reading, cap, keep, next);
      release();
      return next_stage(n, next);
    }
    case Filter::AsciiHex: {
      const std::uint64_t n = ascii_hex(current, c.reading, cap, keep, next);
      release();
      return next_stage(n, next);
    }
    case Filter::RunLength: {
      const std::uint64_t n = run_length(current, cap, keep, next);
      release();
      return next_stage(n, next);
    }
    default: return over(c.cap);
  }
}

bool has_text_filter(const StreamFilters& filters) {
  return std::ranges::any_of(filters.names, [](const std::string& name) {
    const Filter f = filter_named(name);
    return f == Filter::Ascii85 || f == Filter::AsciiHex;
  });
}

// How a stream is measured: as an image's data, and whether the decoded content's inline images
// count with it (each reading of that content handed to `observe` when given).
struct Measuring {
  bool is_image = false;
  bool scan = false;
  const ContentObserver* observe = nullptr;
};

std::uint64_t measure(std::string_view raw, const StreamFilters& filters, std::uint64_t cap, Measuring how) {
  if (filters.unreadable || filters.names.size() > kMaxFilters) return over(cap);
  Chain as_qpdf{filters, Reading::Qpdf, cap, how.is_image, how.scan, how.observe};
  const std::uint64_t n = measure_from(raw, nullptr, as_qpdf, 0);
  if (n > cap || !has_text_filter(filters)) return n;
  Chain as_poppler{filters, Reading::Poppler, cap, how.is_image, how.scan, how.observe};
  return std::max(n, measure_from(raw, nullptr, as_poppler, 0));
}

// ---- Inline images ----

// Colour components of an inline image's colour space; a named resource may be any space, up
// to the 32 components a reader allows.
std::uint64_t inline_components(const Value* cs) {
  if (cs == nullptr) return 32;
  std::string_view name;
  if (cs->kind == Value::Kind::Name) name = cs->name;
  if (cs->kind == Value::Kind::Array && !cs->items.empty() && cs->items[0].kind == Value::Kind::Name) {
    name = cs->items[0].name;
  }
  if (name == "G" || name == "DeviceGray" || name == "CalGray" || name == "I" || name == "Indexed") return 1;
  if (name == "RGB" || name == "DeviceRGB" || name == "CalRGB" || name == "Lab") return 3;
  if (name == "CMYK" || name == "DeviceCMYK") return 4;
  return 32;
}

// An inline image's width or height, read under `first` and else under `second` (a key missing or
// null falls through): an integer, or a real that poppler truncates toward zero. None when a
// reader refuses the image for it (no number, or under 1).
std::optional<std::uint64_t> dimension(const Value* first, const Value* second) {
  const Value* v = first != nullptr && first->kind != Value::Kind::Null ? first : second;
  if (v == nullptr) return std::nullopt;
  if (v->kind == Value::Kind::Integer) {
    if (v->integer < 1) return std::nullopt;
    return static_cast<std::uint64_t>(v->integer);
  }
  if (v->kind == Value::Kind::Real) {
    if (!(v->real >= 1)) return std::nullopt;
    if (v->real >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v->real);
  }
  return std::nullopt;
}

// The larger of the two libraries' readings: poppler looks up the full key first, qpdf may not.
std::optional<std::uint64_t> inline_dimension(const Value& dict, std::string_view full, std::string_view abbreviated) {
  const auto a = dimension(dict.find(full), dict.find(abbreviated));
  const auto b = dimension(dict.find(abbreviated), dict.find(full));
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<std::uint64_t> positive_integer(const Value* a, const Value* b) {
  for (const Value* v : {a, b}) {
    if (v != nullptr && v->kind == Value::Kind::Integer) {
      if (v->integer <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(v->integer);
    }
  }
  return std::nullopt;
}

// The JPEG frames in content from each position on: the largest frame declared at or after it.
class JpegFrames {
 public:
  explicit JpegFrames(std::string_view content) : content_(content) {}
  std::uint64_t from(std::size_t at) {
    if (!scanned_) {
      scanned_ = true;
      // One pass: the frames in order, then the largest from each onwards.
      for (std::size_t i = 0; i + 10 <= content_.size(); ++i) {
        if (static_cast<std::uint8_t>(content_[i]) != 0xFF) continue;
        const std::uint64_t n = jpeg_bound(content_.substr(i, 10));
        if (n > 0) frames_.emplace_back(i, n);
      }
      for (std::size_t k = frames_.size(); k-- > 1;) {
        frames_[k - 1].second = std::max(frames_[k - 1].second, frames_[k].second);
      }
    }
    const auto it = std::ranges::lower_bound(frames_, at, {}, &std::pair<std::size_t, std::uint64_t>::first);
    return it == frames_.end() ? 0 : it->second;
  }

 private:
  std::string_view content_;
  bool scanned_ = false;
  std::vector<std::pair<std::size_t, std::uint64_t>> frames_;
};

// One inline image: the data a reader pulls through its filters (rows of width x components x
// bits, whatever the data holds) and what those filters hold while they work.
std::uint64_t inline_image(const Value& dict, std::size_t data_start, JpegFrames& frames, std::uint64_t cap) {
  const auto width = inline_dimension(dict, "Width", "W");
  const auto height = inline_dimension(dict, "Height", "H");
  if (!width || !height) return 0;  // refused by the reader
  const Value* mask = dict.find("IM");
  if (mask == nullptr) mask = dict.find("ImageMask");
  std::uint64_t components = 1, bits = 1;
  if (mask == nullptr || mask->kind != Value::Kind::Boolean || mask->integer == 0) {
    const Value* cs = dict.find("CS");
    components = inline_components(cs != nullptr ? cs : dict.find("ColorSpace"));
    const auto bpc = positive_integer(dict.find("BPC"), dict.find("BitsPerComponent"));
    bits = std::min<std::uint64_t>(bpc.value_or(16), 16);
  }
  const std::uint64_t row_bits = saturating_mul(saturating_mul(*width, components), bits);
  std::uint64_t cost = saturating_mul(*height, row_bits / 8 + (row_bits % 8 != 0));
  const StreamFilters filters = filters_from(dict, nullptr, {"F", "Filter"}, {"DP", "DecodeParms"});
  if (filters.unreadable || filters.names.size() > kMaxFilters) return over(cap);
  for (std::size_t i = 0; i < filters.names.size(); ++i) {
    const DecodeParms& p = filters.parms[i];
    switch (filter_named(filters.names[i])) {
      case Filter::Flate:
      case Filter::Lzw: cost = saturating_add(cost, predictor_rows(p)); break;
      // Two lines of run positions, four bytes a column.
      case Filter::Ccitt: cost = saturating_add(cost, saturating_mul(8, saturating_add(p.columns.value_or(1728), 2))); break;
      // The decoder reads on past EI for the frame it wants.
      case Filter::Dct: cost = saturating_add(cost, frames.from(data_start)); break;
      case Filter::Jbig2:
      case Filter::Jpx:
      case Filter::Unknown: return over(cap);
      default: break;
    }
  }
  return cost;
}

}  // namespace

// check_stream, and the names that the content's Do operators draw into `names` when given.
std::optional<ExtractError> check_stream_drawing(std::string_view raw, const StreamFilters& filters, bool is_image,
                                                 std::uint64_t& decoded_total, DrawnNames* names) {
  if (is_image) {
    const std::uint64_t n = measure(raw, filters, IMAGE_DECODED_LIMIT, {.is_image = true});
    if (n > IMAGE_DECODED_LIMIT) return ExtractError::too_large(n, IMAGE_DECODED_LIMIT);
    return std::nullopt;
  }
  const std::uint64_t remaining = decoded_total <= DECODED_BUDGET ? DECODED_BUDGET - decoded_total : 0;
  const ContentObserver observe = [names](std::string_view content) { names->add_reading(content); };
  // Any ordinary stream may be drawn as content, so its inline images count with it.
  const std::uint64_t n =
      measure(raw, filters, remaining, {.scan = true, .observe = names != nullptr ? &observe : nullptr});
  decoded_total = saturating_add(decoded_total, n);
  if (decoded_total > DECODED_BUDGET) return ExtractError::too_large(decoded_total, DECODED_BUDGET);
  return std::nullopt;
}

}  // namespace detail

std::uint64_t inline_image_cost(std::string_view content, std::uint64_t cap) {
  using namespace detail;
  std::uint64_t cost = 0;
  JpegFrames frames(content);
  std::size_t from = 0;
  while (cost <= cap) {
    const std::size_t bi = content.find("BI", from);
    if (bi == std::string_view::npos) break;
    from = bi + 2;
    if (!keyword_at(content, bi, 2)) continue;
    RawParser parser(content, bi + 2);
    Value dict;
    const bool header = parser.entries_until("ID", dict);
    if (parser.overflowed()) return over(cap);
    // Later images are looked for after this header, inside its data too: where a reader
    // resumes depends on how much data it took.
    from = std::max(from, parser.position());
    if (!header) continue;
    cost = saturating_add(cost, inline_image(dict, parser.position() + 1, frames, cap - std::min(cap, cost)));
  }
  return cost;
}

std::uint64_t decoded_length(std::string_view raw, const StreamFilters& filters, std::uint64_t cap, bool is_image) {
  return detail::measure(raw, filters, cap, {.is_image = is_image});
}

std::optional<ExtractError> check_stream(std::string_view raw, const StreamFilters& filters, bool is_image,
                                         std::uint64_t& decoded_total) {
  return detail::check_stream_drawing(raw, filters, is_image, decoded_total, nullptr);
}

namespace testing {

StreamFilters filters_of_dictionary(QPDFObjectHandle dict) { return detail::filters_of(std::move(dict)); }

}  // namespace testing

}  // namespace velmorrith::pdf_guard
