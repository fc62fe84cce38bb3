// The extension table.
#include <array>

#include "readers.hpp"
#include "rtf.hpp"
#include "tabular.hpp"
#include "text_util.hpp"

namespace velmorrith::doc_extract {

namespace {
struct Entry {
  std::string_view extension;
  Reader reader;
};
const std::array<Entry, 8> kTable = {{
    {"pdf", &pdf::extract_pdf},
    {"csv", &tabular::extract_csv},
    {"rtf", &rtf::extract_rtf},
    {"pptx", &extract_pptx},
    {"docx", &extract_docx},
    {"xlsx", &xlsx::extract_xlsx},
    {"html", &html::extract_html},
    {"htm", &html::extract_html},
}};
}  // namespace

std::optional<Reader> reader_for(std::string_view lower_extension) {
  for (const auto& e : kTable) {
    if (e.extension == lower_extension) return e.reader;
  }
  return std::nullopt;
}

bool is_extractable_extension(std::string_view extension) {
  return reader_for(ascii_lower(extension)).has_value();
}

bool is_image_extension(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  return lower == "png" || lower == "jpg" || lower == "jpeg";
}

}  // namespace velmorrith::doc_extract
