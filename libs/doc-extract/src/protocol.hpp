#pragma once
// What the helper writes on its standard output: one framed answer, little-endian.
//
//   frame:    "VXR2"  u64 payload length  payload  "END!"
//   payload:  u8 status; 0: the request's success body; 1: an ExtractError:
//             u8 kind; TooLarge u64 size, u64 limit | Timeout u64 nanoseconds |
//             PasswordProtected u8 legacy | Parse, Unsupported u32 length, text
//   the success body of the "extract" request (a document):
//             u64 text length, text; u64 section count; per section u64 start, u32 label length, label
//
// The parent trusts nothing in it: lengths are checked against the bytes and the caps below,
// every text must be UTF-8, and anything short, long or malformed is a helper fault. Other
// requests define their own success body with Writer and Cursor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract::protocol {

// Longest answer the parent reads: a document's text and its labels are each capped at
// MAX_EXTRACTED_BYTES by the helper, plus framing and per-section overhead.
inline constexpr std::size_t kMaxResponseBytes = 3 * MAX_EXTRACTED_BYTES + (1 << 20);
// Longest message carried by an error.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(std::string_view s) { out_ += s; }
  void reserve(std::size_t n) { out_.reserve(n); }
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// Reads a body front to back; every getter fails (false) instead of reading past the end.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  bool take(std::size_t n, std::string_view& out);
  bool u8(std::uint8_t& v);
  bool u32(std::uint32_t& v);
  bool u64(std::uint64_t& v);
  // n bytes that must be valid UTF-8.
  bool text(std::size_t n, std::string& out);
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

std::string frame_success(std::string_view body);
std::string frame_error(const ExtractError& error);
// The success body or the error of one complete, well-formed answer; none for anything else.
std::optional<std::expected<std::string_view, ExtractError>> unframe(std::string_view answer);

std::string encode_document(const ExtractedDocument& doc);
std::optional<ExtractedDocument> decode_document(std::string_view body);

// The caps the helper enforces on a document before it sends it: the text and the section
// labels (each counted with eight bytes for its start) may each hold at most
// MAX_EXTRACTED_BYTES. A bigger document becomes TooLarge.
std::expected<ExtractedDocument, ExtractError> enforce_result_caps(std::expected<ExtractedDocument, ExtractError> result);

}  // namespace velmorrith::doc_extract::protocol
