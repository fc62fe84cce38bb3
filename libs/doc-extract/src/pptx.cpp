// PPTX text: every slide part in slide-number order, each followed by its notes slide.
#include <algorithm>

#include "ooxml.hpp"
#include "package.hpp"
#include "readers.hpp"
#include "sections.hpp"
#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::doc_extract {

namespace {

// Title paragraphs become "# " lines; tables are rendered from their marked outline. Every other
// paragraph of a slide (a bullet, a caption, a line of a text box) stands alone after a blank
// line: a slide's bullets seldom end in a full stop, and without the blank line a list would read
// as one sentence running over every item. Blank paragraphs add nothing. The text ends with a
// blank line unless it is blank.
std::expected<std::string, ExtractError> slide_text(std::string_view part_xml) {
  std::string marked;
  bool in_row = false;
  auto read = for_each_ooxml_paragraph(part_xml, [&](OoxmlParagraph&& p) -> std::expected<void, ExtractError> {
    if (p.text.size() == 1 && is_marker_byte(p.text[0])) {
      if (p.text[0] == ROW_START_BYTE) in_row = true;
      if (p.text[0] == ROW_END_BYTE) in_row = false;
    } else if (is_blank(p.text)) {
      return {};
    } else if (!in_row && !marked.empty() && !marked.ends_with("\n\n")) {
      marked += '\n';
    }
    if (p.style && *p.style == "Title" && !is_blank(p.text)) marked += "# ";
    marked += p.text;
    marked += '\n';
    return {};
  });
  VEL_TRY(read);
  // The next slide, or the notes, begin apart from the last paragraph too.
  if (!is_blank(marked) && !marked.ends_with("\n\n")) marked += '\n';
  std::vector<std::uint64_t> no_offsets;
  return tabular::render_marked_text(marked, no_offsets);
}

}  // namespace

ReadResult extract_pptx(std::string_view bytes) {
  auto package = Package::open(bytes);
  VEL_TRY(package);
  auto names = package->entry_names();
  VEL_TRY(names);
  std::vector<std::uint64_t> numbers = slide_numbers(*names);
  names->clear();
  if (numbers.empty()) return std::unexpected(ExtractError::parse("no slides found in the package"));
  std::stable_sort(numbers.begin(), numbers.end());

  ExtractedDocument doc;
  std::string& text = doc.text;
  std::uint64_t bytes_read = 0;
  bool any_text = false;
  auto check_size = [&]() -> std::expected<void, ExtractError> {
    if (text.size() > MAX_EXTRACTED_BYTES) {
      return std::unexpected(ExtractError::too_large(text.size(), MAX_EXTRACTED_BYTES));
    }
    return {};
  };
  for (const std::uint64_t n : numbers) {
    const std::string slide_name = "ppt/slides/slide" + std::to_string(n) + ".xml";
    auto slide = package->read_required_part(slide_name, bytes_read);
    VEL_TRY(slide);
    auto slide_body = slide_text(*slide);
    VEL_TRY(slide_body);
    doc.sections.push_back({"slide " + std::to_string(n), text.size()});
    text += *slide_body;
    if (text.empty() || text.back() != '\n') text += '\n';
    if (!is_blank(*slide_body)) any_text = true;
    VEL_TRY(check_size());

    const std::string notes_name = "ppt/notesSlides/notesSlide" + std::to_string(n) + ".xml";
    auto notes = package->read_part(notes_name, bytes_read);
    VEL_TRY(notes);
    if (!*notes) continue;
    auto notes_body = slide_text(**notes);
    VEL_TRY(notes_body);
    if (is_blank(*notes_body)) continue;
    doc.sections.push_back({"slide " + std::to_string(n) + " notes", text.size()});
    text += *notes_body;
    if (text.back() != '\n') text += '\n';
    any_text = true;
    VEL_TRY(check_size());
  }
  if (!any_text) return std::unexpected(ExtractError::no_text_layer());
  return doc;
}

}  // namespace velmorrith::doc_extract
