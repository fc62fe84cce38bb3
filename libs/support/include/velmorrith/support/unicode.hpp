#pragma once
// Unicode text kit. Every text is UTF-8; every offset is a byte offset on a character boundary.
// Nothing here ever produces invalid UTF-8: malformed input bytes are decoded as U+FFFD, one
// U+FFFD per byte. Functions returning std::string sanitize; functions returning a
// std::string_view return a piece of the caller's text, cut on character boundaries, and so
// carry any malformed bytes it had.
// Thread safety: every function is safe to call from any number of threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character starting at byte `pos` and advances `pos` past it. A malformed or
// truncated sequence (overlong form, surrogate, value above U+10FFFF, stray continuation byte,
// sequence cut short) yields U+FFFD and advances by one byte. REQUIRES: pos < s.size().
char32_t decode_next(std::string_view s, std::size_t& pos);
// Decodes the character ending just before byte `pos` and moves `pos` to its start; it sees
// the same characters as decode_next does going forward. REQUIRES: 0 < pos <= s.size().
char32_t decode_prev(std::string_view s, std::size_t& pos);
// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

bool is_valid_utf8(std::string_view s);
// A copy with every malformed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Property tests (Unicode character database, through ICU).
bool is_white_space(char32_t c);          // White_Space
bool is_alphabetic(char32_t c);           // Alphabetic
bool is_numeric(char32_t c);              // general category Nd, Nl or No
bool is_decimal_digit(char32_t c);        // general category Nd
bool is_alphanumeric(char32_t c);         // Alphabetic or numeric
bool is_uppercase(char32_t c);            // Uppercase
bool is_lowercase(char32_t c);            // Lowercase
bool is_punctuation(char32_t c);          // general category P*
bool is_control(char32_t c);              // general category Cc
bool is_ascii_white_space(char32_t c);    // space, \t, \n, \f, \r

// Full case mappings (special casing included; lower-casing handles the final sigma).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Whether `text` is `lower` (a word written in lower case) once its ASCII capitals A-Z are
// lowered, every other byte compared as it is: "PDF" and "Pdf" are "pdf".
[[nodiscard]] constexpr bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}
// Simple per-character mappings, for callers that compare one character at a time.
char32_t to_lower_simple(char32_t c);
char32_t to_upper_simple(char32_t c);

std::string nfkc(std::string_view s);
std::string nfd(std::string_view s);

// Boundary helpers. A boundary is 0, s.size(), or the start of a character as decode_next
// splits the text (so a stray continuation byte, being a U+FFFD of its own, starts one).
// floor_boundary moves back to the start of the character holding `pos`; ceil_boundary moves
// forward to the next character start (both clamp to s.size()).
bool is_char_boundary(std::string_view s, std::size_t pos);
std::size_t floor_boundary(std::string_view s, std::size_t pos);
std::size_t ceil_boundary(std::string_view s, std::size_t pos);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// The first `max_chars` characters (a malformed byte counts as one).
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);
std::size_t char_count(std::string_view s);

// White_Space trimming and splitting (maximal runs of non-White_Space characters).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);
std::size_t count_words(std::string_view s);  // == split_white_space(s).size()

}  // namespace velmorrith::unicode
