#pragma once
// Small text helpers shared by the readers: strict UTF-8 checking with the position of the
// first fault, White_Space trimming and blank tests, ASCII case folding and number parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::doc_extract {

// The first malformed sequence of a byte string: `valid_up_to` bytes before it are valid;
// `error_len` is the length of the bad sequence, or absent when the input ends inside a
// sequence that could still have been completed.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_message(const Utf8Fault& fault);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Trims White_Space at both ends.
std::string_view trim_ws(std::string_view s);
// Empty or White_Space only.
bool is_blank(std::string_view s);
// The last character of a non-empty valid UTF-8 string is White_Space.
bool ends_with_white_space(std::string_view s);

void append_utf8(std::string& out, char32_t c);
// Appends the byte as the Latin-1 character of that value.
inline void append_latin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// ASCII-only lower-casing (A to Z; every other byte unchanged).
std::string ascii_lower(std::string_view s);

// An unsigned decimal number: one optional leading '+', then one or more digits, nothing else,
// no overflow of the type.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

// Marker characters of marked text (one byte each in UTF-8).
inline constexpr char CELL_END_BYTE = '\x01';
inline constexpr char ROW_END_BYTE = '\x02';
inline constexpr char HEADER_ROW_BYTE = '\x03';
inline constexpr char ROW_START_BYTE = '\x04';
inline bool is_marker_byte(char c) { return c >= '\x01' && c <= '\x04'; }
bool has_marker(std::string_view s);

// Code listings. The chunker of the indexing pipeline reads a line that begins with one to six
// "#" and a space (or nothing more) as a Markdown heading, and a fenced block ("```" lines) as
// code in which nothing is a heading. A listing's "# " lines (shell comments, root prompts) are
// no headings, so the readers fence a listing that holds such a line.
bool reads_as_heading(std::string_view line);
// Fences text[start..] (whole lines, ending in a line feed) when one of its lines reads as a
// heading; returns the bytes inserted before `start` ("```" and a line feed) or 0.
std::size_t fence_listing(std::string& text, std::size_t start);

}  // namespace velmorrith::doc_extract
