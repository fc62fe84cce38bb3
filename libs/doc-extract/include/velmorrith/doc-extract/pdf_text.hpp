#pragma once
// The PDF text reader: one section per page, labelled "page N", after the load guard passed
// the file. Runs only inside velmorrith-extract (and the tests); safe on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::pdf {

// Pages at the end of a document that could not be read: the first of them and how many.
struct UnreadPages {
  std::uint32_t first_page = 0;  // 1-based
  std::uint32_t count = 0;
  // "pages 3 to 5 of 5 could not be read" (or "page 5 of 5 ..."): the file issue text.
  std::string text() const;
  bool operator==(const UnreadPages&) const = default;
};

struct PdfText {
  doc_extract::ExtractedDocument document;
  // Set when reading stopped at a page that failed: the document then holds only the pages
  // before it and the file is partly read, which the caller records as a file issue.
  std::optional<UnreadPages> unread;
};

// Guard (its errors unchanged; a file that needs a user password gives PasswordProtected),
// then the pages in order until one fails. No page with non-blank text: NoTextLayer.
[[nodiscard]] std::expected<PdfText, doc_extract::ExtractError> read_pdf_text(std::string_view bytes);

// The reader of the extension table: read_pdf_text's document, with
// ExtractedDocument::incomplete set to UnreadPages::text() when pages could not be read.
[[nodiscard]] std::expected<doc_extract::ExtractedDocument, doc_extract::ExtractError> extract_pdf(
    std::string_view bytes);

}  // namespace velmorrith::pdf
