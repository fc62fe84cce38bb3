// The PDF load guard: qpdf loads the document, every stream's decrypted raw bytes are decoded
// with a cut-off one byte past the cap, and only the lengths are kept.
#include "velmorrith/doc-extract/pdf_guard.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/try.hpp"

#include "pdf_guard_testing.hpp"
#include "readers.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <array>
#include <limits>
#include <map>
#include <new>
#include <set>

namespace velmorrith::pdf_guard {

using doc_extract::ExtractError;
using doc_extract::SizeMeasure;

namespace {

// What one inflate pass made of its input.
struct Inflated {
  std::uint64_t produced = 0;
  // zlib refused the data part-way, after its header, on something other than the final
  // checksum; `consumed` input bytes had been read by then.
  bool refused = false;
  std::size_t consumed = 0;
};

// Inflates `in` (zlib when `raw` is false, raw DEFLATE otherwise) until it ends, fails, or more
// than `cap` bytes came out. The output is kept only when `keep` is set.
Inflated inflate_capped(std::string_view in, bool raw, std::uint64_t cap, bool keep, std::string& out) {
  Inflated r;
  z_stream zs{};
  if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK) return r;
  std::array<unsigned char, 65536> chunk;
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib's avail_in is 32 bits; feed large inputs in pieces.
  std::size_t fed = 0;
  while (r.produced < limit) {
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t piece = std::min<std::size_t>(in.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), limit - r.produced);
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::uint64_t got = want - zs.avail_out;
    r.produced += got;
    if (keep) out.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      // A wrong checksum comes after all of the data; a header fault leaves nothing that a
      // reader which checks the header would decode (the raw retry below covers the rest).
      const bool checksum = zs.msg != nullptr && std::string_view(zs.msg) == "incorrect data check";
      if (!checksum && (raw || zs.total_in > 2)) {
        r.refused = true;
        r.consumed = static_cast<std::size_t>(zs.total_in);
      }
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // what came out counts
    if (got == 0 && zs.avail_in == 0 && fed >= in.size()) break;  // input used up
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  inflateEnd(&zs);
  return r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The most any inflater makes of one input byte: a length symbol can be a single bit and copies
// at most 258 bytes, whether or not its distance reaches back into real data.
constexpr std::uint64_t kMostInflatedPerByte = 258 * 8;

// The decoded length of Flate data, and whether `out` holds all of it (not only its start).
struct FlateMeasure {
  std::uint64_t length = 0;
  bool exact = true;
};

// A pass's output, plus, when zlib refused the data part-way, the most that the rest of its
// `size` input bytes could still make.
FlateMeasure measured(const Inflated& r, std::size_t size) {
  if (!r.refused) return {r.produced, true};
  const std::size_t left = size - std::min(r.consumed, size);
  return {saturating_add(r.produced, saturating_mul(left + 8, kMostInflatedPerByte)), false};
}

// poppler reads a zlib header that zlib itself refuses when only its window size is out of
// range, and inflates what follows as zlib would with a larger window: raw DEFLATE from byte 2.
bool lenient_header(std::string_view in) {
  if (in.size() < 2) return false;
  const auto cmf = static_cast<std::uint8_t>(in[0]), flg = static_cast<std::uint8_t>(in[1]);
  return (cmf & 0x0F) == 8 && ((cmf << 8) + flg) % 31 == 0 && (flg & 0x20) == 0;
}

// poppler's own inflater goes on where zlib stops (a distance reaching back before the data, an
// incomplete code), so data that zlib refuses part-way counts the rest of its input with the
// most an inflater can make of it.
FlateMeasure flate(std::string_view in, std::uint64_t cap, bool keep, std::string& out) {
  const Inflated first = inflate_capped(in, false, cap, keep, out);
  FlateMeasure m = measured(first, in.size());
  if (first.produced == 0 && in.size() >= 3) {
    std::string second_out;
    Inflated second = inflate_capped(in.substr(2), true, cap, keep, second_out);
    if (!lenient_header(in)) second.refused = false;  // no reader goes on past this
    const FlateMeasure m2 = measured(second, in.size() - 2);
    if (m2.length >= m.length) {
      out.swap(second_out);
      m = m2;
    }
  }
  return m;
}

// LZW as PDF defines it: 9 to 12-bit codes, most significant bit first, 256 clears the table,
// 257 ends the data. The code width steps to 10, 11 and 12 bits when the next table code plus
// `early_change` reaches 512, 1024 and 2048 (as poppler reads any EarlyChange; PDF knows 1,
// one code sooner, and 0); the table takes codes up to 4096, as poppler's does.
std::uint64_t lzw(std::string_view in, std::int32_t early_change, std::uint64_t cap, bool keep, std::string& out) {
  struct Entry {
    std::uint16_t prefix;
    std::uint8_t last;
    std::uint8_t first;
    std::uint32_t length;
  };
  constexpr unsigned kTableSize = 4097;
  std::vector<Entry> table(kTableSize);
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
    if (next < kTableSize) {
      table[next] = {static_cast<std::uint16_t>(prev), first, table[prev].first, table[prev].length + 1};
      ++next;
    }
    if (!emit(code)) break;
    prev = static_cast<int>(code);
    const std::int64_t step = static_cast<std::int64_t>(next) + early_change;
    if (step == 512) width = 10;
    else if (step == 1024) width = 11;
    else if (step == 2048) width = 12;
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
    int digit = support::hex_digit(static_cast<char>(b));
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

// ---- Stream dictionaries as the libraries read them ----
//
// Both libraries follow indirect references in "Filter" and "DecodeParms" (and in the values
// inside), poppler falls back to "F" and "DP" when those are missing, and the two read the
// dictionary and array forms of the parameters differently. The guard reads every form and keeps
// the most demanding reading. Dictionaries are reduced to the few entries that matter here, so a
// huge dictionary costs no memory.

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool is_pdf_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

bool kept_key(std::string_view key) {
  static constexpr std::string_view keys[] = {
      "Filter", "F", "DecodeParms", "DP", "Subtype", "Length", "EarlyChange", "Predictor", "Columns", "Colors",
      "BitsPerComponent", "BPC", "W", "Width", "H", "Height", "CS", "ColorSpace", "IM", "ImageMask", "Type", "N",
      "First", "Size"};
  return std::ranges::find(keys, key) != std::end(keys);
}

// A PDF value reduced to what the guard reads.
struct Value {
  enum class Kind { Other, Null, Boolean, Name, Integer, Real, Reference, Array, Dictionary };
  Kind kind = Kind::Other;
  std::string name;           // Name
  std::int64_t integer = 0;   // Integer; the object number of a Reference; Boolean as 0 or 1
  double real = 0;            // Real
  std::uint64_t generation = 0;
  std::vector<Value> items;   // Array: the first kMaxItems items
  bool truncated = false;     // Array: more items than kept
  std::vector<std::pair<std::string, Value>> entries;  // Dictionary: the kept entries, in order

  static constexpr std::size_t kMaxItems = 16;
  // Values kept of one dictionary read, nested ones included: no real stream dictionary comes
  // near it, and a deep or wide one costs no more memory than this.
  static constexpr std::size_t kMaxKept = 4096;

  static Value null() {
    Value v;
    v.kind = Kind::Null;
    return v;
  }

  bool operator==(const Value&) const = default;
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Looks up the definitions of an indirect object; none when the guard cannot know its value.
using Resolver = std::function<std::optional<Value>(const Value& reference)>;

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

StreamFilters stream_filters_from(const Value& dict, const Resolver& resolve) {
  return filters_from(dict, resolve, {"Filter", "F"}, {"DecodeParms", "DP"});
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

// Where the lexical items that may run far end in the file's bytes: a literal string from its
// '(', a comment, a hex string. The passes that parse from every keyword they find (trailers,
// object definitions) start parses inside what an earlier parse read, and so meet the same
// items again; each is found here at once instead of by a fresh scan, so those passes stay
// linear in the bytes however the items nest.
//
// A literal string's end follows from the levels of its parentheses: a backslash escapes the
// byte after it, and since a string starts at a '(' (no backslash), which bytes are escaped is
// the same from every start. The level after each byte is kept per block of kBlock bytes (the
// level at its start, the lowest within it), with a tree of the blocks' lowest levels, so the
// closing parenthesis of any string is found in O(kBlock + log n), built on first need.
class LexicalEnds {
 public:
  explicit LexicalEnds(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes() const { return bytes_; }

  // The position just past the ')' that closes the literal string whose '(' is at `open`; npos
  // when it is never closed.
  std::size_t string_end(std::size_t open) {
    if (blocks_.empty()) index_levels();
    // The level after `open` as the whole file counts it. Right after a '(' no byte is escaped,
    // so from there the string's own count and the file's step alike: the string closes where
    // the file's level first falls one below that level.
    const std::size_t b = open / kBlock;
    std::int64_t level = blocks_[b].start;
    bool escaped = blocks_[b].escaped;
    for (std::size_t i = b * kBlock; i <= open; ++i) step(bytes_[i], escaped, level);
    const std::int64_t target = level - 1;
    const std::size_t block_end = std::min(bytes_.size(), (b + 1) * kBlock);
    for (std::size_t i = open + 1; i < block_end; ++i) {
      step(bytes_[i], escaped, level);
      if (level <= target) return i + 1;
    }
    const std::size_t next = first_block_at_most(b + 1, target);
    if (next == kNone) return std::string_view::npos;
    level = blocks_[next].start;
    escaped = blocks_[next].escaped;
    for (std::size_t i = next * kBlock; i < bytes_.size(); ++i) {
      step(bytes_[i], escaped, level);
      if (level <= target) return i + 1;
    }
    return std::string_view::npos;
  }

  // The first position at or after `from` holding one of `chars`, npos when none. Each set of
  // bytes keeps its last answer, which serves every later question inside the span it covered.
  std::size_t next_of(std::size_t from, std::string_view chars) {
    Memo& m = chars == ">" ? angle_ : eol_;
    if (m.valid && from >= m.from && (m.found == std::string_view::npos || from <= m.found)) return m.found;
    m = {true, from, bytes_.find_first_of(chars, from)};
    return m.found;
  }

 private:
  static constexpr std::size_t kBlock = 256;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Block {
    std::int64_t start;  // level before the block's first byte
    bool escaped;        // the block's first byte is escaped
  };
  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t found = 0;
  };

  static void step(char c, bool& escaped, std::int64_t& level) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '(') {
      ++level;
    } else if (c == ')') {
      --level;
    }
  }

  void index_levels() {
    const std::size_t n = (bytes_.size() + kBlock - 1) / kBlock + 1;
    blocks_.reserve(n);
    leaves_ = 1;
    while (leaves_ < n) leaves_ *= 2;
    lowest_.assign(2 * leaves_, std::numeric_limits<std::int64_t>::max());
    std::int64_t level = 0;
    bool escaped = false;
    for (std::size_t b = 0; b < n; ++b) {
      blocks_.push_back({level, escaped});
      std::int64_t low = std::numeric_limits<std::int64_t>::max();
      for (std::size_t i = b * kBlock; i < std::min(bytes_.size(), (b + 1) * kBlock); ++i) {
        step(bytes_[i], escaped, level);
        low = std::min(low, level);
      }
      lowest_[leaves_ + b] = low;
    }
    for (std::size_t k = leaves_; k-- > 1;) lowest_[k] = std::min(lowest_[2 * k], lowest_[2 * k + 1]);
  }

  // The first block at or after `from` whose lowest level is at most `target`.
  std::size_t first_block_at_most(std::size_t from, std::int64_t target) const {
    return first_in(1, 0, leaves_, from, target);
  }
  std::size_t first_in(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::int64_t target) const {
    if (hi <= from || lowest_[node] > target) return kNone;
    if (hi - lo == 1) return lo < blocks_.size() ? lo : kNone;
    const std::size_t mid = (lo + hi) / 2;
    const std::size_t left = first_in(2 * node, lo, mid, from, target);
    return left != kNone ? left : first_in(2 * node + 1, mid, hi, from, target);
  }

  std::string_view bytes_;
  std::vector<Block> blocks_;
  std::size_t leaves_ = 0;
  std::vector<std::int64_t> lowest_;  // the tree of the blocks' lowest levels, leaves from leaves_
  Memo angle_, eol_;
};

// Reads PDF values from bytes: stream dictionaries in the file, objects they refer to, inline
// image headers in content. Given the file's LexicalEnds (and bytes that are a part of that
// file), long strings, comments and hex strings are passed over through it.
class RawParser {
 public:
  RawParser(std::string_view s, std::size_t at = 0, LexicalEnds* ends = nullptr) : s_(s), p_(at), ends_(ends) {
    if (ends_ != nullptr) base_ = static_cast<std::size_t>(s_.data() - ends_->bytes().data());
  }

  std::size_t position() const { return p_; }
  // More values than Value::kMaxKept were met: what was read is incomplete.
  bool overflowed() const { return kept_ > Value::kMaxKept; }

  void skip_space() {
    while (p_ < s_.size()) {
      if (is_pdf_space(s_[p_])) {
        ++p_;
      } else if (s_[p_] == '%') {
        if (ends_ != nullptr) {
          p_ = std::min(s_.size(), ends_->next_of(base_ + p_, "\r\n") - base_);
          continue;
        }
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
      if (raw[i] == '#' && i + 2 < raw.size() && support::hex_digit(raw[i + 1]) >= 0 &&
          support::hex_digit(raw[i + 2]) >= 0) {
        out.push_back(static_cast<char>(support::hex_digit(raw[i + 1]) << 4 |
                                        support::hex_digit(raw[i + 2])));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  static std::optional<std::int64_t> integer(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
  }

  // A real number as poppler reads one from the start of a word: a sign, digits, a point and
  // more digits (a minus sign among them is skipped); what follows it starts another token.
  static std::optional<double> real(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    double v = 0;
    bool digits = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, digits = true) v = v * 10 + (t[i] - '0');
    if (i < t.size() && t[i] == '.') {
      double scale = 0.1;
      for (++i; i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '-'); ++i) {
        if (t[i] == '-') continue;
        v += scale * (t[i] - '0');
        scale *= 0.1;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    return negative ? -v : v;
  }

  // The values read so far, nested ones and those not kept included.
  std::uint64_t values() const { return values_; }

  // One value; false when the bytes do not hold one.
  bool value(int depth, Value& v) {
    if (depth > kMaxDepth) return false;
    ++values_;
    skip_space();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '/') {
      v.kind = Value::Kind::Name;
      v.name = name();
      return true;
    }
    if (at("<<")) return dictionary(depth + 1, v);
    if (c == '<') {  // hex string
      std::size_t e;
      if (ends_ != nullptr) {
        const std::size_t found = ends_->next_of(base_ + p_, ">");
        e = found == std::string_view::npos || found - base_ >= s_.size() ? std::string_view::npos : found - base_;
      } else {
        e = s_.find('>', p_);
      }
      if (e == std::string_view::npos) return false;
      p_ = e + 1;
      return true;
    }
    if (c == '(') return literal_string();
    if (c == '[') {
      ++p_;
      v.kind = Value::Kind::Array;
      for (;;) {
        skip_space();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ']') {
          ++p_;
          return true;
        }
        Value item;
        if (!value(depth + 1, item)) return false;
        if (v.items.size() < Value::kMaxItems && ++kept_ <= Value::kMaxKept) {
          v.items.push_back(std::move(item));
        } else {
          v.truncated = true;
        }
      }
    }
    if (c == ')' || c == '>' || c == ']' || c == '{' || c == '}') return false;
    const std::string_view word = regular();
    if (word.empty()) return false;
    if (word == "null") {
      v.kind = Value::Kind::Null;
      return true;
    }
    if (word == "true" || word == "false") {
      v.kind = Value::Kind::Boolean;
      v.integer = word == "true";
      return true;
    }
    const auto number = integer(word);
    if (!number) {
      if (const auto r = real(word)) {
        v.kind = Value::Kind::Real;
        v.real = *r;
      }
      return true;  // a real number or a keyword
    }
    v.kind = Value::Kind::Integer;
    v.integer = *number;
    // "N G R" is a reference, not an integer.
    const std::size_t save = p_;
    skip_space();
    const std::string_view gen = regular();
    skip_space();
    const auto generation = integer(gen);
    if (*number >= 0 && generation && *generation >= 0 && p_ < s_.size() && s_[p_] == 'R' &&
        (p_ + 1 >= s_.size() || is_pdf_space(s_[p_ + 1]) || is_pdf_delimiter(s_[p_ + 1]))) {
      ++p_;
      v.kind = Value::Kind::Reference;
      v.generation = static_cast<std::uint64_t>(*generation);
    } else {
      p_ = save;
    }
    return true;
  }

  // Dictionary entries up to `end` ("ID" of an inline image header): true when `end` was met.
  // Like poppler's reader of inline images, a token that is not a name where a key should be
  // is passed over and the header goes on.
  bool entries_until(std::string_view end, Value& v) {
    v.kind = Value::Kind::Dictionary;
    for (;;) {
      skip_space();
      if (p_ >= s_.size()) return false;
      const std::size_t save = p_;
      if (s_[p_] != '/') {
        if (regular() == end) return true;
        p_ = save;
        Value skipped;
        if (!value(0, skipped)) p_ = save + 1;
        p_ = std::max(save + 1, p_);
        continue;
      }
      // A key without a readable value ends the header there, and the data begins.
      if (!entry(0, v)) return true;
    }
  }

 private:
  static constexpr int kMaxDepth = 32;

  // A string read byte by byte for this long before the file's LexicalEnds are asked.
  static constexpr std::size_t kShortString = 256;

  bool literal_string() {
    const std::size_t open = p_;
    int nesting = 0;
    while (p_ < s_.size()) {
      if (ends_ != nullptr && p_ - open >= kShortString) {
        const std::size_t end = ends_->string_end(base_ + open);
        if (end == std::string_view::npos || end - base_ > s_.size()) {
          p_ = s_.size();
          return false;
        }
        p_ = end - base_;
        return true;
      }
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

  bool entry(int depth, Value& dict) {
    std::string key = name();
    Value v;
    if (!value(depth + 1, v)) return false;
    if (kept_key(key) && ++kept_ <= Value::kMaxKept) dict.entries.emplace_back(std::move(key), std::move(v));
    return true;
  }

  bool dictionary(int depth, Value& v) {
    if (!at("<<")) return false;
    p_ += 2;
    v.kind = Value::Kind::Dictionary;
    for (;;) {
      skip_space();
      if (p_ >= s_.size()) return false;
      if (at(">>")) {
        p_ += 2;
        return true;
      }
      if (s_[p_] != '/') return false;
      if (!entry(depth, v)) return false;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t kept_ = 0;
  LexicalEnds* ends_ = nullptr;
  std::size_t base_ = 0;  // where s_ begins in the file
  std::uint64_t values_ = 0;
};

// ---- Measures of the image codecs and predictors ----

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

enum class Filter { Flate, Lzw, Ascii85, AsciiHex, RunLength, Crypt, Dct, Ccitt, Jbig2, Jpx, Unknown };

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

bool is_image_codec(Filter f) { return f == Filter::Dct || f == Filter::Ccitt || f == Filter::Jbig2 || f == Filter::Jpx; }

// What a cap-stopped measure returns for data it cannot measure: just over the cap.
std::uint64_t over(std::uint64_t cap) { return cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1; }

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

bool keyword_at(std::string_view bytes, std::size_t at, std::size_t len) {
  const bool before_ok = at == 0 || is_pdf_space(bytes[at - 1]) || is_pdf_delimiter(bytes[at - 1]);
  const bool after_ok = at + len >= bytes.size() || is_pdf_space(bytes[at + len]) || is_pdf_delimiter(bytes[at + len]);
  return before_ok && after_ok;
}

// ---- The raw pass: every stream of the file, measured before any PDF library reads it ----
//
// qpdf inflates object streams and cross-reference streams in full while it loads, and the
// text reader parses the file's bytes on its own, so measuring through qpdf alone comes too
// late for those and misses what qpdf cannot read. This pass finds each stream in the bytes
// themselves, reads the few dictionary entries that say how it decodes (following references
// to the objects the bytes define), and measures it with the same capped decoders. It keeps
// nothing but lengths and the places where objects begin.

// One stream as the bytes hold it: its dictionary (when the bytes before "stream" read as one)
// and its data.
struct RawStream {
  Value dict;
  bool known = false;       // `dict` was read
  bool overflowed = false;  // the dictionary held more values than are kept
  std::string_view dict_text;  // the bytes between "obj" and "stream" (when "obj" was found)
  std::uint64_t values = 0;    // the values the dictionary's bytes hold, nested ones included
  std::string_view data;
};

// The next stream of the bytes from `from` on, which moves past it; none when no stream is left.
std::optional<RawStream> next_raw_stream(std::string_view bytes, std::size_t& from) {
  while (from < bytes.size()) {
    const std::size_t kw = bytes.find("stream", from);
    if (kw == std::string_view::npos) break;
    // "endstream" and words that merely contain the letters are not stream starts.
    if ((kw >= 3 && bytes.substr(kw - 3, 3) == "end") || !keyword_at(bytes, kw, 6)) {
      from = kw + 6;
      continue;
    }
    RawStream out;
    // The dictionary: after the last "obj" keyword since the previous stream.
    const std::string_view window = bytes.substr(from, kw - from);
    std::size_t obj = window.rfind("obj");
    while (obj != std::string_view::npos && !keyword_at(bytes, from + obj, 3)) {
      obj = obj == 0 ? std::string_view::npos : window.rfind("obj", obj - 1);
    }
    if (obj != std::string_view::npos) {
      out.dict_text = window.substr(obj + 3);
      RawParser parser(window, obj + 3);
      out.known = parser.value(0, out.dict) && out.dict.kind == Value::Kind::Dictionary;
      out.overflowed = parser.overflowed();
      out.values = parser.values();
    }
    std::size_t start = kw + 6;
    if (start < bytes.size() && bytes[start] == '\r') ++start;
    if (start < bytes.size() && bytes[start] == '\n') ++start;
    // The data runs for /Length bytes when "endstream" follows there (as readers check),
    // else up to the next "endstream".
    std::size_t end = std::string_view::npos;
    const Value* length = out.known ? out.dict.find("Length") : nullptr;
    if (length != nullptr && length->kind == Value::Kind::Integer && length->integer >= 0 &&
        static_cast<std::uint64_t>(length->integer) <= bytes.size() - start) {
      std::size_t after = start + static_cast<std::size_t>(length->integer);
      while (after < bytes.size() && is_pdf_space(bytes[after])) ++after;
      if (bytes.substr(after).starts_with("endstream")) end = start + static_cast<std::size_t>(length->integer);
    }
    if (end == std::string_view::npos) {
      end = bytes.find("endstream", start);
      if (end == std::string_view::npos) end = bytes.size();
    }
    out.data = bytes.substr(start, end - start);
    from = std::max(end, start);
    if (from == kw) from = kw + 6;
    return out;
  }
  return std::nullopt;
}

// The object number and generation of the "N G obj" whose keyword stands at `at`; none when
// the bytes there are no object header.
std::optional<std::pair<std::int64_t, std::int64_t>> object_header_at(std::string_view bytes, std::size_t at) {
  if (!keyword_at(bytes, at, 3)) return std::nullopt;
  // Back over white space, a generation, white space and an object number.
  std::size_t p = at;
  auto back_space = [&] {
    std::size_t n = 0;
    while (p > 0 && is_pdf_space(bytes[p - 1])) --p, ++n;
    return n;
  };
  auto back_digits = [&] {
    const std::size_t end = p;
    while (p > 0 && end - p < 11 && bytes[p - 1] >= '0' && bytes[p - 1] <= '9') --p;
    return bytes.substr(p, end - p);
  };
  if (back_space() == 0) return std::nullopt;
  const std::string_view gen = back_digits();
  if (gen.empty() || back_space() == 0) return std::nullopt;
  const std::string_view num = back_digits();
  if (num.empty() || (p > 0 && !is_pdf_space(bytes[p - 1]) && !is_pdf_delimiter(bytes[p - 1]))) return std::nullopt;
  const auto n = RawParser::integer(num), g = RawParser::integer(gen);
  if (!n || !g) return std::nullopt;
  return std::pair{*n, *g};
}

// Where the data of each stream of the bytes lies, in file order. Words inside it ("N G obj",
// "trailer", "xref") are the stream's content (a page's text, an attached file), which a reader
// of the file's structure passes over; only a reader that rebuilds a damaged file's
// cross-reference from the bytes meets them.
class StreamData {
 public:
  explicit StreamData(std::string_view bytes) : bytes_(bytes) {
    std::size_t from = 0;
    while (auto s = next_raw_stream(bytes, from)) {
      const auto begin = static_cast<std::size_t>(s->data.data() - bytes.data());
      if (!s->data.empty()) spans_.emplace_back(begin, begin + s->data.size());
    }
  }

  // Whether `at` lies inside a stream's data.
  bool holds(std::size_t at) const {
    const auto it = std::ranges::upper_bound(spans_, at, {}, &std::pair<std::size_t, std::size_t>::first);
    return it != spans_.begin() && at < std::prev(it)->second;
  }

  // Calls `visit` (position of the keyword, inside stream data) on each place `word` stands as
  // a keyword of the bytes.
  template <typename Visit>
  void for_each_keyword(std::string_view word, Visit&& visit) const {
    for (std::size_t at = bytes_.find(word); at != std::string_view::npos; at = bytes_.find(word, at + word.size())) {
      if (keyword_at(bytes_, at, word.size())) visit(at, holds(at));
    }
  }

 private:
  std::string_view bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [begin, end) of each stream's data
};

// The definitions of objects in the bytes: each "N G obj", and each object packed in an object
// stream (read from the stream's decoded data, on the first reference that needs it).
class ObjectIndex {
 public:
  // The definitions are the headers outside stream data, as a reader finds them.
  ObjectIndex(std::string_view bytes, const StreamData& data) : bytes_(bytes), ends_(bytes) {
    data.for_each_keyword("obj", [&](std::size_t at, bool in_data) {
      if (in_data) return;
      const auto header = object_header_at(bytes, at);
      // Objects past 32-bit numbers or offsets are no reader's.
      if (header && header->first <= 0xFFFFFFFF && header->second <= 0xFFFF && at + 3 <= 0xFFFFFFFF) {
        defs_.push_back({static_cast<std::uint32_t>(header->first), static_cast<std::uint32_t>(header->second),
                         static_cast<std::uint32_t>(at + 3)});
      }
    });
    std::ranges::stable_sort(defs_, {}, &Def::number);
  }

  // The object's value when every definition of it agrees, in the bytes (with its generation)
  // and in object streams (whatever the reference's generation: poppler does not compare it
  // there); a null when the bytes and their object streams, all read, define it nowhere, as a
  // reader then reads it; none when the guard cannot know it (definitions that differ, or an
  // object stream it could not read).
  // Each reference is resolved once: many streams may name one object.
  std::optional<Value> resolve(const Value& ref) {
    if (ref.integer > 0xFFFFFFFF) return std::nullopt;
    const std::pair key{static_cast<std::uint32_t>(ref.integer), ref.generation};
    if (const auto it = resolved_.find(key); it != resolved_.end()) return it->second;
    return resolved_.emplace(key, resolve_anew(ref)).first->second;
  }

 private:
  std::optional<Value> resolve_anew(const Value& ref) {
    const auto number = static_cast<std::uint32_t>(ref.integer);
    std::optional<Value> found;
    std::size_t seen = 0;
    auto agree = [&](std::string_view text, std::size_t at) {
      if (++seen > 8) return false;
      Value v;
      RawParser parser(text, at, text.data() == bytes_.data() ? &ends_ : nullptr);
      if (!parser.value(0, v) || parser.overflowed()) return false;
      if (found && !(*found == v)) return false;
      found = std::move(v);
      return true;
    };
    auto [lo, hi] = std::ranges::equal_range(defs_, number, {}, &Def::number);
    for (auto it = lo; it != hi; ++it) {
      if (it->generation == ref.generation && !agree(bytes_, it->value_at)) return std::nullopt;
    }
    if (!packed_indexed_) index_object_streams();
    auto [plo, phi] = std::ranges::equal_range(packed_, number, {}, &Packed::number);
    for (auto it = plo; it != phi; ++it) {
      if (!agree(streams_[it->stream], it->value_at)) return std::nullopt;
    }
    if (!found && packed_complete_) return Value::null();
    return found;
  }

  struct Def {
    std::uint32_t number;
    std::uint32_t generation;
    std::uint32_t value_at;
  };
  struct Packed {
    std::uint32_t number;
    std::uint32_t stream;  // index into streams_
    std::uint32_t value_at;
  };

  // Decodes every object stream of the bytes and lists the objects it packs. The index is
  // incomplete when an object stream may hide objects the guard cannot read: an encrypted file,
  // a stream whose dictionary does not read, an object stream that is not plain Flate data or
  // whose list does not parse, more decoded data than the budget.
  void index_object_streams() {
    packed_indexed_ = true;
    packed_complete_ = bytes_.find("/Encrypt") == std::string_view::npos;
    std::uint64_t decoded = 0;
    std::size_t from = 0;
    while (auto s = next_raw_stream(bytes_, from)) {
      if (!s->known || s->overflowed) {
        packed_complete_ = false;
        continue;
      }
      // poppler reads an object stream through the cross-reference without looking at its
      // Type, so a stream with a First entry counts as one whatever its Type says.
      const Value* type = s->dict.find("Type");
      const bool typed = type != nullptr && type->kind == Value::Kind::Name && type->name == "ObjStm";
      if (!typed && s->dict.find("First") == nullptr) continue;
      if (!index_object_stream(*s, decoded)) packed_complete_ = false;
    }
    std::ranges::stable_sort(packed_, {}, &Packed::number);
  }

  bool index_object_stream(const RawStream& s, std::uint64_t& decoded) {
    const Value* n = s.dict.find("N");
    const Value* first = s.dict.find("First");
    if (n == nullptr || first == nullptr || n->kind != Value::Kind::Integer || first->kind != Value::Kind::Integer ||
        n->integer < 0 || first->integer < 0) {
      return false;
    }
    const StreamFilters filters = stream_filters_from(s.dict, nullptr);
    if (filters.unreadable || filters.names.size() > 1) return false;
    std::string data;
    if (filters.names.empty()) {
      data = std::string(s.data);
    } else {
      const DecodeParms& parms = filters.parms[0];
      if (filter_named(filters.names[0]) != Filter::Flate || parms.predicted) return false;
      const std::uint64_t cap = DECODED_BUDGET - std::min(decoded, DECODED_BUDGET);
      const FlateMeasure m = flate(s.data, cap, true, data);
      if (!m.exact || m.length > cap) return false;
    }
    decoded += data.size();
    if (decoded > DECODED_BUDGET || streams_.size() >= 0xFFFFFFFF) return false;
    RawParser header(data);
    std::vector<Packed> found;
    for (std::int64_t i = 0; i < n->integer; ++i) {
      Value number, offset;
      if (!header.value(0, number) || !header.value(0, offset) || number.kind != Value::Kind::Integer ||
          offset.kind != Value::Kind::Integer || number.integer < 0 || number.integer > 0xFFFFFFFF || offset.integer < 0 ||
          static_cast<std::uint64_t>(first->integer) + static_cast<std::uint64_t>(offset.integer) >= data.size()) {
        return false;
      }
      found.push_back({static_cast<std::uint32_t>(number.integer), static_cast<std::uint32_t>(streams_.size()),
                       static_cast<std::uint32_t>(first->integer + offset.integer)});
    }
    packed_.insert(packed_.end(), found.begin(), found.end());
    streams_.push_back(std::move(data));
    return true;
  }

  std::string_view bytes_;
  LexicalEnds ends_;
  std::vector<Def> defs_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::optional<Value>> resolved_;
  bool packed_indexed_ = false;
  bool packed_complete_ = false;
  std::vector<std::string> streams_;  // the decoded object streams
  std::vector<Packed> packed_;
};

// Calls `visit` (data, filters, is_image) on every stream the bytes hold, in file order, until it
// returns false.
template <typename Visit>
void for_each_raw_stream(std::string_view bytes, Visit&& visit) {
  // Indexed on the first reference that needs it: most files give their filters directly.
  std::optional<StreamData> data;
  std::optional<ObjectIndex> objects;
  const Resolver resolve = [&](const Value& ref) {
    if (!objects) objects.emplace(bytes, data.emplace(bytes));
    return objects->resolve(ref);
  };
  std::size_t from = 0;
  while (auto s = next_raw_stream(bytes, from)) {
    const Value* subtype = s->known ? s->dict.find("Subtype") : nullptr;
    const bool image = subtype != nullptr && subtype->kind == Value::Kind::Name && subtype->name == "Image";
    StreamFilters filters = s->known ? stream_filters_from(s->dict, resolve) : StreamFilters{};
    if (s->overflowed) filters.unreadable = true;
    if (!visit(s->data, filters, image)) return;
  }
}

// ---- Cross-reference sections, measured before any library reads them ----
//
// The PDF reader holds an entry for every object number up to the highest that the file's
// cross-reference names, free or not: the end of each table subsection, each trailer's and each
// cross-reference stream's Size, the end of each of its Index ranges, and, when it rebuilds a
// damaged table from the bytes, the number of each object header. A few bytes can name two
// billion numbers, so they are read from the bytes before anything is made for them. Every
// place outside stream data that reads as one of these counts, whether or not a reader's chain
// of sections reaches it: a valid file names no number past its objects anywhere. Inside stream
// data (a page's words, an attached file) they count only for a reader that rebuilds the table.
// Both libraries also read a trailer's or a cross-reference stream's dictionary whole before
// anything else, some hundreds of bytes a value, so the values of each count too.
struct XrefMeasure {
  std::uint64_t entries = 0;          // the highest number named outside stream data
  std::uint64_t rebuilt_entries = 0;  // the same with the words inside stream data
  std::uint64_t values = 0;           // the most values of one trailer or stream dictionary
};

XrefMeasure measure_xref(std::string_view bytes, const StreamData& data) {
  XrefMeasure m;
  LexicalEnds ends(bytes);
  auto note = [&](std::optional<std::int64_t> first, std::optional<std::int64_t> count, bool in_data) {
    if (!first || !count || *first < 0 || *count < 0) return;
    const std::uint64_t last = static_cast<std::uint64_t>(*first) + static_cast<std::uint64_t>(*count);
    m.rebuilt_entries = std::max(m.rebuilt_entries, last);
    if (!in_data) m.entries = std::max(m.entries, last);
  };
  // A range "first count" read at `p` and noted; its count, or nothing where none stands.
  auto range = [&](RawParser& p, bool in_data) -> std::optional<std::int64_t> {
    p.skip_space();
    const auto first = RawParser::integer(p.regular());
    p.skip_space();
    const auto count = RawParser::integer(p.regular());
    if (!first || !count) return std::nullopt;
    note(first, count, in_data);
    return count;
  };
  // Tables: "xref", then subsections "first count", each of `count` entries of three tokens
  // (offset, generation, n or f). The reader sizes its entries from the subsection's header,
  // before it reads them.
  std::size_t read_to = 0;  // tables read so far end here; a keyword inside one is an entry's
  data.for_each_keyword("xref", [&](std::size_t at, bool in_data) {
    if (at < read_to) return;
    RawParser p(bytes, at + 4, &ends);
    for (bool good = true; good;) {
      const auto count = range(p, in_data);
      if (!count) break;
      for (std::int64_t i = 0; i < *count && good; ++i) {
        p.skip_space();
        good = RawParser::integer(p.regular()).has_value();
        p.skip_space();
        good = good && RawParser::integer(p.regular()).has_value();
        p.skip_space();
        const std::string_view kind = p.regular();
        good = good && (kind == "n" || kind == "f");
      }
    }
    read_to = p.position() - std::min<std::size_t>(p.position(), 4);
  });
  // Trailers: "trailer", then a dictionary. One inside another's dictionary (in a string of
  // it) is parsed too; the file's LexicalEnds keep that linear.
  data.for_each_keyword("trailer", [&](std::size_t at, bool in_data) {
    RawParser p(bytes, at + 7, &ends);
    Value trailer;
    const bool read = p.value(0, trailer) && trailer.kind == Value::Kind::Dictionary;
    if (!in_data) m.values = std::max(m.values, p.values());
    if (!read) return;
    if (const Value* size = trailer.find("Size"); size != nullptr && size->kind == Value::Kind::Integer) {
      note(0, size->integer, in_data);
    }
  });
  // Cross-reference streams: Size, and the ranges of Index (read whole, however long).
  std::size_t from = 0;
  while (auto s = next_raw_stream(bytes, from)) {
    if (!s->known) continue;
    const Value* type = s->dict.find("Type");
    if (type == nullptr || type->kind != Value::Kind::Name || type->name != "XRef") continue;
    m.values = std::max(m.values, s->values);
    if (const Value* size = s->dict.find("Size"); size != nullptr && size->kind == Value::Kind::Integer) {
      note(0, size->integer, false);
    }
    for (std::size_t at = s->dict_text.find("/Index"); at != std::string_view::npos;
         at = s->dict_text.find("/Index", at + 6)) {
      RawParser key(s->dict_text, at + 6, &ends);
      key.skip_space();
      if (!key.at("[")) continue;
      RawParser p(s->dict_text, key.position() + 1, &ends);
      std::uint64_t ranges = 0;
      while (range(p, false)) ++ranges;
      m.values = std::max(m.values, 2 * ranges);
    }
  }
  // Object headers, as a reader rebuilding the table finds them.
  data.for_each_keyword("obj", [&](std::size_t at, bool in_data) {
    if (const auto header = object_header_at(bytes, at)) note(header->first, 1, in_data);
  });
  return m;
}

// Whether qpdf had to rebuild the cross-reference table from the bytes (it says so among its
// warnings).
bool rebuilt_table(QPDF& q) {
  for (const QPDFExc& w : q.getWarnings()) {
    if (std::string_view(w.getMessageDetail()).find("reconstruct") != std::string_view::npos) return true;
  }
  return false;
}

std::optional<ExtractError> measure_raw_streams(std::string_view bytes) {
  std::uint64_t total = 0;
  std::optional<ExtractError> failure;
  for_each_raw_stream(bytes, [&](std::string_view data, const StreamFilters& filters, bool image) {
    failure = check_stream(data, filters, image, total);
    return !failure;
  });
  return failure;
}

}  // namespace

std::uint64_t inline_image_cost(std::string_view content, std::uint64_t cap) {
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
  return measure(raw, filters, cap, {.is_image = is_image});
}

namespace {

// The XObject names that the Do operators of content draw, with how often each is drawn: the
// most of any reading of the content. `overflow` is set past kMaxNames different names: what
// the names cost is their memory here (each is also one step of the form walk, which has a
// budget of its own), so the bound is far above what a page drawing thousands of forms needs.
struct DrawnNames {
  static constexpr std::size_t kMaxNames = 65'536;
  std::map<std::string, std::uint64_t> counts;
  bool overflow = false;

  void add_reading(std::string_view content) {
    std::map<std::string, std::uint64_t> seen;
    if (overflow) return;
    for (std::size_t at = content.find("Do"); at != std::string_view::npos; at = content.find("Do", at + 2)) {
      if (!keyword_at(content, at, 2)) continue;
      // The operand: a name just before, over white space.
      std::size_t end = at;
      while (end > 0 && is_pdf_space(content[end - 1])) --end;
      std::size_t start = end;
      while (start > 0 && !is_pdf_space(content[start - 1]) && !is_pdf_delimiter(content[start - 1])) --start;
      if (start == 0 || content[start - 1] != '/') continue;
      RawParser parser(content, start - 1);
      ++seen[parser.name()];
      if (seen.size() > kMaxNames) {
        overflow = true;
        counts.clear();
        return;
      }
    }
    for (auto& [name, n] : seen) {
      auto [it, added] = counts.try_emplace(name, n);
      if (!added) it->second = std::max(it->second, n);
      if (counts.size() > kMaxNames) {
        overflow = true;
        counts.clear();
        return;
      }
    }
  }
};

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

}  // namespace

std::optional<ExtractError> check_stream(std::string_view raw, const StreamFilters& filters, bool is_image,
                                         std::uint64_t& decoded_total) {
  return check_stream_drawing(raw, filters, is_image, decoded_total, nullptr);
}

namespace {

// `visit` on each item of an array, each value of a dictionary, or on `h` itself.
template <typename Visit>
void for_each_member(QPDFObjectHandle h, const Visit& visit) {
  if (h.isArray()) {
    for (QPDFObjectHandle item : h.getArrayAsVector()) visit(item);
  } else if (h.isDictionary()) {
    for (auto& [key, value] : h.getDictAsMap()) visit(value);
  } else {
    visit(h);
  }
}

// References ("n g R") in `text`, counted up to `cap` + 1, and each one put in `found` when
// given. Each character is looked at a bounded number of times: the look back from an "R" ends
// at the first character of no reference.
std::uint64_t references_in(std::string_view text, std::uint64_t cap, std::vector<QPDFObjGen>* found = nullptr) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find('R'); at != std::string_view::npos && n <= cap; at = text.find('R', at + 1)) {
    if (at + 1 < text.size() && !is_pdf_space(text[at + 1]) && !is_pdf_delimiter(text[at + 1])) continue;
    std::size_t k = at;
    std::string_view numbers[2];  // generation, then object number
    const auto back_over = [&](bool digits, std::string_view* word) {
      const std::size_t from = k;
      while (k > 0 && (digits ? text[k - 1] >= '0' && text[k - 1] <= '9' : is_pdf_space(text[k - 1]))) --k;
      if (word != nullptr) *word = text.substr(k, from - k);
      return k < from;
    };
    if (!back_over(false, nullptr) || !back_over(true, &numbers[0]) || !back_over(false, nullptr) ||
        !back_over(true, &numbers[1])) {
      continue;
    }
    ++n;
    if (found == nullptr) continue;
    const auto number = RawParser::integer(numbers[1]), generation = RawParser::integer(numbers[0]);
    if (number && generation && *number <= std::numeric_limits<int>::max() && *generation <= 0xFFFF) {
      found->emplace_back(static_cast<int>(*number), static_cast<int>(*generation));
    }
  }
  return n;
}

// The values qpdf makes of `text` (an object's text up to its stream data, or an object
// stream's decoded data), counted up to `cap` + 1: each number, name, string, keyword, array
// and dictionary, a reference ("n g R") once.
std::uint64_t values_in(std::string_view text, std::uint64_t cap) {
  std::uint64_t n = 0;
  std::size_t p = 0;
  while (p < text.size() && n <= cap) {
    const char c = text[p];
    if (is_pdf_space(c)) {
      ++p;
    } else if (c == '%') {
      p = text.find_first_of("\r\n", p);
    } else if (c == '(') {
      int nesting = 0;
      for (; p < text.size(); ++p) {
        if (text[p] == '\\') ++p;
        else if (text[p] == '(') ++nesting;
        else if (text[p] == ')' && --nesting == 0) break;
      }
      ++p;
      ++n;
    } else if (c == '<') {
      if (p + 1 < text.size() && text[p + 1] == '<') {
        p += 2;
      } else {
        p = text.find('>', p);
        if (p != std::string_view::npos) ++p;
      }
      ++n;
    } else if (c == '>' || c == ']' || c == ')' || c == '{' || c == '}') {
      ++p;
    } else if (c == '[') {
      ++p;
      ++n;
    } else {
      const std::size_t from = c == '/' ? p + 1 : p;
      std::size_t e = from;
      while (e < text.size() && !is_pdf_space(text[e]) && !is_pdf_delimiter(text[e])) ++e;
      const std::string_view word = text.substr(from, e - from);
      p = std::max(e, p + 1);
      if (c != '/' && word == "stream") break;
      if (c != '/' && word == "R") {
        n -= std::min<std::uint64_t>(n, 2);
      }
      ++n;
    }
  }
  return n;
}

// The most references one object may hold for the guard to resolve it: a Kids or Annots array
// of twenty times the page limit costs qpdf some 60 MB to parse.
constexpr std::uint64_t kMaxNodeReferences = 20 * MAX_PAGES;
// The most values the objects resolved for one load may hold together: qpdf holds every value
// it parses (some 250 bytes each; an annotation is some twenty values), so this keeps the
// objects the pages reach within some 100 MB however they are spread. A page of a plain
// document is some twenty values, so the page limit's pages fit twice over.
constexpr std::uint64_t kMaxParsedValues = 40 * MAX_PAGES;

// How many references and values qpdf parses to resolve an object: those of the object's own
// text in the file, or those of the whole object stream that packs it (qpdf reads a packed
// object by parsing its whole object stream). qpdf holds every value it parses, so an object of
// the file's text holding a great many references is refused before it is resolved, and so is
// one that would take the values of everything resolved past kMaxParsedValues. Each object's
// text, and each object stream, is counted once; an object stream only in the sum, since its
// objects are many.
class ReferenceCounts {
 public:
  // REQUIRES: `xref` is the document's cross-reference, and its object streams have been
  // measured within the budget (decoding one here is then bounded).
  ReferenceCounts(QPDF& q, std::string_view bytes, const std::map<QPDFObjGen, QPDFXRefEntry>& xref)
      : q_(q), bytes_(bytes), xref_(xref) {
    for (const auto& [id, entry] : xref_) {
      if (entry.getType() == 1 && entry.getOffset() >= 0) offsets_.push_back(static_cast<std::uint64_t>(entry.getOffset()));
    }
    std::sort(offsets_.begin(), offsets_.end());
  }

  enum class Verdict { Fits, ObjectTooWide, TooManyInAll };

  // Whether `og` may be resolved: the references of its own text at most kMaxNodeReferences,
  // and the values parsed for this load, its own among them, at most kMaxParsedValues.
  Verdict admit(QPDFObjGen og) {
    const Parse parse = parse_of(og);
    if (!parse.packed && parse.references > kMaxNodeReferences) return Verdict::ObjectTooWide;
    if (parse.first) total_ = saturating_add(total_, parse.values);
    return total_ > kMaxParsedValues ? Verdict::TooManyInAll : Verdict::Fits;
  }

  // The references that resolving `og` parses (the text, or the object stream, that admit
  // counted), up to kMaxNodeReferences + 1; none when it is not in the file. An object packed
  // in an object stream gives those of the whole stream, the first time one of its objects
  // asks (each object stream is read for references once).
  std::vector<QPDFObjGen> references_from(QPDFObjGen og) {
    std::vector<QPDFObjGen> out;
    const auto entry = xref_.find(og);
    if (entry == xref_.end()) return out;
    if (entry->second.getType() == 1) {
      const auto offset = static_cast<std::uint64_t>(std::max<qpdf_offset_t>(entry->second.getOffset(), 0));
      references_in(text_from(offset), kMaxNodeReferences, &out);
    } else if (entry->second.getType() == 2) {
      if (packed_read_.insert(entry->second.getObjStreamNumber()).second) {
        (void)counts_of_stream(entry->second.getObjStreamNumber(), &out);
      }
    }
    return out;
  }

  // Whether the file holds `og` (qpdf resolves any other object as null).
  bool in_file(QPDFObjGen og) const {
    const auto entry = xref_.find(og);
    return entry != xref_.end() && (entry->second.getType() == 1 || entry->second.getType() == 2);
  }

 private:
  struct Counts {
    std::uint64_t references = 0;  // counted up to kMaxNodeReferences + 1 in a text
    std::uint64_t values = 0;      // counted up to kMaxParsedValues + 1
  };
  struct Parse : Counts {
    bool first = false;   // not parsed for an object before
    bool packed = false;  // the counts are a whole object stream's
  };

  Parse parse_of(QPDFObjGen og) {
    const auto entry = xref_.find(og);
    if (entry == xref_.end()) return {};  // not in the file: qpdf makes it null
    if (entry->second.getType() == 1) {
      const auto offset = static_cast<std::uint64_t>(std::max<qpdf_offset_t>(entry->second.getOffset(), 0));
      const auto [it, added] = own_.try_emplace(offset);
      if (added) {
        const std::string_view text = text_from(offset);
        it->second = {references_in(text, kMaxNodeReferences), values_in(text, kMaxParsedValues)};
      }
      return {it->second, added, false};
    }
    if (entry->second.getType() != 2) return {};
    const int stream = entry->second.getObjStreamNumber();
    const auto [it, added] = packed_.try_emplace(stream);
    if (added) it->second = counts_of_stream(stream);
    return {it->second, added, true};
  }

  // The object's text: up to the next object's offset, or the end of the file.
  std::string_view text_from(std::uint64_t offset) const {
    if (offset >= bytes_.size()) return {};
    const auto next = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
    const std::uint64_t end = next == offsets_.end() ? bytes_.size() : std::min<std::uint64_t>(*next, bytes_.size());
    return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
  }

  // The references (each put in `found` when given) and values of an object stream's objects.
  Counts counts_of_stream(int number, std::vector<QPDFObjGen>* found = nullptr) {
    try {
      QPDFObjectHandle stream = q_.getObjectByObjGen(QPDFObjGen(number, 0));
      if (!stream.isStream()) return {};
      const std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
      const std::string_view text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      return {references_in(text, kMaxParsedValues, found), values_in(text, kMaxParsedValues)};
    } catch (const std::exception&) {
      return {};  // qpdf cannot read it either, and resolves its objects as null
    }
  }

  QPDF& q_;
  std::string_view bytes_;
  const std::map<QPDFObjGen, QPDFXRefEntry>& xref_;
  std::vector<std::uint64_t> offsets_;           // of the objects in the file, sorted
  std::map<std::uint64_t, Counts> own_;          // counts of the object text at each offset
  std::map<int, Counts> packed_;                 // counts of each object stream
  std::set<int> packed_read_;                    // object streams whose references were given
  std::uint64_t total_ = 0;                      // values of every text and stream counted
};

// The refusal for an object of the pages that holds too many references, or for all of them.
ExtractError too_many_references(ReferenceCounts::Verdict v) {
  if (v == ReferenceCounts::Verdict::ObjectTooWide) {
    return ExtractError::too_large(kMaxNodeReferences + 1, kMaxNodeReferences, SizeMeasure::References);
  }
  return ExtractError::too_large(kMaxParsedValues + 1, kMaxParsedValues, SizeMeasure::Values);
}

// The pages of the document as the text reader walks its page tree: a node met again on another
// path is entered again (only a node among its own ancestors is not), so a page or a subtree
// listed k times is k pages, up to the page count poppler accepts (the root's Count, at most the
// number of objects).
struct PageWalk {
  std::uint64_t count = 0;                       // the pages a reader takes, each listing counted
  std::vector<QPDFObjectHandle> pages;          // each page once, in the order first met
  std::map<QPDFObjGen, std::uint64_t> listings;  // how often the tree lists each indirect page
  std::set<QPDFObjGen> nodes;                    // the indirect nodes entered
  // The objects that hold the pages met: each indirect page, and for a page written in a Kids
  // array the nearest indirect node above it (or the catalog).
  std::set<QPDFObjGen> holders;
  std::vector<QPDFObjectHandle> listed;  // every listing of a page, in the tree's order
};

// A tree deeper than this, or that takes more steps than this to walk, is no real document's.
// A step is one entry of a Kids array met, or one node left; a tree of MAX_PAGES pages takes at
// most about three steps a page even with two kids a node.
constexpr std::size_t kMaxTreeDepth = 1'024;
constexpr std::uint64_t kMaxTreeEntries = 5 * MAX_PAGES;

thread_local std::uint64_t g_tree_steps = 0;  // steps of this thread's last walk, for the tests

// The walk, refused as soon as it lists more than MAX_PAGES pages, nests deeper than
// kMaxTreeDepth or takes more than kMaxTreeEntries steps: each page and node it resolves costs
// the PDF reader memory, so a tree past these is not read any further. Every object the walk
// resolves (a node, a page, a Kids array or Count given by reference) is admitted by
// `references` first: one whose resolving would parse more than kMaxNodeReferences references
// (a Kids array of millions, in the node or an array of its own) is refused before it is
// resolved. A reader walks it all the same, so it is refused, not cut.
// `max_object` is the highest object number of the cross-reference.
std::expected<PageWalk, ExtractError> walk_page_tree(QPDF& q, std::uint64_t max_object, ReferenceCounts& references) {
  PageWalk walk;
  g_tree_steps = 0;
  const ExtractError too_many = ExtractError::too_large(kMaxTreeEntries + 1, kMaxTreeEntries, SizeMeasure::PageTreeEntries);
  // The refusal when resolving `h` would parse too many references.
  const auto unresolvable = [&](const QPDFObjectHandle& h) -> std::optional<ExtractError> {
    if (!h.isIndirect()) return std::nullopt;
    const ReferenceCounts::Verdict v = references.admit(h.getObjGen());
    if (v == ReferenceCounts::Verdict::Fits) return std::nullopt;
    if (v == ReferenceCounts::Verdict::ObjectTooWide) {
      return ExtractError::too_large(kMaxNodeReferences + 1, kMaxNodeReferences, SizeMeasure::PageTreeEntries);
    }
    return too_many_references(v);
  };
  QPDFObjectHandle catalog = q.getTrailer().getKey("/Root");
  if (auto err = unresolvable(catalog)) return std::unexpected(*err);
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  if (auto err = unresolvable(root)) return std::unexpected(*err);
  if (!root.isDictionary()) return walk;
  std::uint64_t page_limit = max_object;
  QPDFObjectHandle count = root.getKey("/Count");
  if (auto err = unresolvable(count)) return std::unexpected(*err);
  if (count.isNumber()) {
    const double n = count.getNumericValue();
    page_limit = n < 1 ? 0 : std::min<std::uint64_t>(page_limit, n >= 1.8e19 ? page_limit : static_cast<std::uint64_t>(n));
  }
  struct Frame {
    QPDFObjectHandle kids;
    int count;
    int next;
    int number;  // the node's object number, 0 when direct
    int generation;
  };
  std::vector<Frame> stack;
  std::map<int, int> on_stack;  // how many frames of the stack each object number has
  auto enter = [&](QPDFObjectHandle node, int number) -> std::optional<ExtractError> {
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (auto err = unresolvable(kids)) return err;
    const int generation = number != 0 ? node.getGeneration() : 0;
    stack.push_back(Frame{kids, kids.isArray() ? kids.getArrayNItems() : 0, 0, number, generation});
    if (number != 0) {
      ++on_stack[number];
      walk.nodes.insert(QPDFObjGen(number, generation));
    }
    return std::nullopt;
  };
  if (auto err = enter(root, root.isIndirect() ? root.getObjectID() : 0)) return std::unexpected(*err);
  std::uint64_t page_count = 0;
  while (!stack.empty() && page_count < page_limit) {
    if (++g_tree_steps > kMaxTreeEntries) return std::unexpected(too_many);
    Frame& top = stack.back();
    if (top.next >= top.count) {
      if (top.number != 0 && --on_stack[top.number] == 0) on_stack.erase(top.number);
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    if (auto err = unresolvable(kid)) return std::unexpected(*err);
    if (!kid.isDictionary()) continue;
    const int number = kid.isIndirect() ? kid.getObjectID() : 0;
    if (!kid.hasKey("/Kids")) {
      // Told by how many pages a reader would take: the tree's own count, as far as it goes.
      if (++page_count > MAX_PAGES) return std::unexpected(ExtractError::too_large(page_limit, MAX_PAGES, SizeMeasure::Pages));
      walk.listed.push_back(kid);
      if (!kid.isIndirect()) {
        const auto holder = std::ranges::find_if(stack.rbegin(), stack.rend(), [](const Frame& f) { return f.number != 0; });
        walk.holders.insert(holder != stack.rend() ? QPDFObjGen(holder->number, holder->generation) : catalog.getObjGen());
        walk.pages.push_back(kid);
      } else if (walk.listings[kid.getObjGen()]++ == 0) {
        walk.holders.insert(kid.getObjGen());
        walk.pages.push_back(kid);
      }
      continue;
    }
    if (number != 0 && on_stack.contains(number)) continue;  // among its own ancestors
    if (stack.size() >= kMaxTreeDepth) {
      return std::unexpected(ExtractError::too_large(kMaxTreeDepth + 1, kMaxTreeDepth, SizeMeasure::PageTreeLevels));
    }
    if (auto err = enter(kid, number)) return std::unexpected(*err);
  }
  walk.count = page_count;
  return walk;
}

// The streams a reader draws as content whatever their dictionaries say: the contents of pages
// (and of anything else with Contents), annotation appearances, Type 3 glyphs and tiling
// patterns, among `objects`. An image stream among them is no image to the text reader.
// `nodes` (page tree nodes, whose entries the walk did not all follow) are passed over, and only
// objects among `objects` are resolved: each was admitted before.
std::set<QPDFObjGen> drawn_streams(QPDF& q, const std::set<QPDFObjGen>& objects, const std::set<QPDFObjGen>& nodes) {
  std::set<QPDFObjGen> out;
  auto add = [&](QPDFObjectHandle h) {
    if (h.isIndirect() && objects.contains(h.getObjGen()) && h.isStream()) out.insert(h.getObjGen());
  };
  // A stream, or an array or dictionary of them.
  auto add_all = [&](QPDFObjectHandle h) { for_each_member(h, add); };
  auto appearances = [&](QPDFObjectHandle annotation) {
    if (!annotation.isDictionary()) return;
    QPDFObjectHandle ap = annotation.getKey("/AP");
    if (!ap.isDictionary()) return;
    for (const char* key : {"/N", "/R", "/D"}) add_all(ap.getKey(key));
  };
  for (const QPDFObjGen& og : objects) {
    if (nodes.contains(og)) continue;
    QPDFObjectHandle obj = q.getObjectByObjGen(og);
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (!dict.isDictionary()) continue;
    add_all(dict.getKey("/Contents"));
    add_all(dict.getKey("/CharProcs"));
    appearances(dict);
    QPDFObjectHandle annotations = dict.getKey("/Annots");
    if (annotations.isArray()) {
      for (QPDFObjectHandle a : annotations.getArrayAsVector()) appearances(a);
    }
    if (obj.isStream() && dict.hasKey("/PatternType")) out.insert(obj.getObjGen());
  }
  return out;
}

// The objects a reader of the pages may resolve, in (number, generation) order: the pages and
// all they name (resources, contents, annotations and what those name in turn), what the page
// tree nodes above them hand down (their Resources and their own Parent, not their Kids), and
// the form fields that a page's widgets draw with; none that nothing of the pages reaches,
// however many the file holds. What an object names is read from the text qpdf would parse for
// it, so each object is admitted by `references` before qpdf resolves it: the walk is refused
// before an object of too many references (an Annots array of millions) is parsed, or once all
// it reached hold too many.
std::expected<std::set<QPDFObjGen>, ExtractError> objects_pages_reach(QPDF& q, const PageWalk& walk,
                                                                      ReferenceCounts& references) {
  std::set<QPDFObjGen> reached;
  std::vector<QPDFObjGen> todo;  // reached, what they name still to be met
  auto reach = [&](QPDFObjGen og) -> std::optional<ExtractError> {
    if (!references.in_file(og) || !reached.insert(og).second) return std::nullopt;
    if (const auto v = references.admit(og); v != ReferenceCounts::Verdict::Fits) return too_many_references(v);
    todo.push_back(og);
    return std::nullopt;
  };
  // A value of an object already admitted (getKey resolves nothing).
  auto reach_value = [&](QPDFObjectHandle h) -> std::optional<ExtractError> {
    if (h.isInitialized() && h.isIndirect()) return reach(h.getObjGen());
    return std::nullopt;
  };
  // The page holders (and the catalog's entries below) were admitted by the walk of the tree.
  for (const QPDFObjGen& holder : walk.holders) {
    if (reached.insert(holder).second) todo.push_back(holder);
  }
  // poppler reads the form fields and their default resources when it draws a page's widgets.
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
  if (auto err = reach_value(form)) return std::unexpected(*err);
  if (!form.isIndirect() && form.isDictionary()) {
    for (const char* key : {"/DR", "/Fields"}) {
      if (auto err = reach_value(form.getKey(key))) return std::unexpected(*err);
    }
  }
  while (!todo.empty()) {
    const QPDFObjGen og = todo.back();
    todo.pop_back();
    if (walk.nodes.contains(og)) {
      // A node of the page tree: what its pages inherit, and the nodes above it.
      QPDFObjectHandle node = q.getObjectByObjGen(og);
      QPDFObjectHandle resources = node.getKey("/Resources");
      if (resources.isIndirect() || !resources.isDictionary()) {
        if (auto err = reach_value(resources)) return std::unexpected(*err);
        if (auto err = reach_value(node.getKey("/Parent"))) return std::unexpected(*err);
        continue;
      }
      // Resources written in the node name their objects in its text, with everything else.
    }
    for (const QPDFObjGen& named : references.references_from(og)) {
      if (auto err = reach(named)) return std::unexpected(*err);
    }
  }
  return reached;
}

// Counts every drawing of a stream beyond its first with the stream's decoded length (each is
// decoded again), on top of `total`, and refuses the document as soon as the total passes the
// budget. What is drawn: each stream once for every page on which it stands in Contents (an
// array naming it twice draws it twice) or as an annotation's appearance, and the forms the Do
// operators of each drawing name (`names`). `lengths` holds what each ordinary stream added
// to the total when it was measured; other streams cost nothing more.
// The resource entries a reader loads for the pages: each page (and each form drawn) reads its
// resource dictionary and the dictionaries of each kind of resource in it anew, and makes a
// font of every entry of its Font dictionary, however many pages share them. A font costs the
// text reader some ten microseconds and an entry of any other kind about one, so the two are
// bounded apart, each by what a reader gets through in about two seconds.
class ResourceLoads {
 public:
  static constexpr std::uint64_t kMaxFonts = 25 * MAX_PAGES;
  static constexpr std::uint64_t kMaxEntries = 250 * MAX_PAGES;

  // Adds `times` readings of `resources`; the refusal once either bound is passed.
  std::optional<ExtractError> load(QPDFObjectHandle resources, std::uint64_t times) {
    if (!resources.isDictionary()) return std::nullopt;
    const Cost cost = cost_of(resources);
    fonts_ = saturating_add(fonts_, saturating_mul(times, cost.fonts));
    entries_ = saturating_add(entries_, saturating_mul(times, cost.entries));
    if (fonts_ > kMaxFonts) return ExtractError::too_large(fonts_, kMaxFonts, SizeMeasure::ResourceEntries);
    if (entries_ > kMaxEntries) return ExtractError::too_large(entries_, kMaxEntries, SizeMeasure::ResourceEntries);
    return std::nullopt;
  }

 private:
  struct Cost {
    std::uint64_t fonts = 0;
    std::uint64_t entries = 0;
  };

  // What one reading of `resources` loads; a dictionary given by reference is counted once.
  Cost cost_of(QPDFObjectHandle resources) {
    if (resources.isIndirect()) {
      if (const auto it = known_.find(resources.getObjGen()); it != known_.end()) return it->second;
    }
    Cost c;
    for (auto& [key, value] : resources.getDictAsMap()) {
      ++c.entries;
      if (!value.isDictionary()) continue;
      const std::uint64_t n = kind_size(value);
      if (key == "/Font") c.fonts += n;
      else c.entries += n;
    }
    if (resources.isIndirect()) known_.emplace(resources.getObjGen(), c);
    return c;
  }

  std::uint64_t kind_size(QPDFObjectHandle kind) {
    if (!kind.isIndirect()) return static_cast<std::uint64_t>(kind.getDictAsMap().size());
    const auto [it, added] = sizes_.try_emplace(kind.getObjGen(), 0);
    if (added) it->second = static_cast<std::uint64_t>(kind.getDictAsMap().size());
    return it->second;
  }

  std::uint64_t fonts_ = 0, entries_ = 0;
  std::map<QPDFObjGen, Cost> known_;
  std::map<QPDFObjGen, std::uint64_t> sizes_;
};

std::optional<ExtractError> count_content_uses(const PageWalk& walk, const std::map<QPDFObjGen, DrawnNames>& names,
                                               const std::map<QPDFObjGen, std::uint64_t>& lengths,
                                               std::uint64_t& total) {
  std::map<QPDFObjGen, std::uint64_t> uses;
  std::optional<ExtractError> refused;
  ResourceLoads resources;
  // Adds `n` drawings of `id`; false once the document is refused.
  auto use = [&](QPDFObjGen id, std::uint64_t n) {
    std::uint64_t& count = uses[id];
    const std::uint64_t before = count;
    count = saturating_add(count, n);
    const auto length = lengths.find(id);
    if (length == lengths.end()) return true;
    // The first drawing is the measure already in the total.
    const std::uint64_t again = std::max<std::uint64_t>(count, 1) - std::max<std::uint64_t>(before, 1);
    total = saturating_add(total, saturating_mul(again, length->second));
    if (total <= DECODED_BUDGET) return true;
    refused = ExtractError::too_large(total, DECODED_BUDGET);
    return false;
  };
  // Forms drawn by the Do operators of `content`, `times` over, with names looked up in
  // `chain` (the resources of the content, then of what draws it, as poppler looks them up),
  // and the forms they draw in turn (none inside itself, as poppler refuses). False past the
  // work a real document needs, or once the document is refused.
  // Every name drawn and every resource dictionary looked in is a step: the work is what is
  // bounded, so many distinct forms on one page, or forms nested deep, are read as long as the
  // steps last. The depth bound only keeps the walk's recursion shallow.
  std::uint64_t form_steps = 0;
  std::set<QPDFObjGen> drawing;  // the forms being drawn
  constexpr std::uint64_t kMaxFormSteps = 1'000'000;
  constexpr std::size_t kMaxFormDepth = 1'024;
  std::function<bool(QPDFObjGen, std::uint64_t, std::vector<QPDFObjectHandle>&)> draw_forms =
      [&](QPDFObjGen content, std::uint64_t times, std::vector<QPDFObjectHandle>& chain) -> bool {
    const auto drawn = names.find(content);
    if (drawn == names.end()) return true;
    if (drawn->second.overflow || chain.size() > kMaxFormDepth) return false;
    for (const auto& [name, count] : drawn->second.counts) {
      if (++form_steps > kMaxFormSteps) return false;
      QPDFObjectHandle form;
      for (auto it = chain.rbegin(); it != chain.rend() && !form.isInitialized(); ++it) {
        if (++form_steps > kMaxFormSteps) return false;
        if (!it->isDictionary()) continue;
        QPDFObjectHandle xobjects = it->getKey("/XObject");
        if (!xobjects.isDictionary() || !xobjects.hasKey("/" + name)) continue;
        form = xobjects.getKey("/" + name);
      }
      if (!form.isInitialized() || !form.isIndirect() || !form.isStream()) continue;
      QPDFObjectHandle subtype = form.getDict().getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Form") continue;
      // A form that is being drawn already is not drawn again inside itself.
      if (drawing.contains(form.getObjGen())) continue;
      const std::uint64_t n = saturating_mul(times, count);
      if (!use(form.getObjGen(), n)) return false;
      chain.push_back(form.getDict().getKey("/Resources"));
      if (auto err = resources.load(chain.back(), n)) {
        refused = err;
        return false;
      }
      drawing.insert(form.getObjGen());
      const bool ok = draw_forms(form.getObjGen(), n, chain);
      drawing.erase(form.getObjGen());
      chain.pop_back();
      if (!ok) return false;
    }
    return true;
  };
  bool bounded = true;
  for (QPDFObjectHandle page : walk.pages) {
    const std::uint64_t times = page.isIndirect() ? walk.listings.at(page.getObjGen()) : 1;
    // The page's resources, its own or inherited (a stream's own come first for a form or an
    // appearance).
    std::vector<QPDFObjectHandle> chain{QPDFPageObjectHelper(page).getAttribute("/Resources", false)};
    if (auto err = resources.load(chain.front(), times)) return err;
    auto add = [&](QPDFObjectHandle h) {
      if (!bounded || !h.isIndirect() || !h.isStream()) return;
      if (!use(h.getObjGen(), times)) {
        bounded = false;
        return;
      }
      const bool own = h.getDict().hasKey("/Resources");
      if (own) chain.push_back(h.getDict().getKey("/Resources"));
      bounded = draw_forms(h.getObjGen(), times, chain);
      if (own) chain.pop_back();
    };
    auto add_all = [&](QPDFObjectHandle h) { for_each_member(h, add); };
    add_all(page.getKey("/Contents"));
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (annotations.isArray()) {
      for (QPDFObjectHandle a : annotations.getArrayAsVector()) {
        if (!a.isDictionary()) continue;
        QPDFObjectHandle ap = a.getKey("/AP");
        if (ap.isDictionary()) add_all(ap.getKey("/N"));
      }
    }
    if (!bounded) break;
  }
  if (refused) return refused;
  // Forms drawn beyond what any document needs to walk cannot be measured.
  if (!bounded) return ExtractError::too_large(over(DECODED_BUDGET), DECODED_BUDGET);
  return std::nullopt;
}

}  // namespace

namespace testing {

std::uint64_t page_tree_steps() { return g_tree_steps; }

StreamFilters filters_of_dictionary(QPDFObjectHandle dict) { return filters_of(std::move(dict)); }

std::vector<std::pair<std::string, StreamFilters>> raw_streams(std::string_view bytes) {
  std::vector<std::pair<std::string, StreamFilters>> out;
  for_each_raw_stream(bytes, [&](std::string_view data, const StreamFilters& filters, bool) {
    out.emplace_back(std::string(data), filters);
    return true;
  });
  return out;
}

}  // namespace testing

std::expected<LoadedPdf, ExtractError> load_guarded(std::string_view bytes) {
  // The object numbers the cross-reference names, before any library makes an entry for them.
  const StreamData stream_data(bytes);
  const XrefMeasure xref_measure = measure_xref(bytes, stream_data);
  if (xref_measure.entries > MAX_XREF_ENTRIES) {
    return std::unexpected(ExtractError::too_large(xref_measure.entries, MAX_XREF_ENTRIES, SizeMeasure::XrefEntries));
  }
  if (xref_measure.values > MAX_XREF_VALUES) {
    return std::unexpected(ExtractError::too_large(xref_measure.values, MAX_XREF_VALUES, SizeMeasure::XrefValues));
  }
  // Every stream as the file holds it, before any library decodes one (this is also what the
  // text reader, which parses the bytes itself, can decode). A size failure found here comes
  // before any load failure.
  if (auto err = measure_raw_streams(bytes)) return std::unexpected(*err);
  LoadedPdf doc;
  doc.bytes = bytes;
  try {
    auto q = std::make_shared<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("document", bytes.data(), bytes.size(), "");
    // A damaged table is rebuilt from the bytes, by the text reader too, which then meets the
    // headers inside stream data as well.
    if (xref_measure.rebuilt_entries > MAX_XREF_ENTRIES && rebuilt_table(*q)) {
      return std::unexpected(
          ExtractError::too_large(xref_measure.rebuilt_entries, MAX_XREF_ENTRIES, SizeMeasure::XrefEntries));
    }
    doc.encrypted = q->isEncrypted();
    std::uint64_t total = 0;
    // Object streams, decrypted, before anything resolves the objects inside them (qpdf
    // inflates a whole object stream to read one of its objects).
    std::set<QPDFObjGen> measured;
    // The highest object number, from the cross-reference alone (qpdf's own object count
    // resolves every object of the file first).
    std::uint64_t max_object = 0;
    const std::map<QPDFObjGen, QPDFXRefEntry> xref = q->getXRefTable();
    for (const auto& [id, entry] : xref) {
      max_object = std::max<std::uint64_t>(max_object, static_cast<std::uint64_t>(std::max(id.getObj(), 0)));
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
    // The page tree before anything else resolves its pages: a tree too wide or too deep to
    // read is refused before the reader has spent memory on all of it.
    ReferenceCounts references(*q, bytes, xref);
    auto walk = walk_page_tree(*q, max_object, references);
    VEL_TRY(walk);
    // The objects the pages reach, and nothing else however many the file holds: the text
    // reader resolves and decodes no other.
    auto reached = objects_pages_reach(*q, *walk, references);
    VEL_TRY(reached);
    // Every stream among them in (number, generation) order; stream data comes back decrypted.
    // An image that a reader would draw as content counts as content.
    const std::set<QPDFObjGen> drawn = drawn_streams(*q, *reached, walk->nodes);
    std::map<QPDFObjGen, std::uint64_t> lengths;  // what each ordinary stream added to the total
    std::map<QPDFObjGen, DrawnNames> names;       // the XObjects each one draws
    for (const QPDFObjGen& og : *reached) {
      QPDFObjectHandle obj = q->getObjectByObjGen(og);
      if (!obj.isStream() || measured.contains(og)) continue;
      QPDFObjectHandle dict = obj.getDict();
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const QPDFExc&) {
        continue;  // unreadable for qpdf, so nothing decodes from it here; the raw pass measured it
      }
      const std::string_view data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      const bool image = is_image_stream(dict) && !drawn.contains(obj.getObjGen());
      const std::uint64_t before = total;
      DrawnNames drawing;
      if (auto err = check_stream_drawing(data, filters_of(dict), image, total, image ? nullptr : &drawing)) {
        return std::unexpected(*err);
      }
      if (!image) lengths[obj.getObjGen()] = total - before;
      if (!drawing.counts.empty() || drawing.overflow) names.emplace(obj.getObjGen(), std::move(drawing));
    }
    // A stream drawn again is decoded again: each further use counts once more.
    if (auto err = count_content_uses(*walk, names, lengths, total)) return std::unexpected(*err);
    doc.pages = std::make_shared<const std::vector<QPDFObjectHandle>>(std::move(walk->listed));
    doc.qpdf = std::move(q);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return std::unexpected(ExtractError::password_protected());
    return std::unexpected(ExtractError::parse(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(doc_extract::out_of_memory());
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::parse(e.what()));
  }
  return doc;
}

std::expected<LoadedPdf, ExtractError> load_guarded(std::string&& bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  auto doc = load_guarded(std::string_view(*owned));
  if (doc) doc->owned = std::move(owned);
  return doc;
}

}  // namespace velmorrith::pdf_guard
