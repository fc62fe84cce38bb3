// The PDF load guard: qpdf loads the document, every stream's decrypted raw bytes are decoded
// with a cut-off one byte past the cap, and only the lengths are kept.
#include "velmorrith/doc-extract/pdf_guard.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;

namespace {

// Inflates `in` (zlib when `raw` is false, raw DEFLATE otherwise) until it ends, fails, or more
// than `cap` bytes came out. The output is kept only when `keep` is set.
std::uint64_t inflate_capped(std::string_view in, bool raw, std::uint64_t cap, bool keep, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK) return 0;
  std::array<unsigned char, 65536> chunk;
  std::uint64_t produced = 0;
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib's avail_in is 32 bits; feed large inputs in pieces.
  std::size_t fed = 0;
  while (produced < limit) {
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t piece = std::min<std::size_t>(in.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), limit - produced);
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::uint64_t got = want - zs.avail_out;
    produced += got;
    if (keep) out.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // data error: what came out counts
    if (got == 0 && zs.avail_in == 0 && fed >= in.size()) break;  // input used up
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  inflateEnd(&zs);
  return produced;
}

std::uint64_t flate(std::string_view in, std::uint64_t cap, bool keep, std::string& out) {
  std::uint64_t n = inflate_capped(in, false, cap, keep, out);
  if (n == 0 && in.size() >= 3) {
    out.clear();
    n = inflate_capped(in.substr(2), true, cap, keep, out);
  }
  return n;
}

// LZW as PDF defines it: 9 to 12-bit codes, most significant bit first, 256 clears the table,
// 257 ends the data; with early change the code width grows one code sooner.
std::uint64_t lzw(std::string_view in, bool early_change, std::uint64_t cap, bool keep, std::string& out) {
  struct Entry {
    std::uint16_t prefix;
    std::uint8_t last;
    std::uint8_t first;
    std::uint32_t length;
  };
  std::vector<Entry> table(4096);
  for (unsigned i = 0; i < 256; ++i) table[i] = {0xFFFF, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 1};
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  unsigned next = 258, width = 9;
  int prev = -1;
  std::uint64_t produced = 0;
  std::string scratch;
  std::uint64_t bitbuf = 0;
  unsigned bits = 0;
  std::size_t pos = 0;
  // Appends entry `code` to the output (in the sink's cap); false once the cap is reached.
  auto emit = [&](unsigned code) {
    const Entry& e = table[code];
    scratch.resize(e.length);
    unsigned c = code;
    for (std::size_t i = e.length; i-- > 0;) {
      scratch[i] = static_cast<char>(table[c].last);
      c = table[c].prefix;
    }
    const std::uint64_t take = std::min<std::uint64_t>(scratch.size(), limit - produced);
    if (keep) out.append(scratch.data(), take);
    produced += take;
    return produced < limit;
  };
  while (produced < limit) {
    while (bits < width && pos < in.size()) {
      bitbuf = (bitbuf << 8) | static_cast<std::uint8_t>(in[pos++]);
      bits += 8;
    }
    if (bits < width) break;
    const unsigned code = static_cast<unsigned>((bitbuf >> (bits - width)) & ((1u << width) - 1));
    bits -= width;
    if (code == 256) {
      next = 258;
      width = 9;
      prev = -1;
      continue;
    }
    if (code == 257) break;
    if (prev < 0) {
      if (code > 255) break;
      if (!emit(code)) break;
      prev = static_cast<int>(code);
      continue;
    }
    std::uint8_t first;
    if (code < next) {
      first = table[code].first;
    } else if (code == next) {
      first = table[prev].first;
    } else {
      break;  // a code that cannot exist yet
    }
    if (next < 4096) {
      table[next] = {static_cast<std::uint16_t>(prev), first, table[prev].first, table[prev].length + 1};
      ++next;
    }
    if (!emit(code)) break;
    prev = static_cast<int>(code);
    if (width < 12 && next + (early_change ? 1u : 0u) >= (1u << width)) ++width;
  }
  return produced;
}

// The two PDF libraries that decode streams here read the text filters differently, and an
// attacker can aim a stream at the more lenient reading of either, so each text filter is
// measured the way each library reads it. qpdf skips C white space (with vertical tab, without
// NUL) and stops at the first byte out of range; poppler skips PDF white space (with NUL,
// without vertical tab) in ASCII85 and C white space in ASCIIHex, and reads every other byte
// as a digit.
enum class Reading { Qpdf, Poppler };

bool c_space(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20; }
bool pdf_space(std::uint8_t b) { return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// ASCII85 as `reading` decodes it; stops once more than `cap` bytes came out. '~' ends the data.
std::uint64_t ascii85(std::string_view in, Reading reading, std::uint64_t cap, bool keep, std::string& out) {
  std::uint64_t produced = 0;
  std::uint32_t group = 0;
  unsigned digits = 0;
  auto put = [&](std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (keep) out.push_back(static_cast<char>((v >> (24 - 8 * i)) & 0xFF));
    }
    produced += n;
  };
  for (const char ch : in) {
    if (produced > cap) break;
    const auto b = static_cast<std::uint8_t>(ch);
    if (reading == Reading::Qpdf ? c_space(b) : pdf_space(b)) continue;
    if (b == '~') break;
    if (b == 'z' && digits == 0) {
      put(0, 4);
      continue;
    }
    // qpdf refuses a byte out of range (and a 'z' inside a group); poppler takes it as a digit.
    if (reading == Reading::Qpdf && (b < 0x21 || b > 0x75)) break;
    group = group * 85u + (static_cast<std::uint32_t>(b) - 33u);
    if (++digits == 5) {
      put(group, 4);
      group = 0;
      digits = 0;
    }
  }
  if (digits >= 2 && produced <= cap) {
    const unsigned n = digits;
    while (digits < 5) {
      group = group * 85u + 84u;
      ++digits;
    }
    put(group, n - 1);
  }
  return produced;
}

int hex_digit(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// ASCIIHex as `reading` decodes it; '>' ends the data and a last odd digit counts as if a 0
// followed it.
std::uint64_t ascii_hex(std::string_view in, Reading reading, std::uint64_t cap, bool keep, std::string& out) {
  std::uint64_t produced = 0;
  int high = -1;
  for (const char ch : in) {
    if (produced > cap) break;
    const auto b = static_cast<std::uint8_t>(ch);
    if (c_space(b)) continue;
    if (b == '>') break;
    int digit = hex_digit(b);
    if (digit < 0) {
      if (reading == Reading::Qpdf) break;
      digit = 0;  // poppler reports the byte and reads it as 0
    }
    if (high < 0) {
      high = digit;
      continue;
    }
    if (keep) out.push_back(static_cast<char>(high << 4 | digit));
    ++produced;
    high = -1;
  }
  if (high >= 0 && produced <= cap) {
    if (keep) out.push_back(static_cast<char>(high << 4));
    ++produced;
  }
  return produced;
}

// RunLength: a length byte below 128 copies that many bytes plus one, above 128 repeats the
// next byte 257 minus it times, 128 ends the data.
// Stops one byte past the cap.
std::uint64_t run_length(std::string_view in, std::uint64_t cap, bool keep, std::string& out) {
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  std::uint64_t produced = 0;
  std::size_t pos = 0;
  while (pos < in.size() && produced < limit) {
    const auto n = static_cast<std::uint8_t>(in[pos++]);
    if (n == 128) break;
    if (n < 128) {
      const std::size_t run = std::min<std::size_t>(n + 1u, in.size() - pos);
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(run, limit - produced));
      if (keep) out.append(in.substr(pos, take));
      produced += take;
      pos += run;
    } else {
      if (pos >= in.size()) break;
      const auto times = static_cast<std::size_t>(std::min<std::uint64_t>(257u - n, limit - produced));
      if (keep) out.append(times, in[pos]);
      produced += times;
      ++pos;
    }
  }
  return produced;
}

// The guard reads dictionary values as stored: an indirect reference is a wrong-typed value.
bool direct(QPDFObjectHandle& v) { return !v.isIndirect(); }

StreamFilters filters_of(QPDFObjectHandle dict) {
  StreamFilters f;
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (direct(filter) && filter.isName()) {
    f.names.push_back(filter.getName().substr(1));
  } else if (direct(filter) && filter.isArray()) {
    for (auto item : filter.getArrayAsVector()) {
      if (!direct(item) || !item.isName()) {
        f.names.clear();
        break;
      }
      f.names.push_back(item.getName().substr(1));
    }
  }
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (direct(parms) && parms.isDictionary()) {
    QPDFObjectHandle ec = parms.getKey("/EarlyChange");
    if (direct(ec) && ec.isInteger() && ec.getIntValue() == 0) f.lzw_early_change = false;
  }
  return f;
}

bool is_image_stream(QPDFObjectHandle dict) {
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  return direct(subtype) && subtype.isName() && subtype.getName() == "/Image";
}

// ---- The raw pass: every stream of the file, measured before any PDF library reads it ----
//
// qpdf inflates object streams and cross-reference streams in full while it loads, and the
// text reader parses the file's bytes on its own, so measuring through qpdf alone comes too
// late for those and misses what qpdf cannot read. This pass finds each stream in the bytes
// themselves, reads the few dictionary entries that say how it decodes, and measures it with
// the same capped decoders. It is one linear pass and keeps nothing but lengths.

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool is_pdf_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// What the pass needs of one stream dictionary.
struct RawDict {
  StreamFilters filters;
  bool image = false;
  std::optional<std::uint64_t> length;  // a direct, non-negative integer
};

class RawDictParser {
 public:
  explicit RawDictParser(std::string_view s) : s_(s) {}

  // Parses the dictionary at the start of `s` (after "N G obj"); none when it is not one.
  std::optional<RawDict> parse() {
    skip_space();
    RawDict d;
    if (!dict(0, &d)) return std::nullopt;
    return d;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void skip_space() {
    while (p_ < s_.size()) {
      if (is_pdf_space(s_[p_])) {
        ++p_;
      } else if (s_[p_] == '%') {
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }
  bool at(std::string_view t) const { return s_.substr(p_).starts_with(t); }
  std::string_view regular() {
    const std::size_t b = p_;
    while (p_ < s_.size() && !is_pdf_space(s_[p_]) && !is_pdf_delimiter(s_[p_])) ++p_;
    return s_.substr(b, p_ - b);
  }
  // After '/'; "#hh" stands for the byte hh, as the libraries read names.
  std::string name() {
    ++p_;
    const std::string_view raw = regular();
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && i + 2 < raw.size() && hex_digit(static_cast<std::uint8_t>(raw[i + 1])) >= 0 &&
          hex_digit(static_cast<std::uint8_t>(raw[i + 2])) >= 0) {
        out.push_back(static_cast<char>(hex_digit(static_cast<std::uint8_t>(raw[i + 1])) << 4 |
                                        hex_digit(static_cast<std::uint8_t>(raw[i + 2]))));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  static std::optional<std::uint64_t> integer(std::string_view t) {
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }

  // One value. A name is returned in `name_out`, a direct integer in `int_out`; the filter
  // list of an array of names in `names_out`; a dictionary's EarlyChange in `early_out`.
  struct Value {
    std::optional<std::string> name;
    std::optional<std::uint64_t> integer;
    bool reference = false;
    std::optional<std::vector<std::string>> names;  // an array holding only names
    std::optional<std::uint64_t> early_change;
  };

  bool value(int depth, Value& v) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '/') {
      v.name = name();
      return true;
    }
    if (at("<<")) {
      return dict(depth + 1, nullptr, &v.early_change);
    }
    if (c == '<') {  // hex string
      const std::size_t e = s_.find('>', p_);
      if (e == std::string_view::npos) return false;
      p_ = e + 1;
      return true;
    }
    if (c == '(') return literal_string();
    if (c == '[') {
      ++p_;
      std::vector<std::string> names;
      bool only_names = true;
      for (;;) {
        skip_space();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ']') {
          ++p_;
          break;
        }
        Value item;
        if (!value(depth + 1, item)) return false;
        if (item.name) names.push_back(std::move(*item.name));
        else only_names = false;
      }
      if (only_names) v.names = std::move(names);
      return true;
    }
    if (c == ')' || c == '>' || c == ']' || c == '{' || c == '}') return false;
    const std::string_view word = regular();
    if (word.empty()) return false;
    v.integer = integer(word);
    if (v.integer) {
      // "N G R" is a reference, not an integer.
      const std::size_t save = p_;
      skip_space();
      const std::string_view gen = regular();
      skip_space();
      if (integer(gen) && p_ < s_.size() && s_[p_] == 'R' &&
          (p_ + 1 >= s_.size() || is_pdf_space(s_[p_ + 1]) || is_pdf_delimiter(s_[p_ + 1]))) {
        ++p_;
        v.integer.reset();
        v.reference = true;
      } else {
        p_ = save;
      }
    }
    return true;
  }

  bool literal_string() {
    int nesting = 0;
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '\\') {
        ++p_;
      } else if (c == '(') {
        ++nesting;
      } else if (c == ')') {
        if (--nesting == 0) return true;
      }
    }
    return false;
  }

  // A dictionary; the entries of the stream dictionary itself go to `out`, an EarlyChange of a
  // nested (DecodeParms) dictionary to `early_out`.
  bool dict(int depth, RawDict* out, std::optional<std::uint64_t>* early_out = nullptr) {
    if (!at("<<")) return false;
    p_ += 2;
    for (;;) {
      skip_space();
      if (p_ >= s_.size()) return false;
      if (at(">>")) {
        p_ += 2;
        return true;
      }
      if (s_[p_] != '/') return false;
      const std::string key = name();
      Value v;
      if (!value(depth + 1, v)) return false;
      if (early_out != nullptr && key == "EarlyChange" && v.integer) *early_out = v.integer;
      if (out == nullptr) continue;
      if (key == "Filter") {
        if (v.name) out->filters.names = {*v.name};
        else if (v.names) out->filters.names = *v.names;
      } else if (key == "DecodeParms") {
        if (v.early_change && *v.early_change == 0) out->filters.lzw_early_change = false;
      } else if (key == "Subtype") {
        out->image = v.name && *v.name == "Image";
      } else if (key == "Length") {
        out->length = v.integer;
      }
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

bool keyword_at(std::string_view bytes, std::size_t at, std::size_t len) {
  const bool before_ok = at == 0 || is_pdf_space(bytes[at - 1]) || is_pdf_delimiter(bytes[at - 1]);
  const bool after_ok = at + len >= bytes.size() || is_pdf_space(bytes[at + len]) || is_pdf_delimiter(bytes[at + len]);
  return before_ok && after_ok;
}

std::optional<ExtractError> measure_raw_streams(std::string_view bytes) {
  std::uint64_t total = 0;
  std::size_t from = 0;
  while (from < bytes.size()) {
    const std::size_t kw = bytes.find("stream", from);
    if (kw == std::string_view::npos) break;
    // "endstream" and words that merely contain the letters are not stream starts.
    if ((kw >= 3 && bytes.substr(kw - 3, 3) == "end") || !keyword_at(bytes, kw, 6)) {
      from = kw + 6;
      continue;
    }
    // The dictionary: after the last "obj" keyword since the previous stream.
    RawDict dict;
    bool known = false;
    const std::string_view window = bytes.substr(from, kw - from);
    std::size_t obj = window.rfind("obj");
    while (obj != std::string_view::npos && !keyword_at(bytes, from + obj, 3)) {
      obj = obj == 0 ? std::string_view::npos : window.rfind("obj", obj - 1);
    }
    if (obj != std::string_view::npos) {
      if (auto d = RawDictParser(window.substr(obj + 3)).parse()) {
        dict = std::move(*d);
        known = true;
      }
    }
    std::size_t start = kw + 6;
    if (start < bytes.size() && bytes[start] == '\r') ++start;
    if (start < bytes.size() && bytes[start] == '\n') ++start;
    // The data runs for /Length bytes when "endstream" follows there (as readers check),
    // else up to the next "endstream".
    std::size_t end = std::string_view::npos;
    if (known && dict.length && *dict.length <= bytes.size() - start) {
      std::size_t after = start + static_cast<std::size_t>(*dict.length);
      while (after < bytes.size() && is_pdf_space(bytes[after])) ++after;
      if (bytes.substr(after).starts_with("endstream")) end = start + static_cast<std::size_t>(*dict.length);
    }
    if (end == std::string_view::npos) {
      end = bytes.find("endstream", start);
      if (end == std::string_view::npos) end = bytes.size();
    }
    const std::string_view data = bytes.substr(start, end - start);
    if (auto err = check_stream(data, known ? dict.filters : StreamFilters{}, known && dict.image, total)) return err;
    from = std::max(end, start);
    if (from == kw) from = kw + 6;
  }
  return std::nullopt;
}

}  // namespace

namespace {

enum class Filter { Flate, Lzw, Ascii85, AsciiHex, RunLength, Crypt, ImageCodec, Unknown };

// Full names and the abbreviations that inline images use and both libraries accept anywhere.
Filter filter_named(std::string_view name) {
  if (name == "FlateDecode" || name == "Fl") return Filter::Flate;
  if (name == "LZWDecode" || name == "LZW") return Filter::Lzw;
  if (name == "ASCII85Decode" || name == "A85") return Filter::Ascii85;
  if (name == "ASCIIHexDecode" || name == "AHx") return Filter::AsciiHex;
  if (name == "RunLengthDecode" || name == "RL") return Filter::RunLength;
  if (name == "Crypt") return Filter::Crypt;
  if (name == "DCTDecode" || name == "DCT" || name == "JPXDecode" || name == "CCITTFaxDecode" || name == "CCF" ||
      name == "JBIG2Decode") {
    return Filter::ImageCodec;
  }
  return Filter::Unknown;
}

// What a cap-stopped measure returns for data it cannot measure: just over the cap.
std::uint64_t over(std::uint64_t cap) { return cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1; }

std::uint64_t decoded_length_as(std::string_view raw, const StreamFilters& filters, Reading reading,
                                std::uint64_t cap) {
  std::string current(raw);
  std::string next;
  for (std::size_t i = 0; i < filters.names.size(); ++i) {
    const Filter filter = filter_named(filters.names[i]);
    const bool last = i + 1 == filters.names.size();
    // The last stage only needs its length.
    const bool keep = !last;
    next.clear();
    std::uint64_t n = 0;
    switch (filter) {
      case Filter::Flate: n = flate(current, cap, keep, next); break;
      case Filter::Lzw: n = lzw(current, filters.lzw_early_change, cap, keep, next); break;
      case Filter::Ascii85: n = ascii85(current, reading, cap, keep, next); break;
      case Filter::AsciiHex: n = ascii_hex(current, reading, cap, keep, next); break;
      case Filter::RunLength: n = run_length(current, cap, keep, next); break;
      // The stream data comes decrypted already; a crypt filter passes it on unchanged.
      case Filter::Crypt: continue;
      // Pixels, which neither library decodes while reading text or objects and which the
      // image readers bound by their own pixel limits: the encoded data is what is held.
      // Anywhere but last, what follows would read bytes nobody measured.
      case Filter::ImageCodec: return last ? current.size() : over(cap);
      // A filter nothing here can measure may still mean something to a library.
      case Filter::Unknown: return over(cap);
    }
    if (n > cap || !keep) return n;
    current.swap(next);
  }
  return current.size();
}

bool has_text_filter(const StreamFilters& filters) {
  return std::ranges::any_of(filters.names, [](const std::string& name) {
    const Filter f = filter_named(name);
    return f == Filter::Ascii85 || f == Filter::AsciiHex;
  });
}

}  // namespace

std::uint64_t decoded_length(std::string_view raw, const StreamFilters& filters, std::uint64_t cap) {
  const std::uint64_t as_qpdf = decoded_length_as(raw, filters, Reading::Qpdf, cap);
  if (as_qpdf > cap || !has_text_filter(filters)) return as_qpdf;
  return std::max(as_qpdf, decoded_length_as(raw, filters, Reading::Poppler, cap));
}

std::optional<ExtractError> check_stream(std::string_view raw, const StreamFilters& filters, bool is_image,
                                         std::uint64_t& decoded_total) {
  if (is_image) {
    const std::uint64_t n = decoded_length(raw, filters, IMAGE_DECODED_LIMIT);
    if (n > IMAGE_DECODED_LIMIT) return ExtractError::too_large(n, IMAGE_DECODED_LIMIT);
    return std::nullopt;
  }
  const std::uint64_t remaining = decoded_total <= DECODED_BUDGET ? DECODED_BUDGET - decoded_total : 0;
  const std::uint64_t n = decoded_length(raw, filters, remaining);
  decoded_total = n > std::numeric_limits<std::uint64_t>::max() - decoded_total ? std::numeric_limits<std::uint64_t>::max()
                                                                                : decoded_total + n;
  if (decoded_total > DECODED_BUDGET) return ExtractError::too_large(decoded_total, DECODED_BUDGET);
  return std::nullopt;
}

std::expected<LoadedPdf, ExtractError> load_guarded(std::string_view bytes) {
  // Every stream as the file holds it, before any library decodes one (this is also what the
  // text reader, which parses the bytes itself, can decode). A size failure found here comes
  // before any load failure.
  if (auto err = measure_raw_streams(bytes)) return std::unexpected(*err);
  LoadedPdf doc;
  doc.bytes = std::make_shared<const std::string>(bytes);
  try {
    auto q = std::make_shared<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("document", doc.bytes->data(), doc.bytes->size(), "");
    doc.encrypted = q->isEncrypted();
    std::uint64_t total = 0;
    // Object streams, decrypted, before anything resolves the objects inside them (qpdf
    // inflates a whole object stream to read one of its objects).
    std::set<QPDFObjGen> measured;
    for (const auto& [id, entry] : q->getXRefTable()) {
      if (entry.getType() != 2) continue;
      const QPDFObjGen stream_id(entry.getObjStreamNumber(), 0);
      if (!measured.insert(stream_id).second) continue;
      QPDFObjectHandle obj = q->getObjectByObjGen(stream_id);
      if (!obj.isStream()) continue;
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const QPDFExc&) {
        continue;  // measured by the raw pass
      }
      const std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      if (auto err = check_stream(data, filters_of(obj.getDict()), false, total)) return std::unexpected(*err);
    }
    // Every object in (number, generation) order; stream data comes back decrypted.
    for (QPDFObjectHandle obj : q->getAllObjects()) {
      if (!obj.isStream() || measured.contains(obj.getObjGen())) continue;
      QPDFObjectHandle dict = obj.getDict();
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const QPDFExc&) {
        continue;  // unreadable for qpdf, so nothing decodes from it here; the raw pass measured it
      }
      const std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      if (auto err = check_stream(data, filters_of(dict), is_image_stream(dict), total)) return std::unexpected(*err);
    }
    doc.qpdf = std::move(q);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return std::unexpected(ExtractError::password_protected());
    return std::unexpected(ExtractError::parse(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::parse(e.what()));
  }
  return doc;
}

}  // namespace velmorrith::pdf_guard
