// UTF-8 decoding is done here by hand (it runs in every hot loop); ICU answers only the
// questions that need the character database: properties, case mapping, normalization.
// Every text handed to ICU is valid UTF-8 (sanitized first), so ICU's output is too.

#include "velmorrith/support/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace velmorrith::unicode {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed sequence at `p`, or returns false. On success `len` is its length.
// Rejects overlongs, surrogates, values above U+10FFFF and truncated sequences.
inline bool decode_valid(const unsigned char* p, std::size_t avail, char32_t& out, std::size_t& len) {
  // Reads p[0] without looking at avail, so avail must be at least 1; the callers check their
  // position against the end first.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    out = b0;
    len = 1;
    return true;
  }
  if (b0 < 0xC2) return false;  // stray continuation byte or overlong 2-byte lead
  if (b0 < 0xE0) {
    if (avail < 2 || !is_cont(p[1])) return false;
    // The lead byte gives the high five bits and the next byte the low six: C3 A9 becomes (0x03 <<
    // 6) | 0x29 = U+00E9.
    out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    len = 2;
    return true;
  }
  if (b0 < 0xF0) {
    if (avail < 3) return false;
    const unsigned char b1 = p[1];
    // Only the second byte needs a narrower range. After E0, a second byte below A0 would give a
    // value under U+0800, which fits in two bytes; after ED, one above 9F would give U+D800 or
    // more, a surrogate.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0: no overlongs
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED: no surrogates
    if (b1 < lo || b1 > hi || !is_cont(p[2])) return false;
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
    len = 3;
    return true;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return false;
    const unsigned char b1 = p[1];
    // The same narrowing for four bytes: F0 90 80 80 is U+10000, the first value that needs them,
    // and F4 8F BF BF is U+10FFFF, the last one allowed.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0: no overlongs
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4: nothing above U+10FFFF
    if (b1 < lo || b1 > hi || !is_cont(p[2]) || !is_cont(p[3])) return false;
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
          (p[3] & 0x3F);
    len = 4;
    return true;
  }
  return false;
}

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Length of the run of ASCII bytes at the start of `s`.
std::size_t ascii_prefix(std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The mask picks the top bit of all eight bytes at once, so byte order does not matter. A hit
    // only says that some byte in this block is not ASCII; the loop below finds which, and also
    // handles a tail shorter than eight bytes.
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// ASCII property table, so the predicates never reach ICU for ASCII.
enum : std::uint8_t {
  kWs = 1,
  kAlpha = 2,
  kDigit = 4,
  kUpper = 8,
  kLower = 16,
  kPunct = 32,
  kCntrl = 64,
};

// Runs at compile time to fill kAscii. A character can carry several flags: 'A' has kAlpha and
// kUpper, and a tab has kWs and kCntrl.
constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint8_t f = 0;
    if ((c >= 9 && c <= 13) || c == ' ') f |= kWs;
    if (c >= 'A' && c <= 'Z') f |= kAlpha | kUpper;
    if (c >= 'a' && c <= 'z') f |= kAlpha | kLower;
    if (c >= '0' && c <= '9') f |= kDigit;
    if (c < 32 || c == 127) f |= kCntrl;
    t[c] = f;
  }
  // General category P* in ASCII; $ + < = > ^ ` | ~ are symbols (S*).
  for (char c : std::string_view("!\"#%&'()*,-./:;?@[\\]_{}")) t[static_cast<unsigned char>(c)] |= kPunct;
  return t;
}
constexpr std::array<std::uint8_t, 128> kAscii = make_ascii_table();

// Indexes the table with no bounds check, so c must be below 128; callers test that first.
inline bool ascii_has(char32_t c, std::uint8_t flag) { return (kAscii[c] & flag) != 0; }
// Guards the casts to UChar32, which is signed: 0xFFFFFFFF would otherwise reach ICU as -1.
inline bool in_range(char32_t c) { return c <= 0x10FFFF; }

// ICU takes int32_t lengths; longer texts go through in pieces, each cut before a character
// where `safe_cut` says no context (final sigma, combining marks) is split.
constexpr std::size_t kIcuPiece = std::size_t{1} << 30;

// Hands s to fn in order, in pieces that join up to the whole text, with none longer than
// kIcuPiece. A text within the limit, even an empty one, goes through in a single call.
template <typename SafeCut, typename Fn>
void in_pieces(std::string_view s, SafeCut&& safe_cut, Fn&& fn) {
  while (s.size() > kIcuPiece) {
    const std::size_t cut = floor_boundary(s, kIcuPiece);
    std::size_t p = cut;
    bool found = false;
    // Walks back from the size limit one character at a time until safe_cut accepts the character
    // that would open the next piece. The step limit keeps a long text with no such character from
    // being scanned back to its start at every cut.
    for (int steps = 0; p > 0 && steps < 4096; ++steps) {
      std::size_t q = p;
      if (safe_cut(decode_next(s, q))) {
        found = true;
        break;
      }
      decode_prev(s, p);
    }
    // Without an accepted place, or with one only at 0, the cut falls back to the plain character
    // boundary. A cut at 0 would remove nothing from s and the loop would never end.
    if (!found || p == 0) p = cut;
    fn(s.substr(0, p));
    s.remove_prefix(p);
  }
  fn(s);
}

bool cut_at_white_space(char32_t c) { return is_white_space(c); }

enum class CaseOp { kLower, kUpper };

// Appends the mapped piece to out, which may already hold earlier pieces. The mark remembers where
// this one began, so a failure takes back only its own partial output. The length casts rely on
// in_pieces keeping pieces within int32_t.
void case_map_piece(std::string_view s, std::string& out, CaseOp op) {
  UErrorCode err = U_ZERO_ERROR;
  const std::size_t mark = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (op == CaseOp::kLower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err);
  }
  if (U_FAILURE(err)) {  // only on allocation failure; keep the text as it was
    out.resize(mark);
    out.append(s);
  }
}

// Pure ASCII text is mapped byte by byte and never reaches ICU. Other text is mapped by ICU as a
// whole string, so its length may change: a sharp s becomes "SS" in upper case.
std::string case_map(std::string_view s, CaseOp op) {
  const std::size_t ascii = ascii_prefix(s);
  std::string out;
  if (ascii == s.size()) {
    out.assign(s);
    for (char& ch : out) {
      if (op == CaseOp::kLower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      } else if (ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 32);
      }
    }
    return out;
  }
  // Declared outside the if because s is pointed at it there and must stay readable until the last
  // piece is mapped.
  std::string clean;
  if (!is_valid_utf8(s)) {
    clean = sanitize_utf8(s);
    s = clean;
  }
  out.reserve(s.size());
  in_pieces(s, cut_at_white_space, [&](std::string_view piece) { case_map_piece(piece, out, op); });
  return out;
}

// Shared by nfkc and nfd, which differ only in the instance they pass. The instance is a singleton
// owned by ICU and must not be deleted here.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  if (ascii_prefix(s) == s.size()) return std::string(s);  // ASCII is stable under NFKC and NFD
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(err);
  std::string clean;
  if (!is_valid_utf8(s)) {
    clean = sanitize_utf8(s);
    s = clean;
  }
  // Checked after the cleaning, so even without a normalizer the caller gets valid UTF-8, though
  // not normalized.
  if (U_FAILURE(err) || norm == nullptr) return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto piece_fn = [&](std::string_view piece) {
    UErrorCode e = U_ZERO_ERROR;
    const std::size_t mark = out.size();
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
    norm->normalizeUTF8(0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink, nullptr, e);
    if (U_FAILURE(e)) {
      out.resize(mark);
      out.append(piece);
    }
  };
  // A piece may start only at a character that never combines with what stands before it. Cutting
  // ahead of a combining accent, for example, would keep it from composing with its base letter.
  in_pieces(s, [norm](char32_t c) { return norm->hasBoundaryBefore(static_cast<UChar32>(c)) != 0; }, piece_fn);
  return out;
}

const icu::Normalizer2* nfkc_instance(UErrorCode& e) { return icu::Normalizer2::getNFKCInstance(e); }
const icu::Normalizer2* nfd_instance(UErrorCode& e) { return icu::Normalizer2::getNFDInstance(e); }

}  // namespace

// ---- decoding ----

char32_t decode_next(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) {  // outside the precondition: read nothing
    pos = s.size();
    return kReplacement;
  }
  char32_t c;
  std::size_t len;
  if (decode_valid(bytes(s) + pos, s.size() - pos, c, len)) {
    pos += len;
    return c;
  }
  // Each malformed byte becomes one U+FFFD by itself: E2 82 followed by 'A' decodes as two
  // replacements and then 'A'. Moving by one byte also means that loops over a text always
  // advance.
  pos += 1;
  return kReplacement;
}

char32_t decode_prev(std::string_view s, std::size_t& pos) {
  if (pos == 0 || pos > s.size()) {  // outside the precondition: read nothing
    pos = pos == 0 ? 0 : s.size();
    return kReplacement;
  }
  const unsigned char* p = bytes(s);
  const std::size_t end = pos;
  // The nearest non-continuation byte within four bytes is the only possible start of a
  // well-formed sequence ending at `end`; this mirrors what forward decoding sees.
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && is_cont(p[start])) --start;
  if (!is_cont(p[start])) {
    char32_t c;
    std::size_t len;
    // The sequence must end exactly at end. In C3 A9 80, stepping back from 3 reaches C3, but its
    // sequence ends at 2, so the last byte is a stray one and gives U+FFFD with pos at 2.
    if (decode_valid(p + start, s.size() - start, c, len) && start + len == end) {
      pos = start;
      return c;
    }
  }
  pos = end - 1;
  return p[end - 1] < 0x80 ? char32_t(p[end - 1]) : kReplacement;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced, which keeps the
  // appended bytes well formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Enough for any input, since every decoded character uses up at least one byte.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(decode_next(s, pos));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = ascii_prefix(s);
  const unsigned char* p = bytes(s);
  while (pos < s.size()) {
    if (p[pos] < 0x80) {
      ++pos;
      continue;
    }
    char32_t c;
    std::size_t len;
    if (!decode_valid(p + pos, s.size() - pos, c, len)) return false;
    pos += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::size_t pos = ascii_prefix(s);
  // The ASCII prefix ends on a character boundary, so the rest can be checked alone. Valid text is
  // copied unchanged.
  if (pos == s.size() || is_valid_utf8(s.substr(pos))) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, pos));
  const unsigned char* p = bytes(s);
  while (pos < s.size()) {
    char32_t c;
    std::size_t len;
    if (decode_valid(p + pos, s.size() - pos, c, len)) {
      out.append(s.substr(pos, len));
      pos += len;
    } else {
      // The bytes of U+FFFD, one for each malformed byte as in decode_next, so cleaning a text
      // does not change its character count.
      out.append("\xEF\xBF\xBD");
      pos += 1;
    }
  }
  return out;
}

// ---- properties ----

bool is_white_space(char32_t c) {
  if (c < 128) return ascii_has(c, kWs);
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 128) return ascii_has(c, kAlpha);
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 128) return ascii_has(c, kDigit);
  if (!in_range(c)) return false;
  const std::int8_t t = u_charType(static_cast<UChar32>(c));
  // Wider than is_decimal_digit: the Roman numeral U+2167 and the fraction U+00BD are numeric here
  // but are not decimal digits.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_decimal_digit(char32_t c) {
  if (c < 128) return ascii_has(c, kDigit);
  return in_range(c) && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 128) return ascii_has(c, kAlpha | kDigit);
  return is_alphabetic(c) || is_numeric(c);
}

bool is_uppercase(char32_t c) {
  if (c < 128) return ascii_has(c, kUpper);
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  if (c < 128) return ascii_has(c, kLower);
  return in_range(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_punctuation(char32_t c) {
  if (c < 128) return ascii_has(c, kPunct);
  if (!in_range(c)) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_control(char32_t c) {
  if (c < 128) return ascii_has(c, kCntrl);
  return c >= 0x80 && c <= 0x9F;  // the whole of Cc outside ASCII
}

bool is_ascii_white_space(char32_t c) {
  // Narrower than is_white_space even within ASCII: the vertical tab is left out.
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// ---- case and normalization ----

std::string to_lower(std::string_view s) { return case_map(s, CaseOp::kLower); }
std::string to_upper(std::string_view s) { return case_map(s, CaseOp::kUpper); }

// Maps one character to one character, so mappings that need more or depend on context are left to
// to_lower.
char32_t to_lower_simple(char32_t c) {
  if (c < 128) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (!in_range(c)) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t to_upper_simple(char32_t c) {
  if (c < 128) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (!in_range(c)) return c;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

std::string nfkc(std::string_view s) { return normalize(s, nfkc_instance); }
std::string nfd(std::string_view s) { return normalize(s, nfd_instance); }

// ---- boundaries ----

bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  const unsigned char* p = bytes(s);
  if (!is_cont(p[pos])) return true;
  // A continuation byte is a boundary unless it sits inside a well-formed sequence; a stray
  // one decodes as its own U+FFFD.
  std::size_t start = pos - 1;
  // A sequence has at most four bytes, so the lead of one that covers pos lies no more than three
  // bytes back.
  const std::size_t limit = pos >= 3 ? pos - 3 : 0;
  while (start > limit && is_cont(p[start])) --start;
  if (is_cont(p[start])) return true;
  char32_t c;
  std::size_t len;
  // In E2 82 AC, position 2 lies inside a sequence that ends at 3 and is no boundary. In C3 A9 80,
  // position 2 is one, because the sequence from 0 ends there.
  return !(decode_valid(p + start, s.size() - start, c, len) && start + len > pos);
}

std::size_t floor_boundary(std::string_view s, std::size_t pos) {
  // Past this line pos is inside the text, and the walk back stops at 0 at the latest, since 0 is
  // always a boundary.
  if (pos >= s.size()) return s.size();
  while (!is_char_boundary(s, pos)) --pos;
  return pos;
}

std::size_t ceil_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (!is_char_boundary(s, pos)) ++pos;
  return pos;
}

// May return fewer bytes than allowed: "a" followed by the two-byte U+00E9, cut to 2 bytes, gives
// just "a". The result is a view into s.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  return s.substr(0, floor_boundary(s, max_bytes));
}

// Counts code points, not what a reader sees as one character: a letter and its combining accent
// count as two, and a malformed byte as one.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  const unsigned char* p = bytes(s);
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) {
    if (p[pos] < 0x80) {
      ++pos;
    } else {
      decode_next(s, pos);
    }
  }
  return s.substr(0, pos);
}

std::size_t char_count(std::string_view s) {
  std::size_t pos = 0;
  std::size_t n = 0;
  const unsigned char* p = bytes(s);
  while (pos < s.size()) {
    if (p[pos] < 0x80) {
      ++pos;
    } else {
      decode_next(s, pos);
    }
    ++n;
  }
  return n;
}

// ---- white space ----

// The trims and the word count run over every line a reader hands on: an ASCII byte is judged
// by itself, without decoding.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (!ascii_has(b, kWs)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_white_space(decode_next(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t pos = s.size();
  while (pos > 0) {
    const auto b = static_cast<unsigned char>(s[pos - 1]);
    // A byte below 0x80 is never part of a longer sequence, so it can be judged alone even when
    // reading backwards.
    if (b < 0x80) {
      if (!ascii_has(b, kWs)) break;
      --pos;
      continue;
    }
    std::size_t prev = pos;
    if (!is_white_space(decode_prev(s, prev))) break;
    pos = prev;
  }
  return s.substr(0, pos);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The words are views into s and hold only while its bytes do. Runs of white space yield no empty
// words, and a blank text gives an empty vector.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    // decode_next moves pos past the character, so its start is kept: a word ends before the white
    // space, not after it.
    const std::size_t at = pos;
    const bool ws = is_white_space(decode_next(s, pos));
    if (ws) {
      if (word_start != std::string_view::npos) {
        out.push_back(s.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
  return out;
}

std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    bool ws;
    if (b < 0x80) {
      ws = ascii_has(b, kWs);
      ++pos;
    } else {
      ws = is_white_space(decode_next(s, pos));
    }
    // Counts only the step from white space into a word, which gives the same number as
    // split_white_space without building a vector: "a  b" counts 2.
    if (!ws && !in_word) ++n;
    in_word = !ws;
  }
  return n;
}

}  // namespace velmorrith::unicode
