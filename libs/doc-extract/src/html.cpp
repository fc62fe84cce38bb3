// HTML text: a forward scanner over the page, not an HTML parser. It builds no tree, reacts to a
// fixed set of tag names, writes one line per block and "#" lines for headings, outlines
// outermost tables with marker characters, fences a "pre" listing that holds a line shaped like a
// heading (so a shell comment is not taken for one), and never fails on malformed markup.
//
// It leaves out the page's furniture (html_furniture.hpp): navigation, the page's banner and
// footer, sidebars and generated contents blocks are skipped whole, and a run of two or more
// lines that hold nothing but links to the page's own anchors (the index of a converted manual
// page) is cut, with a "Contents" title just above it. A page that would come out with nothing
// but its title without its furniture, when the furniture held prose, or whose furniture holds
// nearly all of its words, is read again with it, so that a page with text never reads as having
// none. Furniture that never closes (a page without its end tags, or a block still open when the
// body ends) ends where it plainly ends: at the next heading or block of prose.
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "html_furniture.hpp"
#include "readers.hpp"
#include "tabular.hpp"
#include "text_util.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::html {

using doc_extract::DocumentSection;
using doc_extract::ExtractedDocument;
using doc_extract::ExtractError;

namespace {

constexpr std::array<std::string_view, 37> HTML_BLOCK_TAGS = {
    "p",      "div",     "li",    "tr",     "table",      "ul",      "ol",     "h1",   "h2",   "h3",
    "h4",     "h5",      "h6",    "br",     "hr",         "blockquote", "section", "article", "header",
    "footer", "pre",     "title", "dl",     "dt",         "dd",      "thead",  "tbody", "tfoot", "caption",
    "nav",    "aside",   "main",  "figure", "figcaption", "address", "details", "summary",
};

struct Entity {
  std::string_view name;
  char32_t code;
};
constexpr std::array<Entity, 28> HTML_ENTITIES = {{
    {"amp", 0x26},     {"lt", 0x3C},      {"gt", 0x3E},     {"quot", 0x22},    {"apos", 0x27},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},    {"trade", 0x2122}, {"deg", 0xB0},
    {"times", 0xD7},   {"divide", 0xF7},  {"middot", 0xB7}, {"bull", 0x2022},  {"sect", 0xA7},
    {"para", 0xB6},    {"dagger", 0x2020}, {"euro", 0x20AC}, {"pound", 0xA3},   {"yen", 0xA5},
    {"cent", 0xA2},    {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
}};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_block_tag(std::string_view name) {
  for (auto t : HTML_BLOCK_TAGS) {
    if (t == name) return true;
  }
  return false;
}

// "h1" to "h6" -> the level.
int heading_level(std::string_view name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
  return 0;
}

// A numeric reference's digits: at most one leading '+', then one or more digits of the base,
// the value fitting in 32 bits and being a Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = base == 16 ? support::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::atomic<std::uint64_t> g_cut_steps{0};

// Fewest lines of in-page links read as a contents list.
constexpr std::uint64_t MIN_LINK_RUN_LINES = 2;

// The longest line that can title a contents list ("Table of Contents:" behind a heading
// marker); a longer line above a run is not looked at.
constexpr std::size_t MAX_CONTENTS_TITLE_BYTES = 64;

// Words in one run of text that make it prose rather than a menu's labels, for ending furniture
// that never closes.
constexpr std::size_t PROSE_RUN_WORDS = 12;

// Furniture that holds at least this many words, and NEARLY_ALL_RATIO words or more for each
// word of the rest of the page, is the page itself: the page is read with it. Below that the
// page and its furniture are small, and leaving the furniture out is what a reader wants.
constexpr std::uint64_t MIN_DROPPED_WORDS = 100;
constexpr std::uint64_t NEARLY_ALL_RATIO = 10;

// Elements that begin the page's own content, for ending furniture that never closes.
bool opens_prose_block(std::string_view name) {
  for (std::string_view n : {"p", "main", "article", "section", "pre", "blockquote"}) {
    if (n == name) return true;
  }
  return false;
}

// Whether a piece of text outside a link holds a word, not just numbering or punctuation.
bool holds_word(std::string_view piece) {
  std::size_t k = 0;
  while (k < piece.size()) {
    if (unicode::is_alphabetic(unicode::decode_next(piece, k))) return true;
  }
  return false;
}

// One tag as the scanner met it: its name in lower case, whether it closes or closes itself, and
// what follows its name (its attributes).
struct Tag {
  std::string name;
  bool closing = false;
  bool self_closing = false;
  std::string_view after_name;
};

class HtmlTextBuilder {
 public:
  // `bounded_from`: where furniture that never closed began, on a second reading of such a page;
  // from there on furniture also ends at the next heading or block of prose.
  HtmlTextBuilder(std::string_view in, bool keep_furniture, std::size_t bounded_from = std::string_view::npos)
      : in_(in), keep_furniture_(keep_furniture), bounded_from_(bounded_from) {}

  std::expected<ExtractedDocument, ExtractError> run() {
    read_to_end();
    if (skipping() && !unclosed_from_) unclosed_from_ = skip_from_;
    if (unclosed_from_ && bounded_from_ == std::string_view::npos) {
      // Furniture that never closed (it ran to the end of the file, or to the end of the body):
      // read again, ending it, and any later furniture, at the next heading or block of prose.
      // This happens at most once.
      return HtmlTextBuilder(in_, false, *unclosed_from_).run();
    }
    if (pre_depth_ > 0) {
      end_line();
      close_listing();
    }
    if (line_links_ && !line_other_) {
      if (run_lines_ == 0) run_start_ = line_start_;
      ++run_lines_;
      line_start_ = text_.size();
    }
    if (run_lines_ >= MIN_LINK_RUN_LINES && !keep_furniture_) cut_link_run();
    if (furniture_left_out_ &&
        (doc_extract::is_blank(text_) || (!body_text_ && skipped_prose_) || drops_nearly_all_words())) {
      return HtmlTextBuilder(in_, true).run();
    }
    if (table_seen_) {
      std::vector<std::uint64_t> offsets;
      offsets.reserve(sections_.size());
      for (const auto& s : sections_) offsets.push_back(s.start);
      VEL_ASSIGN_OR_RETURN(text_, tabular::render_marked_text(text_, offsets));
      for (std::size_t k = 0; k < sections_.size(); ++k) sections_[k].start = offsets[k];
    }
    if (doc_extract::is_blank(text_)) return std::unexpected(ExtractError::no_text_layer());
    return ExtractedDocument{std::move(text_), std::move(sections_), std::nullopt};
  }

 private:
  void read_to_end() {
    const std::size_t n = in_.size();
    while (position_ < n) {
      if (position_ >= bounded_from_) bounded_skips_ = true;
      const char c = in_[position_];
      if (c == '&') reference();
      else if (c == '<') markup();
      else text_run();
    }
  }

  void push_text(std::string_view piece) {
    if (skipping()) {
      // Struck-out text is no prose the furniture holds.
      if (struck_depth_ == 0 && !skipped_link_ && holds_word(piece)) {
        skipped_prose_ = true;
        ++skipped_words_;
      }
      return;
    }
    if (struck_depth_ > 0) return;
    std::string stripped;
    if (doc_extract::has_marker(piece)) {
      stripped = tabular::strip_markers(piece);
      piece = stripped;
    }
    if (piece.empty()) return;
    after_contents_heading_ = false;
    if (in_page_link_ && pre_depth_ == 0) {
      line_links_ = true;
    } else if (pre_depth_ > 0 || holds_word(piece)) {
      disqualify_line();
      if (!in_title_) {
        body_text_ = true;
        ++body_words_;
      }
    }
    if (pending_space_ && !text_.empty() && text_.back() != '\n') text_ += ' ';
    pending_space_ = false;
    text_ += piece;
  }

  void end_line() {
    pending_space_ = false;
    if (text_.empty() || text_.back() == '\n') return;
    if (line_links_ && !line_other_) {
      if (run_lines_ == 0) run_start_ = line_start_;
      ++run_lines_;
    }
    text_ += '\n';
    start_line();
  }

  void start_line() {
    line_start_ = text_.size();
    line_links_ = false;
    line_other_ = false;
  }

  // Writes a table marker: a line that holds one is never part of a contents list.
  void write_marker(char marker) {
    disqualify_line();
    text_ += marker;
  }

  // The current line holds more than in-page links: a run of link lines before it ends here,
  // and is cut when it is long enough to be a contents list.
  void disqualify_line() {
    if (line_other_) return;
    line_other_ = true;
    if (run_lines_ >= MIN_LINK_RUN_LINES && !keep_furniture_) cut_link_run();
    run_lines_ = 0;
  }

  // The start of the line that ends just before `line_end` (a line feed there), when that line
  // is short enough to be a contents title; npos otherwise. Looks back at most
  // MAX_CONTENTS_TITLE_BYTES, so many cuts under one long line stay linear.
  std::size_t short_line_above(std::size_t line_end) const {
    for (std::size_t k = line_end, looked = 0; looked <= MAX_CONTENTS_TITLE_BYTES; --k, ++looked) {
      g_cut_steps.fetch_add(1, std::memory_order_relaxed);
      if (k == 0 || text_[k - 1] == '\n') return k;
    }
    return std::string::npos;
  }

  // The first section that starts at or after `offset`. Sections are in the order of their
  // starts, and the ones a cut or a listing moves lie at the end, so the search walks back only
  // over those.
  std::size_t first_section_from(std::size_t offset) const {
    std::size_t k = sections_.size();
    while (k > 0 && sections_[k - 1].start >= offset) --k;
    g_cut_steps.fetch_add(sections_.size() - k + 1, std::memory_order_relaxed);
    return k;
  }

  // Cuts the run of link lines from `run_start_` to the current line's start, with a contents
  // title on the line just above it. Only the current line's bytes move, and that line can
  // never join a later run, so cutting stays linear over the page.
  void cut_link_run() {
    std::size_t from = run_start_;
    // The line above may be the title; not while a heading is open, as it may be that heading.
    if (from > 0 && text_[from - 1] == '\n' && !heading_open_) {
      const std::size_t title_start = short_line_above(from - 1);
      if (title_start != std::string::npos &&
          is_contents_title(std::string_view(text_).substr(title_start, from - 1 - title_start))) {
        from = title_start;
      }
    }
    const std::size_t end = line_start_;
    const std::size_t removed = end - from;
    text_.erase(from, removed);
    const std::size_t moved = first_section_from(from);
    sections_.erase(std::remove_if(sections_.begin() + static_cast<std::ptrdiff_t>(moved), sections_.end(),
                                   [&](const DocumentSection& s) { return s.start < end; }),
                    sections_.end());
    for (std::size_t k = moved; k < sections_.size(); ++k) {
      if (sections_[k].start >= end) sections_[k].start -= removed;
    }
    const auto shift = [&](std::size_t& offset) {
      if (offset >= end) offset -= removed;
      else if (offset > from) offset = from;
    };
    shift(heading_line_start_);
    shift(heading_text_start_);
    shift(pre_start_);
    line_start_ = from;
    run_lines_ = 0;
    furniture_left_out_ = true;
  }

  void text_run() {
    const std::size_t n = in_.size();
    std::size_t end = position_;
    while (end < n && in_[end] != '&' && in_[end] != '<') ++end;
    if (skipping() && bounded_skips_ && !skipped_link_ && prose_run(in_.substr(position_, end - position_))) end_skip();
    std::size_t word = position_;
    for (std::size_t k = position_; k < end; ++k) {
      if (!is_separator(in_[k])) continue;
      if (k > word) push_text(in_.substr(word, k - word));
      pending_space_ = true;
      word = k + 1;
    }
    if (end > word) push_text(in_.substr(word, end - word));
    position_ = end;
  }

  void reference() {
    const std::size_t p = position_;
    const std::size_t n = in_.size();
    std::size_t q = p + 13;
    for (std::size_t k = p + 1; k <= p + 12 && k < n; ++k) {
      if (in_[k] == '&' || in_[k] == ';' || in_[k] == '<') {
        q = k;
        break;
      }
    }
    if (q >= n || in_[q] != ';') {
      push_text("&");
      position_ = p + 1;
      return;
    }
    const std::string_view name = in_.substr(p + 1, q - p - 1);
    position_ = q + 1;
    std::optional<char32_t> decoded;
    if (name.starts_with("#x") || name.starts_with("#X")) {
      decoded = numeric_reference(name.substr(2), 16);
    } else if (name.starts_with('#')) {
      decoded = numeric_reference(name.substr(1), 10);
    } else {
      for (const auto& e : HTML_ENTITIES) {
        if (e.name == name) decoded = e.code;
      }
    }
    if (!decoded) return;
    std::string s;
    doc_extract::append_utf8(s, *decoded);
    push_text(s);
  }

  // The first '>' at or after `from` outside quotes, or npos.
  std::size_t tag_end(std::size_t from) const {
    char quote = 0;
    for (std::size_t k = from; k < in_.size(); ++k) {
      const char ch = in_[k];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        return k;
      }
    }
    return std::string_view::npos;
  }

  void markup() {
    const std::size_t p = position_;
    const std::size_t n = in_.size();
    if (in_.substr(p + 1, 3) == "!--") {
      const std::size_t end = in_.find("-->", p + 4);
      position_ = end == std::string_view::npos ? n : end + 3;
      return;
    }
    const std::size_t gt = tag_end(p + 1);
    const std::size_t content_end = gt == std::string_view::npos ? n : gt;
    position_ = gt == std::string_view::npos ? n : gt + 1;

    std::string_view content = unicode::trim_start(in_.substr(p + 1, content_end - p - 1));
    if (content.empty()) return;
    bool closing = false;
    if (content.front() == '/') {
      closing = true;
      content.remove_prefix(1);
    }
    std::size_t len = 0;
    while (len < content.size()) {
      if (content[len] == '/' || content[len] == '>') break;
      std::size_t next = len;
      if (doc_extract::is_white_space(unicode::decode_next(content, next))) break;
      len = next;
    }
    if (len == 0) return;
    const std::string_view after_name = content.substr(len);
    const bool self_closing = unicode::trim(after_name).ends_with('/');
    act({doc_extract::ascii_lower(content.substr(0, len)), closing, self_closing, after_name});
  }

  void skip_raw_text(std::string_view name) {
    const std::size_t n = in_.size();
    std::size_t from = position_;
    for (;;) {
      const std::size_t m = in_.find("</", from);
      if (m == std::string_view::npos || m + 2 + name.size() > n) {
        position_ = n;
        return;
      }
      if (doc_extract::ascii_lower(in_.substr(m + 2, name.size())) == name) {
        const std::size_t gt = tag_end(m + 1);
        position_ = gt == std::string_view::npos ? n : gt + 1;
        return;
      }
      from = m + 1;
    }
  }

  void close_row() {
    if (cell_open_) {
      write_marker(doc_extract::CELL_END_BYTE);
      cell_open_ = false;
    }
    if (header_row_) write_marker(doc_extract::HEADER_ROW_BYTE);
    write_marker(doc_extract::ROW_END_BYTE);
    row_open_ = false;
  }

  bool skipping() const { return skip_depth_ > 0; }

  // Inside left-out furniture only the elements of its own name are counted, to find its end;
  // the end of the body ends it too, so an unclosed sidebar cannot hide what follows the page.
  void skip_tag(const std::string& name, bool closing, bool self_closing) {
    if (name == skip_name_) {
      if (!closing) {
        if (!self_closing) ++skip_depth_;
        return;
      }
      if (--skip_depth_ > 0) return;
    } else if (!(closing && (name == "body" || name == "html"))) {
      return;
    } else if (!unclosed_from_) {
      unclosed_from_ = skip_from_;  // the body ended before the furniture did
    }
    end_skip();
  }

  // Whether the furniture left out holds nearly all of the page's words: then what was taken for
  // furniture is the page, as on a page that is nothing but furniture.
  bool drops_nearly_all_words() const {
    return skipped_words_ >= MIN_DROPPED_WORDS && skipped_words_ / NEARLY_ALL_RATIO >= body_words_;
  }

  void end_skip() {
    skip_depth_ = 0;
    skip_name_.clear();
    skipping_contents_ = false;
    skipped_link_ = false;
    pending_space_ = false;
  }

  // Whether a run of text holds PROSE_RUN_WORDS words: a block of prose, not a menu's labels.
  static bool prose_run(std::string_view run) {
    std::size_t words = 0, word = 0;
    for (std::size_t k = 0; k <= run.size(); ++k) {
      if (k < run.size() && !is_separator(run[k])) continue;
      if (k > word && holds_word(run.substr(word, k - word)) && ++words >= PROSE_RUN_WORDS) return true;
      word = k + 1;
    }
    return false;
  }

  // Whether this tag, inside furniture that never closed, is where the page's own content
  // begins: a heading that is not a contents title, or a block of prose.
  static bool ends_unclosed_furniture(const std::string& name, bool closing, std::string_view after_name) {
    if (closing) return false;
    if (opens_prose_block(name)) return true;
    return heading_level(name) > 0 &&
           classify(name, read_attributes(after_name), {}) != Furniture::ContentsHeading;
  }

  // Whether this tag, inside a left-out contents list, shows that the block holds the page's
  // own text: a section, or a heading that is not the list's title.
  static bool opens_content(const std::string& name, bool closing, std::string_view after_name) {
    if (closing) return false;
    if (name == "section" || name == "article") return true;
    return heading_level(name) > 0 &&
           classify(name, read_attributes(after_name), {}) != Furniture::ContentsHeading;
  }

  // A header or footer inside an article or section is that part's own, unless the page has a
  // main landmark and the part lies outside it (a layout wrapper around the whole page).
  bool in_content_section() const { return sectioning_depth_ > 0 && (!main_seen_ || main_depth_ > 0); }

  // Follows the page's main landmark: the "main" element or the first element whose role is
  // main, by counting the open elements of its name.
  void track_main(const std::string& name, bool closing, bool self_closing, const TagAttributes& attributes) {
    if (main_depth_ == 0) {
      if (closing || self_closing) return;
      if (name != "main" && doc_extract::ascii_lower(unicode::trim(attributes.role)) != "main") return;
      main_name_ = name;
      main_depth_ = 1;
      main_seen_ = true;
    } else if (name == main_name_) {
      if (!closing) {
        if (!self_closing) ++main_depth_;
      } else {
        --main_depth_;
      }
    }
  }

  // Whether the opening tag starts furniture to leave out; if so, skipping has begun.
  bool starts_furniture(const std::string& name, const TagAttributes& attributes) {
    if (keep_furniture_ || !may_be_furniture(name)) return false;
    const Furniture kind = classify(name, attributes, {in_content_section(), after_contents_heading_});
    if (kind == Furniture::None) return false;
    end_line();
    skip_name_ = name;
    skip_depth_ = 1;
    skipping_contents_ = kind == Furniture::Contents;
    skip_from_ = position_;
    furniture_left_out_ = true;
    if (kind == Furniture::ContentsHeading) after_contents_heading_ = true;
    return true;
  }

  void act(const Tag& tag) {
    const std::string& name = tag.name;
    const bool closing = tag.closing;
    const bool self_closing = tag.self_closing;
    // A script's or a style's text is not the page's.
    if (!closing && (name == "script" || name == "style")) {
      skip_raw_text(name);
      return;
    }
    // Inside left-out furniture the tag only counts towards its end, unless it ends it.
    if (spent_in_furniture(tag)) return;
    // The attributes, read only for the tags they decide; furniture that starts here.
    const bool attributes_matter = name == "a" || name == "main" || may_be_furniture(name);
    const TagAttributes attributes = attributes_matter ? read_attributes(tag.after_name) : TagAttributes{};
    if (!closing && !self_closing && starts_furniture(name, attributes)) return;
    // Links and struck-out text.
    if (name == "a") {
      in_page_link_ = !closing && attributes.href.starts_with('#');
      return;
    }
    if (name == "del" || name == "s" || name == "strike") {
      if (!closing && !self_closing) ++struck_depth_;
      else if (closing && struck_depth_ > 0) --struck_depth_;
      return;
    }
    // The main landmark and the open sections, for telling a part's own header from the page's.
    if (attributes_matter) track_main(name, closing, self_closing, attributes);
    if (name == "article" || name == "section") {
      if (!closing) ++sectioning_depth_;
      else if (sectioning_depth_ > 0) --sectioning_depth_;
    }
    // Tables, headings, an outermost table's rows and cells, and listings.
    if (name == "table") {
      table_tag(closing);
      return;
    }
    if (const int level = heading_level(name); level > 0) {
      heading_tag(level, closing);
      return;
    }
    if (table_depth_ == 1 && table_part_tag(name, closing)) return;
    if (name == "pre" && table_depth_ == 0) {
      pre_tag(closing);
      return;
    }
    // Any other block ends the line; a cell outside an outermost table reads as a space.
    if (name == "title") in_title_ = !closing && !self_closing;
    if (is_block_tag(name)) {
      end_line();
    } else if (name == "td" || name == "th") {
      pending_space_ = true;
    }
  }

  // Whether the tag is spent inside furniture being left out. A contents list that shows it
  // holds the page's own text stops being skipped, and the tag is then read as any other.
  bool spent_in_furniture(const Tag& tag) {
    if (skipping() && bounded_skips_ && ends_unclosed_furniture(tag.name, tag.closing, tag.after_name)) end_skip();
    if (!skipping()) return false;
    if (tag.name == "a") skipped_link_ = !tag.closing && !tag.self_closing;
    if (!skipping_contents_ || !opens_content(tag.name, tag.closing, tag.after_name)) {
      skip_tag(tag.name, tag.closing, tag.self_closing);
      return true;
    }
    // The block turned out to hold content: its elements still open will close in view.
    if (main_depth_ > 0 && skip_name_ == main_name_) main_depth_ += skip_depth_;
    if (skip_name_ == "section") sectioning_depth_ += skip_depth_;
    end_skip();
    return false;
  }

  // Only the outermost table is outlined; a table inside it, or a stray end tag, ends a line.
  void table_tag(bool closing) {
    if (!closing) {
      if (table_depth_ == 0) {
        table_depth_ = 1;
        end_line();
        table_seen_ = true;
      } else {
        ++table_depth_;
        end_line();
      }
    } else if (table_depth_ == 1) {
      if (row_open_) close_row();
      end_line();
      table_depth_ = 0;
    } else if (table_depth_ > 1) {
      --table_depth_;
      end_line();
    } else if (!table_seen_) {
      end_line();
    }
  }

  // A heading is a "#" line and a section; one that holds no text leaves nothing behind.
  void heading_tag(int level, bool closing) {
    if (!closing) {
      end_line();
      disqualify_line();
      heading_line_start_ = text_.size();
      push_text(std::string(static_cast<std::size_t>(level), '#') + " ");
      heading_text_start_ = text_.size();
      heading_open_ = true;
      return;
    }
    if (heading_open_) {
      heading_open_ = false;
      const std::string_view heading =
          doc_extract::trim_ws(std::string_view(text_).substr(std::min(heading_text_start_, text_.size())));
      if (!heading.empty()) {
        sections_.push_back({"heading: " + std::string(heading), heading_line_start_});
      } else {
        text_.resize(heading_line_start_);
        start_line();
      }
    }
    end_line();
  }

  // An outermost table's rows and cells, outlined with marker characters; whether the tag was one.
  bool table_part_tag(const std::string& name, bool closing) {
    if (name == "tr") {
      if (!closing) {
        if (row_open_) close_row();
        write_marker(doc_extract::ROW_START_BYTE);
        row_open_ = true;
        header_row_ = true;
      } else if (row_open_) {
        close_row();
      }
      return true;
    }
    if ((name == "td" || name == "th") && row_open_) {
      if (!closing) {
        if (cell_open_) write_marker(doc_extract::CELL_END_BYTE);
        cell_open_ = true;
        if (name == "td") header_row_ = false;
        pending_space_ = false;
      } else if (cell_open_) {
        write_marker(doc_extract::CELL_END_BYTE);
        cell_open_ = false;
      }
      return true;
    }
    return false;
  }

  // A listing outside tables: its own lines, fenced when it closes if they would read as headings.
  void pre_tag(bool closing) {
    end_line();
    disqualify_line();
    if (!closing) {
      if (pre_depth_++ == 0) pre_start_ = text_.size();
    } else if (pre_depth_ > 0 && --pre_depth_ == 0) {
      close_listing();
    }
  }

  // A listing whose lines would read as headings is fenced; headings found inside it move with
  // its text.
  void close_listing() {
    const std::size_t inserted = doc_extract::fence_listing(text_, pre_start_);
    if (inserted == 0) return;
    start_line();  // the fences end the text with a line feed
    for (std::size_t k = first_section_from(pre_start_); k < sections_.size(); ++k) sections_[k].start += inserted;
    if (heading_open_ && heading_line_start_ >= pre_start_) {
      heading_line_start_ += inserted;
      heading_text_start_ += inserted;
    }
  }

  std::string_view in_;
  std::size_t position_ = 0;
  std::uint64_t pre_depth_ = 0;     // open "pre" elements outside tables
  std::size_t pre_start_ = 0;       // where the outermost one's text begins
  std::string text_;
  std::vector<DocumentSection> sections_;
  bool heading_open_ = false;
  std::size_t heading_line_start_ = 0;
  std::size_t heading_text_start_ = 0;
  std::uint64_t table_depth_ = 0;
  bool pending_space_ = false;
  bool row_open_ = false;
  bool cell_open_ = false;
  bool header_row_ = true;
  bool table_seen_ = false;
  // Open "del", "s" and "strike" elements: text struck out by its author is left out.
  std::uint64_t struck_depth_ = 0;

  // Furniture. Skipping: `skip_depth_` open elements named `skip_name_` (0: not skipping).
  bool keep_furniture_ = false;  // the second reading of a page that was all furniture
  bool furniture_left_out_ = false;
  std::string skip_name_;
  std::uint64_t skip_depth_ = 0;
  bool skipping_contents_ = false;  // what is skipped is a contents list (Furniture::Contents)
  std::uint64_t sectioning_depth_ = 0;  // open "article" and "section" elements
  std::string main_name_;               // the main landmark: its element name,
  std::uint64_t main_depth_ = 0;        // how many elements of that name are open in it
  bool main_seen_ = false;
  bool after_contents_heading_ = false;
  // Where the furniture being skipped began (just after its tag).
  std::size_t skip_from_ = 0;
  bool bounded_skips_ = false;  // furniture ends at the next heading or block of prose too
  std::size_t bounded_from_ = std::string_view::npos;  // where bounded_skips_ begins
  // Where the first furniture that never closed began (just after its tag).
  std::optional<std::size_t> unclosed_from_;
  // Words written outside furniture, links and the title; words of furniture outside links.
  std::uint64_t body_words_ = 0;
  std::uint64_t skipped_words_ = 0;
  bool skipped_link_ = false;   // inside an "a" within skipped furniture
  bool skipped_prose_ = false;  // skipped furniture held words outside links
  bool body_text_ = false;      // words outside furniture, links and the title were written
  bool in_title_ = false;       // inside the "title" element
  bool in_page_link_ = false;  // inside an "a" whose target is an anchor of this page
  // The current line: where it starts, whether it holds in-page link text, whether it holds
  // anything else. A run is `run_lines_` finished lines of link text only, from `run_start_`.
  std::size_t line_start_ = 0;
  bool line_links_ = false;
  bool line_other_ = false;
  std::size_t run_start_ = 0;
  std::uint64_t run_lines_ = 0;
};

}  // namespace

namespace testing {
std::uint64_t cut_steps() { return g_cut_steps.load(); }
}  // namespace testing

doc_extract::ReadResult extract_html(std::string_view bytes) {
  if (doc_extract::find_utf8_fault(bytes)) return std::unexpected(ExtractError::parse("not valid UTF-8 text"));
  return HtmlTextBuilder(bytes, false).run();
}

}  // namespace velmorrith::html
