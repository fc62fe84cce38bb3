#include "ooxml.hpp"

#include "text_util.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/try.hpp"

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
    const int d = support::hex_digit(c);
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

using Sink = std::function<std::expected<void, ExtractError>(OoxmlParagraph&&)>;

// The state of one pass over a part's markup: the paragraph being read, the tables and the
// shape around it; each event goes to the step of its kind.
class ParagraphReader {
 public:
  explicit ParagraphReader(const Sink& sink) : sink_(sink) {}

  std::expected<void, ExtractError> on_start(const xml::Event& ev) {
    const bool start = ev.kind == EventKind::Start;
    const std::string_view name = xml::local_name(ev.name);
    const std::uint64_t depth = depth_ + 1;  // of this element
    if (start) depth_ = depth;
    note_strike(name, start, depth, ev);
    if (in_break_) {
      if (break_depth_ == 0 && name != "rPr") break_is_plain_ = false;
      if (start) ++break_depth_;
    }
    if (start && name == "sp") {
      in_title_shape_ = false;
    } else if (name == "ph") {
      const auto type = attribute_value(ev, "type");
      in_title_shape_ = type && (*type == "title" || *type == "ctrTitle");
    } else if (start && name == "tbl") {
      if (table_depth_ == 0) {
        row_index_ = 0;
        first_row_header_ = false;
      }
      ++table_depth_;
    } else if ((name == "tblPr" || name == "tblLook") && table_depth_ == 1) {
      first_row_header_ = first_row_header_ || table_look(ev);
    } else if (start && name == "tr" && table_depth_ == 1) {
      auto sent = sink_(marker(ROW_START_BYTE));
      if (sent && first_row_header_ && row_index_ == 0) sent = sink_(marker(HEADER_ROW_BYTE));
      ++row_index_;
      return sent;
    } else if (name == "tblHeader" && table_depth_ == 1) {
      const auto val = attribute_value(ev, "val");
      if (!val || on_off_true(*val)) return sink_(marker(HEADER_ROW_BYTE));
    } else if (start && name == "p") {
      if (in_paragraph_) enclosing_.push_back({std::move(text_), std::move(style_)});
      text_.clear();
      style_ = title_style();
      in_paragraph_ = true;
    } else if (!start && name == "p") {
      return sink_(OoxmlParagraph{std::string(), title_style()});
    } else if (name == "pStyle" && in_paragraph_) {
      style_ = attribute_value(ev, "val");
    } else if (!start && name == "tab" && in_paragraph_) {
      text_ += '\t';
    } else if (!start && name == "br" && in_paragraph_) {
      text_ += '\n';
    } else if (start && name == "br" && in_paragraph_ && !in_break_) {
      in_break_ = true;
      break_is_plain_ = true;
      break_depth_ = 0;
    } else if (start && name == "t") {
      in_text_ = true;
    }
    return {};
  }

  std::expected<void, ExtractError> on_end(const xml::Event& ev) {
    const std::string_view name = xml::local_name(ev.name);
    if (!runs_.empty()) {
      if (runs_.back().depth == depth_) runs_.pop_back();
      else if (runs_.back().properties_depth == depth_) runs_.back().properties_depth = 0;
    }
    if (depth_ > 0) --depth_;
    if (in_break_) {
      if (break_depth_ > 0) {
        --break_depth_;
      } else {
        // The br element itself ends.
        if (break_is_plain_ && in_paragraph_) text_ += '\n';
        in_break_ = false;
      }
    }
    if (name == "sp") {
      in_title_shape_ = false;
    } else if (name == "tbl") {
      if (table_depth_ > 0) --table_depth_;
    } else if (name == "tc" && table_depth_ == 1) {
      return sink_(marker(CELL_END_BYTE));
    } else if (name == "tr" && table_depth_ == 1) {
      return sink_(marker(ROW_END_BYTE));
    } else if (name == "p") {
      return end_paragraph();
    } else if (name == "t") {
      in_text_ = false;
    }
    return {};
  }

  void on_text(const xml::Event& ev) {
    if (in_break_ && !is_blank(ev.text)) break_is_plain_ = false;
    if (in_text_ && !struck()) append_content(text_, ev.text);
  }

  void on_entity(const xml::Event& ev) {
    if (!in_text_ || struck()) return;
    if (auto r = resolve_entity_reference(ev.text)) append_content(text_, *r);
  }

 private:
  // Struck-out runs are left out: the author has withdrawn their words. A run ("r", or a field
  // "fld" of a slide) is struck by its own properties: the "strike" or "dstrike" element of a
  // document run, or the "strike" attribute of a slide run. Only the run's own properties count,
  // not those of its paragraph mark nor the former ones a tracked change keeps.
  void note_strike(std::string_view name, bool start, std::uint64_t depth, const xml::Event& ev) {
    if (start && (name == "r" || name == "fld")) {
      runs_.push_back({depth, false});
      return;
    }
    if (runs_.empty()) return;
    Run& run = runs_.back();
    if (name == "rPr" && depth == run.depth + 1) {
      if (const auto strike = attribute_value(ev, "strike")) {
        run.struck = *strike == "sngStrike" || *strike == "dblStrike";
      }
      if (start) run.properties_depth = depth;
    } else if ((name == "strike" || name == "dstrike") && run.properties_depth != 0 &&
               depth == run.properties_depth + 1) {
      const auto val = attribute_value(ev, "val");
      run.struck = !val || on_off_true(*val);
    }
  }

  bool struck() const { return !runs_.empty() && runs_.back().struck; }

  std::optional<std::string> title_style() const {
    return in_title_shape_ ? std::optional<std::string>("Title") : std::nullopt;
  }

  // Sends the paragraph, and takes up the one it interrupted.
  std::expected<void, ExtractError> end_paragraph() {
    std::expected<void, ExtractError> sent;
    if (in_paragraph_) {
      sent = sink_(OoxmlParagraph{std::move(text_), std::move(style_)});
      text_ = std::string();
      style_.reset();
    }
    in_paragraph_ = false;
    if (!enclosing_.empty()) {
      text_ = std::move(enclosing_.back().text);
      style_ = std::move(enclosing_.back().style);
      enclosing_.pop_back();
      in_paragraph_ = true;
    }
    return sent;
  }

  const Sink& sink_;
  std::string text_;  // of the paragraph being read
  std::optional<std::string> style_;
  bool in_paragraph_ = false;
  bool in_text_ = false;
  std::uint64_t table_depth_ = 0;
  std::uint64_t row_index_ = 0;
  bool first_row_header_ = false;
  bool in_title_shape_ = false;
  // Paragraphs that a nested one (a text box's) interrupted; each takes over again when the
  // nested paragraph closes, so the words after a text box stay with their own paragraph.
  struct OpenParagraph {
    std::string text;
    std::optional<std::string> style;
  };
  std::vector<OpenParagraph> enclosing_;
  // A "br" element with content: a line break when it holds nothing but run properties.
  bool in_break_ = false;
  bool break_is_plain_ = false;
  std::uint64_t break_depth_ = 0;
  // Element depth, and the open runs (a text box's runs open inside the run that holds it).
  std::uint64_t depth_ = 0;
  struct Run {
    std::uint64_t depth = 0;
    bool struck = false;
    std::uint64_t properties_depth = 0;  // of its open "rPr", 0 when none is open
  };
  std::vector<Run> runs_;
};

}  // namespace

std::expected<void, ExtractError> for_each_ooxml_paragraph(std::string_view xml_text, const Sink& sink) {
  xml::Reader reader(xml_text);
  xml::Event ev;
  std::string error;
  ParagraphReader paragraphs(sink);
  for (;;) {
    if (!reader.next(ev, error)) return std::unexpected(ExtractError::parse(std::move(error)));
    std::expected<void, ExtractError> sent;
    switch (ev.kind) {
      case EventKind::Eof:
        return {};
      case EventKind::Start:
      case EventKind::Empty:
        sent = paragraphs.on_start(ev);
        break;
      case EventKind::End:
        sent = paragraphs.on_end(ev);
        break;
      case EventKind::Text:
        paragraphs.on_text(ev);
        break;
      case EventKind::EntityRef:
        paragraphs.on_entity(ev);
        break;
      default:
        break;
    }
    VEL_TRY(sent);
  }
}

std::expected<std::vector<OoxmlParagraph>, ExtractError> read_ooxml_paragraphs(std::string_view xml_text) {
  std::vector<OoxmlParagraph> out;
  auto r = for_each_ooxml_paragraph(xml_text, [&](OoxmlParagraph&& p) -> std::expected<void, ExtractError> {
    out.push_back(std::move(p));
    return {};
  });
  VEL_TRY(r);
  return out;
}

}  // namespace velmorrith::doc_extract
