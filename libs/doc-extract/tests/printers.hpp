#pragma once
// Readable gtest output for the extraction types.

#include <ostream>

#include "velmorrith/doc-extract/extract.hpp"

namespace velmorrith::doc_extract {

inline void PrintTo(const ExtractError& e, std::ostream* os) {
  *os << "ExtractError{kind " << static_cast<int>(e.kind) << ": \"" << e.text() << "\"}";
}
inline void PrintTo(const DocumentSection& s, std::ostream* os) { *os << "(\"" << s.label << "\", " << s.start << ")"; }
inline void PrintTo(const ExtractedDocument& d, std::ostream* os) {
  *os << "ExtractedDocument{text \"" << d.text << "\", " << d.sections.size() << " sections}";
}

}  // namespace velmorrith::doc_extract
