#pragma once
// Text of a file the user attached for practice. The leading bytes decide over the name: PDF,
// DOCX and the legacy Office format are recognised whatever the file is called; the name only
// decides for plain text (.txt, .md, .markdown). A PDF keeps at most its first 10 pages.
//
// Blocks its calling thread (the PDF and DOCX parse runs in the extraction helper under the
// attachment limits); safe on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::attachments {

inline constexpr std::uint64_t MAX_ATTACHMENT_BYTES = 5'242'880;  // equal is accepted
inline constexpr std::size_t MAX_PDF_PAGES = 10;

struct AttachmentText {
  std::string text;
  std::optional<std::uint32_t> pages_total;  // PDF only: page blocks of the document
  std::optional<std::uint32_t> pages_used;   // PDF only: how many of them `text` holds
  bool operator==(const AttachmentText&) const = default;
};

// In this order; the caller reports each by its error key (attachment_error_key).
enum class AttachmentError : std::uint8_t {
  UnsupportedType = 0,
  OldWordFormat = 1,
  TooLarge = 2,
  ScannedPdf = 3,
  ReadTimeout = 4,
  Unreadable = 5,
  Empty = 6,
};

// "session_files.unsupported_type", "session_files.old_word_format", ...
std::string_view attachment_error_key(AttachmentError e);

// The PDF and DOCX parse runs in a child of `runner`'s helper (null: RunnerConfig's defaults).
[[nodiscard]] std::expected<AttachmentText, AttachmentError> extract_attachment(
    std::string bytes, std::string_view file_name, const doc_extract::RunnerConfig* runner = nullptr);

}  // namespace velmorrith::attachments
