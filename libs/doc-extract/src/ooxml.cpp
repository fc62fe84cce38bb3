#include "ooxml.hpp"

#include <algorithm>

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
  ParagraphReader(const Sink& sink, const WordStyles* styles) : sink_(sink), styles_(styles) {}

  std::expected<void, ExtractError> on_start(const xml::Event& ev) {
    const bool start = ev.kind == EventKind::Start;
    const std::string_view name = xml::local_name(ev.name);
    const std::uint64_t depth = depth_ + 1;  // of this element
    if (start) depth_ = depth;
    note_strike(name, start, depth, ev);
    if (in_paragraph_) note_numbering(name, start, depth, ev);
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
      if (in_paragraph_) enclosing_.push_back({std::move(text_), std::move(style_), numbering_});
      text_.clear();
      style_ = title_style();
      numbering_ = Numbering{};
      numbering_.paragraph_depth = depth;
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
    if (numbering_.list_depth == depth_) numbering_.list_depth = 0;
    if (numbering_.properties_depth == depth_) numbering_.properties_depth = 0;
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
  // document run, or the "strike" attribute of a slide run; or by the character style its
  // properties name ("rStyle"), where the run's own property does not say otherwise. Only the
  // run's properties count, not those of its paragraph mark nor the former ones a tracked change
  // keeps.
  void note_strike(std::string_view name, bool start, std::uint64_t depth, const xml::Event& ev) {
    if (start && (name == "r" || name == "fld")) {
      runs_.push_back(Run{});
      runs_.back().depth = depth;
      return;
    }
    if (runs_.empty()) return;
    Run& run = runs_.back();
    if (name == "rPr" && depth == run.depth + 1) {
      if (const auto strike = attribute_value(ev, "strike")) {
        run.strike = *strike == "sngStrike" || *strike == "dblStrike";
      }
      if (start) run.properties_depth = depth;
    } else if (run.properties_depth == 0 || depth != run.properties_depth + 1) {
      return;
    } else if (name == "strike" || name == "dstrike") {
      const auto val = attribute_value(ev, "val");
      (name == "strike" ? run.strike : run.strike_twice) = !val || on_off_true(*val);
    } else if (name == "rStyle" && styles_ != nullptr) {
      if (const auto id = attribute_value(ev, "val")) run.style = styles_->strike_of(*id);
    }
  }

  bool struck() const {
    if (runs_.empty()) return false;
    const Run& run = runs_.back();
    return run.strike.value_or(run.style.single) || run.strike_twice.value_or(run.style.twice);
  }

  // A document paragraph's numbering: the "numPr" of its own properties ("pPr"), whose "numId"
  // 0 takes away the numbering its style gives, and whose "ilvl" is the level; the former
  // properties a tracked change keeps do not count.
  void note_numbering(std::string_view name, bool start, std::uint64_t depth, const xml::Event& ev) {
    Numbering& n = numbering_;
    if (name == "pPr") {
      if (start && depth == n.paragraph_depth + 1) n.properties_depth = depth;
    } else if (name == "numPr") {
      if (start && n.properties_depth != 0 && depth == n.properties_depth + 1) n.list_depth = depth;
    } else if (n.list_depth != 0 && depth == n.list_depth + 1) {
      const auto val = attribute_value(ev, "val");
      if (name == "numId" && val) {
        n.numbered = *val != "0";
      } else if (name == "ilvl" && val) {
        if (const auto level = parse_u64(*val)) n.level = static_cast<unsigned>(std::min<std::uint64_t>(*level, kMaxListLevel));
      }
    }
  }

  // The list level of the paragraph that ends: its own numbering first, then its style's.
  // Paragraphs in tables are cells' text, not list items.
  std::optional<unsigned> list_level() const {
    if (table_depth_ > 0) return std::nullopt;
    const Numbering& n = numbering_;
    const std::optional<unsigned> by_style =
        styles_ != nullptr && style_ ? styles_->list_level(*style_) : std::nullopt;
    if (n.numbered) return *n.numbered ? std::optional<unsigned>(n.level.value_or(by_style.value_or(0))) : std::nullopt;
    if (by_style) return n.level.value_or(*by_style);
    return std::nullopt;
  }

  std::optional<std::string> title_style() const {
    return in_title_shape_ ? std::optional<std::string>("Title") : std::nullopt;
  }

  // Sends the paragraph, and takes up the one it interrupted.
  std::expected<void, ExtractError> end_paragraph() {
    std::expected<void, ExtractError> sent;
    if (in_paragraph_) {
      const std::optional<unsigned> level = list_level();
      sent = sink_(OoxmlParagraph{std::move(text_), std::move(style_), level});
      text_ = std::string();
      style_.reset();
    }
    in_paragraph_ = false;
    numbering_ = {};
    if (!enclosing_.empty()) {
      text_ = std::move(enclosing_.back().text);
      style_ = std::move(enclosing_.back().style);
      numbering_ = enclosing_.back().numbering;
      enclosing_.pop_back();
      in_paragraph_ = true;
    }
    return sent;
  }

  // The numbering of the paragraph being read, as far as its properties have said.
  struct Numbering {
    std::uint64_t paragraph_depth = 0;
    std::uint64_t properties_depth = 0;  // of its own open "pPr", 0 when none is open
    std::uint64_t list_depth = 0;        // of the open "numPr" in it, 0 when none is open
    std::optional<bool> numbered;        // "numId" given: whether it is other than 0
    std::optional<unsigned> level;       // "ilvl" given
  };

  const Sink& sink_;
  const WordStyles* styles_;  // none for slides
  std::string text_;  // of the paragraph being read
  std::optional<std::string> style_;
  Numbering numbering_;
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
    Numbering numbering;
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
    std::uint64_t properties_depth = 0;  // of its open "rPr", 0 when none is open
    std::optional<bool> strike;          // its own single strike, when its properties say
    std::optional<bool> strike_twice;    // its own double strike, when its properties say
    WordStyles::Strike style;            // what its character style strikes
  };
  std::vector<Run> runs_;
};

}  // namespace

std::expected<void, ExtractError> for_each_ooxml_paragraph(std::string_view xml_text, const Sink& sink,
                                                           const WordStyles* styles) {
  xml::Reader reader(xml_text);
  xml::Event ev;
  std::string error;
  ParagraphReader paragraphs(sink, styles);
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

namespace {

// One "style" element of a styles part, as far as the readers use it.
struct StyleEntry {
  std::string id;
  bool character = false;  // "type" character; else a paragraph style when "type" is paragraph
  bool paragraph = false;
  std::optional<std::string> based_on;
  std::optional<bool> strike, strike_twice;  // stated in its run properties
  std::optional<bool> numbered;              // its paragraph properties' numPr: numId other than 0
  std::optional<unsigned> level;             // and its ilvl
};

std::vector<StyleEntry> style_entries(std::string_view xml_text) {
  std::vector<StyleEntry> out;
  xml::Reader reader(xml_text);
  xml::Event ev;
  std::string error;
  // Depths of the open style element and of its open rPr, pPr and numPr (0: none open).
  std::uint64_t depth = 0, style_depth = 0, run_depth = 0, para_depth = 0, num_depth = 0;
  for (;;) {
    if (!reader.next(ev, error)) return {};  // not well-formed: no styles
    if (ev.kind == EventKind::Eof) return out;
    if (ev.kind == EventKind::End) {
      if (depth == num_depth) num_depth = 0;
      if (depth == run_depth) run_depth = 0;
      if (depth == para_depth) para_depth = 0;
      if (depth == style_depth) style_depth = 0;
      if (depth > 0) --depth;
      continue;
    }
    if (ev.kind != EventKind::Start && ev.kind != EventKind::Empty) continue;
    const bool start = ev.kind == EventKind::Start;
    const std::uint64_t here = depth + 1;
    if (start) depth = here;
    const std::string_view name = xml::local_name(ev.name);
    if (name == "style" && here == 2) {
      StyleEntry e;
      e.id = attribute_value(ev, "styleId").value_or("");
      const std::string type = attribute_value(ev, "type").value_or("paragraph");
      e.character = type == "character";
      e.paragraph = type == "paragraph";
      out.push_back(std::move(e));
      if (start) style_depth = here;
      continue;
    }
    if (style_depth == 0) continue;
    StyleEntry& e = out.back();
    const auto val = [&] { return attribute_value(ev, "val"); };
    if (here == style_depth + 1) {
      if (name == "basedOn") e.based_on = val();
      else if (name == "rPr" && start) run_depth = here;
      else if (name == "pPr" && start) para_depth = here;
    } else if (run_depth != 0 && here == run_depth + 1 && (name == "strike" || name == "dstrike")) {
      const auto v = val();
      (name == "strike" ? e.strike : e.strike_twice) = !v || on_off_true(*v);
    } else if (para_depth != 0 && here == para_depth + 1 && name == "numPr" && start) {
      num_depth = here;
    } else if (num_depth != 0 && here == num_depth + 1) {
      const auto v = val();
      if (name == "numId" && v) e.numbered = *v != "0";
      if (name == "ilvl" && v) {
        if (const auto level = parse_u64(*v)) e.level = static_cast<unsigned>(std::min<std::uint64_t>(*level, kMaxListLevel));
      }
    }
  }
}

// The entry of `id` among entries sorted by id (of equal ids, the first in the part).
const StyleEntry* find_style(const std::vector<StyleEntry>& sorted, std::string_view id) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                                   [](const StyleEntry& e, std::string_view key) { return e.id < key; });
  return it != sorted.end() && it->id == id ? &*it : nullptr;
}

// The first value that `get` finds along the basedOn chain of `e`, within the chain's bound.
template <typename T, typename Get>
std::optional<T> inherited(const std::vector<StyleEntry>& sorted, const StyleEntry& e, Get get) {
  const StyleEntry* at = &e;
  for (std::size_t step = 0; at != nullptr && step < WordStyles::kMaxStyleChain; ++step) {
    if (const std::optional<T> v = get(*at)) return v;
    if (!at->based_on) break;
    at = find_style(sorted, *at->based_on);
  }
  return std::nullopt;
}

}  // namespace

WordStyles read_word_styles(std::string_view xml_text) {
  std::vector<StyleEntry> entries = style_entries(xml_text);
  std::stable_sort(entries.begin(), entries.end(), [](const StyleEntry& a, const StyleEntry& b) { return a.id < b.id; });
  WordStyles out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const StyleEntry& e = entries[k];
    if (k > 0 && entries[k - 1].id == e.id) continue;
    if (e.character) {
      const WordStyles::Strike strike{
          inherited<bool>(entries, e, [](const StyleEntry& s) { return s.strike; }).value_or(false),
          inherited<bool>(entries, e, [](const StyleEntry& s) { return s.strike_twice; }).value_or(false)};
      if (strike.single || strike.twice) out.struck_character_styles.emplace_back(e.id, strike);
    } else if (e.paragraph) {
      if (!inherited<bool>(entries, e, [](const StyleEntry& s) { return s.numbered; }).value_or(false)) continue;
      const unsigned level = inherited<unsigned>(entries, e, [](const StyleEntry& s) { return s.level; }).value_or(0);
      out.list_paragraph_styles.emplace_back(e.id, level);
    }
  }
  return out;
}

WordStyles::Strike WordStyles::strike_of(std::string_view character_style) const {
  const auto it = std::lower_bound(struck_character_styles.begin(), struck_character_styles.end(), character_style,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  return it != struck_character_styles.end() && it->first == character_style ? it->second : Strike{};
}

std::optional<unsigned> WordStyles::list_level(std::string_view paragraph_style) const {
  const auto it = std::lower_bound(list_paragraph_styles.begin(), list_paragraph_styles.end(), paragraph_style,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == list_paragraph_styles.end() || it->first != paragraph_style) return std::nullopt;
  return it->second;
}

std::expected<std::vector<OoxmlParagraph>, ExtractError> read_ooxml_paragraphs(std::string_view xml_text,
                                                                              const WordStyles* styles) {
  std::vector<OoxmlParagraph> out;
  auto r = for_each_ooxml_paragraph(
      xml_text,
      [&](OoxmlParagraph&& p) -> std::expected<void, ExtractError> {
        out.push_back(std::move(p));
        return {};
      },
      styles);
  VEL_TRY(r);
  return out;
}

}  // namespace velmorrith::doc_extract
