#include "ooxml.hpp"

#include "text_util.hpp"

namespace velmorrith::doc_extract {

using xml::EventKind;

std::optional<std::string> attribute_value(const xml::Event& element, std::string_view name) {
  std::optional<std::string> found;
  xml::for_each_attribute(element.attributes, [&](std::string_view key, std::string_view raw) {
    if (xml::local_name(key) != name) return true;
    auto value = xml::unescape(raw);
    found = value ? std::move(*value) : std::string(raw);
    return false;
  });
  return found;
}

std::optional<std::string> resolve_entity_reference(std::string_view name) {
  if (auto c = xml::resolve_char_ref(name)) return c;
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return std::nullopt;
}

namespace {

bool on_off_true(std::string_view v) { return v == "1" || v == "on" || v == "true"; }

// "firstRow" decides when present; else the 0x0020 bit of the hexadecimal "val".
bool table_look(const xml::Event& e) {
  if (auto first = attribute_value(e, "firstRow")) return on_off_true(*first);
  auto val = attribute_value(e, "val");
  if (!val) return false;
  std::string_view v = *val;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return false;
  std::uint64_t x = 0;
  for (char c : v) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    x = x * 16 + static_cast<std::uint64_t>(d);
    if (x > 0xFFFFFFFFull) return false;
  }
  return (x & 0x0020) != 0;
}

// Document text never acts as a table marker.
void append_content(std::string& out, std::string_view text) {
  if (!has_marker(text)) {
    out += text;
    return;
  }
  for (char c : text) {
    if (!is_marker_byte(c)) out.push_back(c);
  }
}

OoxmlParagraph marker(char m) { return OoxmlParagraph{std::string(1, m), std::nullopt}; }

}  // namespace

std::expected<void, ExtractError> for_each_ooxml_paragraph(
    std::string_view xml_text, const std::function<std::expected<void, ExtractError>(OoxmlParagraph&&)>& sink) {
  xml::Reader reader(xml_text);
  xml::Event ev;
  std::string error;

  std::string current_text;
  std::optional<std::string> current_style;
  bool in_paragraph = false;
  bool in_text = false;
  std::uint64_t table_depth = 0;
  std::uint64_t row_index = 0;
  bool first_row_header = false;
  bool in_title_shape = false;
  // Paragraphs that a nested one (a text box's) interrupted; each takes over again when the
  // nested paragraph closes, so the words after a text box stay with their own paragraph.
  struct OpenParagraph {
    std::string text;
    std::optional<std::string> style;
  };
  std::vector<OpenParagraph> enclosing;
  // A "br" element with content: a line break when it holds nothing but run properties.
  bool in_break = false;
  bool break_is_plain = false;
  std::uint64_t break_depth = 0;

  auto emit = [&](OoxmlParagraph&& p) { return sink(std::move(p)); };

  for (;;) {
    if (!reader.next(ev, error)) return std::unexpected(ExtractError::parse(std::move(error)));
    std::expected<void, ExtractError> sent;
    switch (ev.kind) {
      case EventKind::Eof:
        return {};
      case EventKind::Start:
      case EventKind::Empty: {
        const bool start = ev.kind == EventKind::Start;
        const std::string_view name = xml::local_name(ev.name);
        if (in_break) {
          if (break_depth == 0 && name != "rPr") break_is_plain = false;
          if (start) ++break_depth;
        }
        if (start && name == "sp") {
          in_title_shape = false;
        } else if (name == "ph") {
          const auto type = attribute_value(ev, "type");
          in_title_shape = type && (*type == "title" || *type == "ctrTitle");
        } else if (start && name == "tbl") {
          if (table_depth == 0) {
            row_index = 0;
            first_row_header = false;
          }
          ++table_depth;
        } else if ((name == "tblPr" || name == "tblLook") && table_depth == 1) {
          first_row_header = first_row_header || table_look(ev);
        } else if (start && name == "tr" && table_depth == 1) {
          sent = emit(marker(ROW_START_BYTE));
          if (sent && first_row_header && row_index == 0) sent = emit(marker(HEADER_ROW_BYTE));
          ++row_index;
        } else if (name == "tblHeader" && table_depth == 1) {
          const auto val = attribute_value(ev, "val");
          if (!val || on_off_true(*val)) sent = emit(marker(HEADER_ROW_BYTE));
        } else if (start && name == "p") {
          if (in_paragraph) enclosing.push_back({std::move(current_text), std::move(current_style)});
          current_text.clear();
          current_style = in_title_shape ? std::optional<std::string>("Title") : std::nullopt;
          in_paragraph = true;
        } else if (!start && name == "p") {
          sent = emit(OoxmlParagraph{std::string(),
                                     in_title_shape ? std::optional<std::string>("Title") : std::nullopt});
        } else if (name == "pStyle" && in_paragraph) {
          current_style = attribute_value(ev, "val");
        } else if (!start && name == "tab" && in_paragraph) {
          current_text += '\t';
        } else if (!start && name == "br" && in_paragraph) {
          current_text += '\n';
        } else if (start && name == "br" && in_paragraph && !in_break) {
          in_break = true;
          break_is_plain = true;
          break_depth = 0;
        } else if (start && name == "t") {
          in_text = true;
        }
        break;
      }
      case EventKind::End: {
        const std::string_view name = xml::local_name(ev.name);
        if (in_break) {
          if (break_depth > 0) {
            --break_depth;
          } else {
            // The br element itself ends.
            if (break_is_plain && in_paragraph) current_text += '\n';
            in_break = false;
          }
        }
        if (name == "sp") {
          in_title_shape = false;
        } else if (name == "tbl") {
          if (table_depth > 0) --table_depth;
        } else if (name == "tc" && table_depth == 1) {
          sent = emit(marker(CELL_END_BYTE));
        } else if (name == "tr" && table_depth == 1) {
          sent = emit(marker(ROW_END_BYTE));
        } else if (name == "p") {
          if (in_paragraph) {
            sent = emit(OoxmlParagraph{std::move(current_text), std::move(current_style)});
            current_text = std::string();
            current_style.reset();
          }
          in_paragraph = false;
          if (!enclosing.empty()) {
            current_text = std::move(enclosing.back().text);
            current_style = std::move(enclosing.back().style);
            enclosing.pop_back();
            in_paragraph = true;
          }
        } else if (name == "t") {
          in_text = false;
        }
        break;
      }
      case EventKind::Text:
        if (in_break && !is_blank(ev.text)) break_is_plain = false;
        if (in_text) append_content(current_text, ev.text);
        break;
      case EventKind::EntityRef:
        if (in_text) {
          if (auto r = resolve_entity_reference(ev.text)) append_content(current_text, *r);
        }
        break;
      default:
        break;
    }
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
}

std::expected<std::vector<OoxmlParagraph>, ExtractError> read_ooxml_paragraphs(std::string_view xml_text) {
  std::vector<OoxmlParagraph> out;
  auto r = for_each_ooxml_paragraph(xml_text, [&](OoxmlParagraph&& p) -> std::expected<void, ExtractError> {
    out.push_back(std::move(p));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace velmorrith::doc_extract
