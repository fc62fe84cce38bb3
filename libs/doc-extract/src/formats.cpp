// The reader of each document format.
#include "readers.hpp"
#include "rtf.hpp"
#include "tabular.hpp"

namespace velmorrith::doc_extract {

// The extensions are support's list; each of its formats has its reader here.
std::optional<Reader> reader_for(std::string_view lower_extension) {
  const std::optional<support::DocumentFormat> format = support::document_format(lower_extension);
  if (!format) return std::nullopt;
  switch (*format) {
    case support::DocumentFormat::Pdf: return &pdf::extract_pdf;
    case support::DocumentFormat::Csv: return &tabular::extract_csv;
    case support::DocumentFormat::Rtf: return &rtf::extract_rtf;
    case support::DocumentFormat::Pptx: return &extract_pptx;
    case support::DocumentFormat::Docx: return &extract_docx;
    case support::DocumentFormat::Xlsx: return &xlsx::extract_xlsx;
    case support::DocumentFormat::Html: return &html::extract_html;
  }
  return std::nullopt;
}

}  // namespace velmorrith::doc_extract
