/*
 * Looks up file name extensions in two fixed tables, one for documents and one for images. Adding
 * a format means adding a row, and the document table serves both the format lookup and the
 * yes-or-no test, so these two cannot drift apart.
 */
#include "velmorrith/support/file_formats.hpp"

#include <algorithm>
#include <array>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::support {

namespace {

struct Named {
  std::string_view extension;
  DocumentFormat format;
};
constexpr std::array<Named, 8> kDocumentExtensions = {{
    {"pdf", DocumentFormat::Pdf},
    {"csv", DocumentFormat::Csv},
    {"rtf", DocumentFormat::Rtf},
    {"pptx", DocumentFormat::Pptx},
    {"docx", DocumentFormat::Docx},
    {"xlsx", DocumentFormat::Xlsx},
    {"html", DocumentFormat::Html},
    {"htm", DocumentFormat::Html},
}};

constexpr std::array<std::string_view, 3> kImageExtensions = {"png", "jpg", "jpeg"};

}  // namespace

// Compares byte for byte, so the caller must have lowered the extension already and left off the
// dot: "htm" gives Html, while "HTM" or ".htm" gives nullopt.
std::optional<DocumentFormat> document_format(std::string_view lower_extension) {
  for (const Named& n : kDocumentExtensions) {
    if (n.extension == lower_extension) return n.format;
  }
  return std::nullopt;
}

bool is_extractable_extension(std::string_view extension) {
  return std::ranges::any_of(kDocumentExtensions, [extension](const Named& n) {
    return unicode::ascii_lower_equals(extension, n.extension);
  });
}

bool is_image_extension(std::string_view extension) {
  return std::ranges::any_of(kImageExtensions,
                             [extension](std::string_view e) { return unicode::ascii_lower_equals(extension, e); });
}

}  // namespace velmorrith::support
