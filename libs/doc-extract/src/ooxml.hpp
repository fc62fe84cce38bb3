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
  // A numbered or bulleted list item of a document outside tables: its level (0 outermost, at
  // most kMaxListLevel), by the paragraph's own numbering or its style's. None for slides.
  std::optional<unsigned> list_level = std::nullopt;
  bool operator==(const OoxmlParagraph&) const = default;
};

// The deepest list level a document can number (Word's levels are 0 to 8).
inline constexpr unsigned kMaxListLevel = 8;

// What a WordprocessingML styles part says about the styles the paragraph reader meets, each
// resolved through its "basedOn" chain (at most kMaxStyleChain styles; the nearest that states a
// property decides it).
struct WordStyles {
  static constexpr std::size_t kMaxStyleChain = 32;
  // What a character style strikes its text out with: single strike, double strike.
  struct Strike {
    bool single = false;
    bool twice = false;
  };
  // Character styles that strike out, by id (sorted).
  std::vector<std::pair<std::string, Strike>> struck_character_styles;
  // Paragraph styles that number their paragraphs, with the list level they give (sorted by id).
  std::vector<std::pair<std::string, unsigned>> list_paragraph_styles;

  Strike strike_of(std::string_view character_style) const;
  std::optional<unsigned> list_level(std::string_view paragraph_style) const;
};

// The styles of a styles part (word/styles.xml). A part that is not well-formed XML gives no
// styles: the document's text does not depend on it.
WordStyles read_word_styles(std::string_view xml);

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
// `styles`, when given, are the document's styles: runs of a struck-out character style are left
// out like runs struck by their own properties, and paragraphs of a numbering style are list items.
[[nodiscard]] std::expected<void, ExtractError> for_each_ooxml_paragraph(
    std::string_view xml, const std::function<std::expected<void, ExtractError>(OoxmlParagraph&&)>& sink,
    const WordStyles* styles = nullptr);

[[nodiscard]] std::expected<std::vector<OoxmlParagraph>, ExtractError> read_ooxml_paragraphs(
    std::string_view xml, const WordStyles* styles = nullptr);

}  // namespace velmorrith::doc_extract
