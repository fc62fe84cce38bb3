// DOCX text: the body part only, headings marked for the paragraph chunker with one section
// each, list items written as the bullet list they are, tables rendered from their marked
// outline. The styles part says which character styles strike their text out and which
// paragraph styles number their paragraphs.
#include <algorithm>

#include "ooxml.hpp"
#include "package.hpp"
#include "readers.hpp"
#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::doc_extract {

namespace {

// "title" gives 1; "heading" alone 1; "heading" + a number n gives n limited to 1..6.
std::optional<unsigned> heading_level(const std::optional<std::string>& style) {
  if (!style) return std::nullopt;
  const std::string lower = ascii_lower(*style);
  if (lower == "title") return 1u;
  if (!lower.starts_with("heading")) return std::nullopt;
  const std::string_view rest = std::string_view(lower).substr(7);
  if (rest.empty()) return 1u;
  const auto n = parse_u64(rest);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(*n, 1, 6));
}

bool has_visible_content(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    const char32_t c = unicode::decode_next(text, p);
    if (c > 0x04 && !is_white_space(c)) return true;
    if (c == 0) return true;
  }
  return false;
}

std::expected<void, ExtractError> check_sizes(const std::string& text, std::uint64_t section_bytes) {
  if (text.size() > MAX_EXTRACTED_BYTES) return std::unexpected(ExtractError::too_large(text.size(), MAX_EXTRACTED_BYTES));
  if (section_bytes > MAX_EXTRACTED_BYTES) {
    return std::unexpected(ExtractError::too_large(section_bytes, MAX_EXTRACTED_BYTES));
  }
  return {};
}

}  // namespace

ReadResult extract_docx(std::string_view bytes) {
  auto package = Package::open(bytes);
  VEL_TRY(package);
  std::uint64_t bytes_read = 0;
  auto part = package->read_required_part("word/document.xml", bytes_read);
  VEL_TRY(part);

  auto styles_part = package->read_part("word/styles.xml", bytes_read);
  VEL_TRY(styles_part);
  const WordStyles styles = *styles_part ? read_word_styles(**styles_part) : WordStyles{};
  styles_part->reset();

  std::string text;
  std::vector<DocumentSection> sections;
  std::uint64_t section_bytes = 0;
  bool has_content = false;
  bool in_list = false;
  auto read = for_each_ooxml_paragraph(*part, [&](OoxmlParagraph&& p) -> std::expected<void, ExtractError> {
    const auto level = heading_level(p.style);
    const std::string_view trimmed = trim_ws(p.text);
    if (!has_content && has_visible_content(p.text)) has_content = true;
    // A list item is a "- " line, indented by its level, and the list stands apart from the
    // paragraphs around it by a blank line: so a list reads as a list, each item on its own,
    // not as one paragraph running over all of them. A numbered heading stays a heading.
    // An empty item adds nothing, so the list goes on over it.
    const bool marker = p.text.size() == 1 && is_marker_byte(p.text[0]);
    const bool item = !marker && !level && p.list_level;
    if (item && trimmed.empty()) return {};
    if (!marker && item != in_list && !text.empty() && !text.ends_with("\n\n")) text += '\n';
    if (!marker) in_list = item;
    if (item) {
      text.append(2 * std::size_t{*p.list_level}, ' ');
      text += "- ";
      text += trimmed;
      text += '\n';
      return check_sizes(text, section_bytes);
    }
    if (level) {
      std::string label = "heading: " + std::string(trimmed);
      section_bytes += label.size() + 8;
      sections.push_back({std::move(label), text.size()});
    }
    if (level && !trimmed.empty()) {
      text.append(*level, '#');
      text += ' ';
    }
    text += p.text;
    text += '\n';
    return check_sizes(text, section_bytes);
  }, &styles);
  VEL_TRY(read);
  part->clear();
  part->shrink_to_fit();
  if (!has_content) return std::unexpected(ExtractError::no_text_layer());

  std::vector<std::uint64_t> offsets;
  offsets.reserve(sections.size());
  for (const auto& s : sections) offsets.push_back(s.start);
  auto rendered = tabular::render_marked_text(text, offsets);
  VEL_TRY(rendered);
  for (std::size_t k = 0; k < sections.size(); ++k) sections[k].start = offsets[k];
  return ExtractedDocument{std::move(*rendered), std::move(sections), std::nullopt};
}

}  // namespace velmorrith::doc_extract
