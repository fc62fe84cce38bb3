#pragma once
// The PDF guard's capped decoders, and the saturating arithmetic every measure of the guard
// counts with. Each decoder reads its filter's data the way a PDF library does, stops one byte
// past `cap` (so a result above `cap` only says the data is over it), and appends what it makes
// to `out` only when `keep` is set.
//
// What a reader may expect here: decoding bytes, nothing about PDF objects. What must not be
// here: filter names, dictionaries, chains of filters, budgets (pdf_guard_streams.hpp).
// Internal to the guard; runs only inside velmorrith-extract (and the tests).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace velmorrith::pdf_guard::detail {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// What a cap-stopped measure returns for data it cannot measure: just over the cap.
inline std::uint64_t over(std::uint64_t cap) { return cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1; }

// The decoded length of Flate data, and whether `out` holds all of it (not only its start).
struct FlateMeasure {
  std::uint64_t length = 0;
  bool exact = true;
};

// Flate data as zlib inflates it, or as raw DEFLATE from byte 2 when zlib makes nothing of it;
// data that zlib refuses part-way counts the rest of its input with the most an inflater could
// still make of it.
FlateMeasure flate(std::string_view in, std::uint64_t cap, bool keep, std::string& out);

// LZW as PDF defines it: 9 to 12-bit codes, most significant bit first, 256 clears the table,
// 257 ends the data. The code width steps to 10, 11 and 12 bits when the next table code plus
// `early_change` reaches 512, 1024 and 2048 (as poppler reads any EarlyChange; PDF knows 1,
// one code sooner, and 0); the table takes codes up to 4096, as poppler's does.
std::uint64_t lzw(std::string_view in, std::int32_t early_change, std::uint64_t cap, bool keep, std::string& out);

// The two PDF libraries that decode streams here read the text filters differently, and an
// attacker can aim a stream at the more lenient reading of either, so each text filter is
// measured the way each library reads it. qpdf skips C white space (with vertical tab, without
// NUL) and stops at the first byte out of range; poppler skips PDF white space (with NUL,
// without vertical tab) in ASCII85 and C white space in ASCIIHex, and reads every other byte
// as a digit.
enum class Reading { Qpdf, Poppler };

// ASCII85 as `reading` decodes it; stops once more than `cap` bytes came out. '~' ends the data.
std::uint64_t ascii85(std::string_view in, Reading reading, std::uint64_t cap, bool keep, std::string& out);

// ASCIIHex as `reading` decodes it; '>' ends the data and a last odd digit counts as if a 0
// followed it.
std::uint64_t ascii_hex(std::string_view in, Reading reading, std::uint64_t cap, bool keep, std::string& out);

// RunLength: a length byte below 128 copies that many bytes plus one, above 128 repeats the
// next byte 257 minus it times, 128 ends the data. Stops one byte past the cap.
std::uint64_t run_length(std::string_view in, std::uint64_t cap, bool keep, std::string& out);

}  // namespace velmorrith::pdf_guard::detail
