#pragma once
// What the helper writes on its standard output: one framed answer, little-endian.
//
//   frame:    "VXR4"  u64 payload length  payload  "END!"
//   payload:  u8 status; 0: the request's success body; 1: an ExtractError:
//             u8 kind; TooLarge u64 size, u64 limit, u8 measure | Timeout u64 nanoseconds |
//             PasswordProtected u8 legacy | Parse, Unsupported u32 length, text
//   the success body of the "extract" request (a document):
//             u64 text length, text; u64 section count; per section u64 start, u32 label length, label;
//             u8 partly read (0 or 1); when 1: u32 length, the note on what was not read
//   the success body of the "plan-images" request (a plan):
//             u64 entry count; per entry u8 figure, u64 index, u32 page, u8 skipped (0 or 1);
//             when skipped: u32 length, reason
//   the success body of the "render-image" request (one entry or none):
//             u8 present (0 or 1); when 1: u8 kind (0 image, 1 skipped), u32 page, then
//             image: u32 width, u32 height, u8 format, u64 length, the image file |
//             skipped: u32 length, reason
//
// Texts sent by the helper (messages, notes, reasons) are made valid UTF-8 and cut to
// kMaxMessageBytes before they are written.
//
// The parent trusts nothing in it: lengths are checked against the bytes and the caps below,
// every text must be UTF-8, and anything short, long or malformed is a helper fault. Other
// requests define their own success body with Writer and Cursor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"

namespace velmorrith::doc_extract::protocol {

// Longest answer the parent reads: a document's text and its labels are each capped at
// MAX_EXTRACTED_BYTES by the helper, plus framing and per-section overhead.
inline constexpr std::size_t kMaxResponseBytes = 3 * MAX_EXTRACTED_BYTES + (1 << 20);

// The magic and the payload length at the start of every frame.
inline constexpr std::size_t kFrameHeaderBytes = 12;
// The size of the whole frame that starts with `header` (at least kFrameHeaderBytes bytes), as
// its header states it; none when the header is not one or states more than kMaxResponseBytes.
std::optional<std::uint64_t> framed_size(std::string_view header);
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

std::string encode_plan(const std::vector<pdf_images::PlanEntry>& plan);
// Also refuses a plan that breaks its shape: scans before figures, each list's indexes 0, 1,
// 2, … in order, pages from 1.
std::optional<std::vector<pdf_images::PlanEntry>> decode_plan(std::string_view body);

// REQUIRES: `outcome`, when present, is an Image or a Skipped entry.
std::string encode_rendered(const std::optional<pdf_images::PageImageOutcome>& outcome);
// Also refuses an image that the request's limits would not have let through: an empty side,
// more than `max_pixels` pixels, an unknown format, or a PGM or PPM file whose header and size
// do not match its width and height. nullopt: the body is malformed; an empty optional inside:
// no entry at the index asked for.
std::optional<std::optional<pdf_images::PageImageOutcome>> decode_rendered(std::string_view body,
                                                                          std::uint64_t max_pixels);

// The caps the helper enforces on a document before it sends it: the text and the section
// labels (each counted with eight bytes for its start) may each hold at most
// MAX_EXTRACTED_BYTES. A bigger document becomes TooLarge.
std::expected<ExtractedDocument, ExtractError> enforce_result_caps(std::expected<ExtractedDocument, ExtractError> result);

}  // namespace velmorrith::doc_extract::protocol
