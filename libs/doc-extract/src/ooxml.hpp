#pragma once
// The XML layer of the Office Open XML readers: attributes by local name, entity references,
// and the paragraph reader shared by DOCX and PPTX.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/doc-extract/extract.hpp"
#include "xml_reader.hpp"

namespace velmorrith::doc_extract {

struct OoxmlParagraph {
  std::string text;                  // may be a single marker character for table outlines
  std::optional<std::string> style;  // the pStyle "val", or "Title" inside a slide title shape
  bool operator==(const OoxmlParagraph&) const = default;
};

// The first attribute of a start or empty element whose key has this local name, unescaped
// (the raw text when unescaping fails).
std::optional<std::string> attribute_value(const xml::Event& element, std::string_view name);

// A reference met in text (the name between '&' and ';'): numeric character references and the
// five predefined entities; every other name gives none.
std::optional<std::string> resolve_entity_reference(std::string_view name);

// The paragraphs of one WordprocessingML or PresentationML part, in document order, with the
// rows and cells of outermost tables written as marker paragraphs. `sink` receives each
// paragraph as it is complete; the only error is Parse with the XML reader's message (the
// paragraphs delivered so far are then to be discarded).
[[nodiscard]] std::expected<void, ExtractError> for_each_ooxml_paragraph(
    std::string_view xml, const std::function<std::expected<void, ExtractError>(OoxmlParagraph&&)>& sink);

[[nodiscard]] std::expected<std::vector<OoxmlParagraph>, ExtractError> read_ooxml_paragraphs(std::string_view xml);

}  // namespace velmorrith::doc_extract
