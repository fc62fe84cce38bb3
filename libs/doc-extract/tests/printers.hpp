/*
 * Lets a failed assertion show the values of documents, sections, errors, plan entries and image
 * outcomes instead of raw bytes. gtest finds the PrintTo overloads by argument-dependent lookup,
 * which is why they are split over two namespaces, and a test has to include them before its
 * assertions.
 */
#pragma once
// Readable gtest output for the extraction types.

#include <ostream>

#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/doc-extract/pdf_images.hpp"

namespace velmorrith::doc_extract {

inline void PrintTo(const ExtractError& e, std::ostream* os) {
  *os << "ExtractError{kind " << static_cast<int>(e.kind) << ": \"" << e.text() << "\"}";
}
inline void PrintTo(const DocumentSection& s, std::ostream* os) { *os << "(\"" << s.label << "\", " << s.start << ")"; }
inline void PrintTo(const ExtractedDocument& d, std::ostream* os) {
  *os << "ExtractedDocument{text \"" << d.text << "\", " << d.sections.size() << " sections";
  // An empty note still prints, as incomplete "", so it can be told from no note.
  if (d.incomplete) *os << ", incomplete \"" << *d.incomplete << "\"";
  *os << "}";
}

}  // namespace velmorrith::doc_extract

namespace velmorrith::pdf_images {

inline void PrintTo(const PlanEntry& e, std::ostream* os) {
  *os << (e.figure ? "figure " : "scan ") << e.index << " page " << e.page;
  if (e.reason) *os << " skipped \"" << *e.reason << "\"";
}
inline void PrintTo(const PageImageOutcome& o, std::ostream* os) {
  switch (o.kind) {
    // Only the size of the image data is printed, since the bytes are binary and may be many.
    case PageImageOutcome::Kind::Image:
      *os << "Image{page " << o.image.page << ", " << o.image.width << " x " << o.image.height << ", format "
          << static_cast<int>(o.image.format) << ", " << o.image.data.size() << " bytes}";
      break;
    case PageImageOutcome::Kind::Skipped: *os << "Skipped{page " << o.page << ": \"" << o.reason << "\"}"; break;
    case PageImageOutcome::Kind::Pending: *os << "Pending{page " << o.page << "}"; break;
  }
}

}  // namespace velmorrith::pdf_images
