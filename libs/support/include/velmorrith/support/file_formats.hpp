#pragma once
// The file formats the program reads, by file-name extension: the documents whose text it
// extracts and the images it recognises text in. One list, kept here so that the folder walk
// and its snapshots, the indexer and the document readers agree on what a known file is without
// the walk needing the readers. Pure; any thread.
//
// Every other file is read as plain text when its bytes are UTF-8
// (`indexer::detail::extract_opened`, libs/local-retrieval/src/indexer/extract.cpp); its kind,
// Markdown, text file or other, is told by the extension in doc-extract's
// `plain_text::text_kind` (velmorrith/doc-extract/plain_text.hpp), which only the readers need.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmorrith::support {

// The documents whose text the program extracts; "html" and "htm" are both Html.
enum class DocumentFormat : std::uint8_t { Pdf, Csv, Rtf, Pptx, Docx, Xlsx, Html };

// The format of a lower-case extension without the dot ("pdf"); none for any other text, "PDF"
// included.
[[nodiscard]] std::optional<DocumentFormat> document_format(std::string_view lower_extension);
// True for pdf, csv, htm, rtf, docx, pptx, xlsx and html (ASCII case-insensitive, no dot).
[[nodiscard]] bool is_extractable_extension(std::string_view extension);
// True for png, jpg and jpeg (ASCII case-insensitive): files for text recognition.
[[nodiscard]] bool is_image_extension(std::string_view extension);

}  // namespace velmorrith::support
