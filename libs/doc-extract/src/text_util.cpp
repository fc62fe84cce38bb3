/*
 * Checks, trims and parses text for the readers, and fences code listings. The UTF-8 check works
 * on raw bytes and reports the first fault as a value that utf8_fault_message puts into words. The
 * trimming helpers decode whole characters from either end and return views into their input, so
 * that input has to outlive the result. fence_listing uses reads_as_heading to decide whether a
 * listing needs a fence, and changes the text only then.
 */
#include "text_util.hpp"

#include <limits>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::doc_extract {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return s[k] >= 0x80 && s[k] <= 0xBF; };
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes with no lead, and
    // F5 upwards would pass U+10FFFF; all of these are faults of length 1.
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    else return Utf8Fault{i, 1};
    // Second byte: its allowed range depends on the lead byte.
    if (i + 1 >= n) return Utf8Fault{i, std::nullopt};
    const unsigned char b1 = s[i + 1];
    bool ok1 = false;
    if (width == 2) ok1 = cont(i + 1);
    else if (width == 3) {
      // After E0 and F0 the raised lower bound shuts out overlong forms; after ED the lowered
      // upper bound shuts out surrogates, and after F4 values above U+10FFFF.
      if (b == 0xE0) ok1 = b1 >= 0xA0 && b1 <= 0xBF;
      else if (b == 0xED) ok1 = b1 >= 0x80 && b1 <= 0x9F;
      else ok1 = cont(i + 1);
    } else {
      if (b == 0xF0) ok1 = b1 >= 0x90 && b1 <= 0xBF;
      else if (b == 0xF4) ok1 = b1 >= 0x80 && b1 <= 0x8F;
      else ok1 = cont(i + 1);
    }
    if (!ok1) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      // The k bytes before this one were a good start. E2 82 41 gives length 2, whereas E2 82 at
      // the end of the input gives no length.
      if (!cont(i + k)) return Utf8Fault{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_fault_message(const Utf8Fault& fault) {
  if (fault.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}

std::string_view trim_ws(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t p = b;
    if (!is_white_space(unicode::decode_next(s, p))) break;
    b = p;
  }
  std::size_t e = s.size();
  // Stopping at b keeps an all-blank input from being trimmed past its front; the result is then
  // empty.
  while (e > b) {
    std::size_t p = e;
    if (!is_white_space(unicode::decode_prev(s, p))) break;
    e = p;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

bool ends_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  std::size_t p = s.size();
  return is_white_space(unicode::decode_prev(s, p));
}

void append_utf8(std::string& out, char32_t c) { unicode::append_utf8(out, c); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests for overflow before multiplying. In 32 bits, 429496729 followed by 5 passes, as
    // (4294967295 - 5) / 10 is 429496729; followed by 6 the bound is 429496728 and the number is
    // refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}
}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }
std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }

bool has_marker(std::string_view s) {
  for (char c : s) {
    if (is_marker_byte(c)) return true;
  }
  return false;
}

bool reads_as_heading(std::string_view line) {
  const std::string_view rest = unicode::trim_start(line);
  std::size_t hashes = 0;
  while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
  // "# ls" counts, but "#!/bin/sh" and seven hashes do not. The '\r' covers a bare "#" on a line
  // ending in CR LF.
  return hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ' || rest[hashes] == '\r');
}

std::size_t fence_listing(std::string& text, std::size_t start) {
  if (start > text.size()) return 0;
  bool heading_shaped = false;
  std::string_view rest = std::string_view(text).substr(start);
  while (!rest.empty() && !heading_shaped) {
    const std::size_t nl = rest.find('\n');
    heading_shaped = reads_as_heading(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (!heading_shaped) return 0;
  constexpr std::string_view kFence = "```\n";
  // The closing fence must begin a line of its own.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.insert(start, kFence);
  text += kFence;
  // Only the opening fence, 4 bytes, moves the listing; a caller holding offsets at or after
  // `start` adds this to them.
  return kFence.size();
}

}  // namespace velmorrith::doc_extract
