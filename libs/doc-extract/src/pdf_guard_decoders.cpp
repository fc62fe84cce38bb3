// The PDF guard's capped decoders (declared in pdf_guard_decoders.hpp): Flate, LZW, ASCII85,
// ASCIIHex and RunLength as the two PDF libraries decode them, each stopped one byte past its
// cap, the output kept only when the caller asks for it.
//
// What a reader finds here: byte-level decoding and nothing else. What does not belong here:
// PDF syntax, stream dictionaries, filter chains and budgets (pdf_guard_streams.cpp puts the
// stages together and says what each costs).
#include "pdf_guard_decoders.hpp"

#include "velmorrith/support/hex.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace velmorrith::pdf_guard::detail {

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

// The most any inflater makes of one input byte: a length symbol can be a single bit and copies
// at most 258 bytes, whether or not its distance reaches back into real data.
constexpr std::uint64_t kMostInflatedPerByte = 258 * 8;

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

// Bytes the two text filters pass over: C white space (with vertical tab, without NUL) and PDF
// white space (with NUL, without vertical tab).
bool c_space(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20; }
bool pdf_space(std::uint8_t b) { return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

}  // namespace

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

}  // namespace velmorrith::pdf_guard::detail
