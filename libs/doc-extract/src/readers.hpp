#pragma once
// The format readers, and the reader of each extension. A reader is a plain function from a
// read-only view of the file's bytes to an ExtractedDocument or an ExtractError. They parse
// untrusted input and are run only inside the velmorrith-extract helper (and by the tests).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract {

using ReadResult = std::expected<ExtractedDocument, ExtractError>;
using Reader = ReadResult (*)(std::string_view bytes);

ReadResult extract_docx(std::string_view bytes);
ReadResult extract_pptx(std::string_view bytes);

// A reader by its lower-cased extension; none when the extension names no document format.
std::optional<Reader> reader_for(std::string_view lower_extension);

// What a reader that ran out of the memory an extraction may use is told: the file's own cost,
// in plain words, not a fault of the helper.
inline ExtractError out_of_memory() {
  return ExtractError::parse("reading it needs more memory than an extraction may use");
}

}  // namespace velmorrith::doc_extract

namespace velmorrith::xlsx {
doc_extract::ReadResult extract_xlsx(std::string_view bytes);
}  // namespace velmorrith::xlsx

namespace velmorrith::html {
doc_extract::ReadResult extract_html(std::string_view bytes);
namespace testing {
// The sections and text bytes that all readings so far have looked at to cut contents runs and
// to move sections past a cut or a fenced listing. For tests that bound that work.
std::uint64_t cut_steps();
}  // namespace testing
}  // namespace velmorrith::html

namespace velmorrith::pdf {
// The PDF text reader is built with the PDF guard; until then pdf files fail with Parse.
doc_extract::ReadResult extract_pdf(std::string_view bytes);
}  // namespace velmorrith::pdf
