/*
 * Cuts an XML string into events by moving a single byte position forward; names and texts are
 * views into the input, not copies. next() looks at the byte under the position and handles text
 * and entity references itself, while read_markup() takes whatever begins with '<'. Start tags
 * push their name's place onto a stack that end tags are checked against and pop. Malformed input
 * goes through fail(), whose stored message stops the reader for good. unescape() and
 * resolve_char_ref() stand apart and keep no state; they decode references that the events leave
 * raw.
 */
#include "xml_reader.hpp"

#include <limits>

#include "text_util.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::doc_extract::xml {

namespace {

// A name quoted in an error message, cut to a readable length on a character boundary.
std::string shown(std::string_view name) {
  constexpr std::size_t kMax = 64;
  if (name.size() <= kMax) return std::string(name);
  return std::string(unicode::truncate_bytes(name, kMax)) + "...";
}

// White space is allowed before the '>' of an end tag, so "</row >" must compare equal to "row".
std::string_view trim_xml_space_end(std::string_view s) {
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// The characters XML 1.0 permits: of the control characters below 0x20 only tab, line feed and
// carriage return, and neither surrogates nor 0xFFFE and 0xFFFF.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
  // Only the first colon splits: "x:row" gives "row", and "a:b:c" gives "b:c".
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Returns false so that callers can fail in one statement. A non-empty `failed_` is what marks the
// reader as stopped, so the message must never be empty.
bool Reader::fail(std::string& error, std::string message) {
  failed_ = std::move(message);
  error = failed_;
  return false;
}

bool Reader::next(Event& event, std::string& error) {
  if (!failed_.empty()) {
    error = failed_;
    return false;
  }
  // Clears the fields of the previous event, since each kind sets only some of them.
  event = Event{};
  if (at_eof_ || pos_ >= in_.size()) {
    at_eof_ = true;
    event.kind = EventKind::Eof;
    return true;
  }
  const std::size_t n = in_.size();
  const char c = in_[pos_];
  if (c == '<') return read_markup(event, error);
  if (c == '&') {
    // The scan also stops at '<' and '&', so a bare ampersand, as in "AT&T<", fails here and does
    // not run on to some later ';'. The name itself is not checked; that is left to whoever
    // resolves it.
    std::size_t k = pos_ + 1;
    while (k < n && in_[k] != ';' && in_[k] != '<' && in_[k] != '&') ++k;
    if (k >= n || in_[k] != ';') return fail(error, "unterminated entity reference at byte " + std::to_string(pos_));
    if (k == pos_ + 1) return fail(error, "empty entity reference at byte " + std::to_string(pos_));
    event.kind = EventKind::EntityRef;
    event.text = in_.substr(pos_ + 1, k - pos_ - 1);
    pos_ = k + 1;
    return true;
  }
  // The first byte is neither '<' nor '&', so a text event is never empty and the position always
  // advances.
  std::size_t k = pos_;
  while (k < n && in_[k] != '<' && in_[k] != '&') ++k;
  event.kind = EventKind::Text;
  event.text = in_.substr(pos_, k - pos_);
  pos_ = k;
  return true;
}

// The order of the tests matters: comments, CDATA and document types must be recognised before the
// general "<!" test rejects what is left. The position moves only once a construct has been read
// whole.
bool Reader::read_markup(Event& event, std::string& error) {
  const std::size_t n = in_.size();
  const std::string_view rest = in_.substr(pos_);
  const std::string at = " at byte " + std::to_string(pos_);
  if (rest.starts_with("<?")) {
    const std::size_t end = in_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail(error, "unclosed processing instruction" + at);
    const std::string_view content = in_.substr(pos_ + 2, end - pos_ - 2);
    std::size_t t = 0;
    while (t < content.size() && !is_xml_space(content[t])) ++t;
    // The whole target must be "xml": "xml-stylesheet" is an ordinary processing instruction.
    event.kind = content.substr(0, t) == "xml" ? EventKind::Decl : EventKind::PI;
    event.text = content;
    pos_ = end + 2;
    return true;
  }
  if (rest.starts_with("<!--")) {
    // The search begins after the opening dashes, so that "<!-->" does not close itself.
    const std::size_t end = in_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail(error, "unclosed comment" + at);
    event.kind = EventKind::Comment;
    event.text = in_.substr(pos_ + 4, end - pos_ - 4);
    pos_ = end + 3;
    return true;
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = in_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail(error, "unclosed CDATA section" + at);
    event.kind = EventKind::CData;
    event.text = in_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    return true;
  }
  if (rest.size() >= 9 && ascii_lower(rest.substr(0, 9)) == "<!doctype") {
    // Skipped whole, internal subset included; nothing in it is ever acted on.
    std::size_t k = pos_ + 9;
    // A '>' counts only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b "c">]> the first
    // '>' is met at depth 1 and passed over; the last one ends the declaration.
    int depth = 0;
    char quote = 0;
    for (; k < n; ++k) {
      const char ch = in_[k];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        break;
      }
    }
    if (k >= n) return fail(error, "unclosed document type declaration" + at);
    event.kind = EventKind::DocType;
    event.text = in_.substr(pos_ + 9, k - pos_ - 9);
    pos_ = k + 1;
    return true;
  }
  if (rest.starts_with("<!")) return fail(error, "unknown markup declaration" + at);
  if (rest.starts_with("</")) {
    const std::size_t gt = in_.find('>', pos_ + 2);
    if (gt == std::string_view::npos) return fail(error, "unclosed end tag" + at);
    const std::string_view name = trim_xml_space_end(in_.substr(pos_ + 2, gt - pos_ - 2));
    if (open_.empty()) return fail(error, "unexpected end tag </" + shown(name) + ">" + at);
    const auto [off, len] = open_.back();
    const std::string_view expected = in_.substr(off, len);
    // Qualified names are compared, prefix included, so "</x:row>" does not close "<row>".
    if (expected != name) {
      return fail(error, "mismatched end tag: expected </" + shown(expected) + ">, found </" + shown(name) + ">" + at);
    }
    open_.pop_back();
    event.kind = EventKind::End;
    event.name = name;
    pos_ = gt + 1;
    return true;
  }
  // A start or empty-element tag: it ends at the first '>' outside quotes.
  std::size_t k = pos_ + 1;
  // Quotes are tracked because an attribute value may contain '>': in <c r="a>b"> the tag ends at
  // the second one.
  char quote = 0;
  for (; k < n; ++k) {
    const char ch = in_[k];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      break;
    }
  }
  if (k >= n) return fail(error, "unclosed start tag" + at);
  std::string_view content = in_.substr(pos_ + 1, k - pos_ - 1);
  // An empty element gives this one event with no End after it and is not put on the stack, so
  // callers must handle both Start and Empty.
  const bool empty = content.ends_with('/');
  if (empty) content.remove_suffix(1);
  std::size_t t = 0;
  while (t < content.size() && !is_xml_space(content[t]) && content[t] != '/') ++t;
  if (t == 0) return fail(error, "empty element name" + at);
  event.kind = empty ? EventKind::Empty : EventKind::Start;
  event.name = content.substr(0, t);
  event.attributes = content.substr(t);
  if (!empty) {
    const std::size_t off = pos_ + 1;
    // The stack keeps offset and length in 32 bits each, so a larger value must be refused before
    // the casts cut it off.
    if (off > std::numeric_limits<std::uint32_t>::max() || t > std::numeric_limits<std::uint32_t>::max()) {
      return fail(error, "part too large for the XML reader");
    }
    open_.emplace_back(static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(t));
  }
  pos_ = k + 1;
  return true;
}

std::optional<std::string> resolve_char_ref(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a lower-case 'x' selects hexadecimal; "#X41" is read as decimal and fails at the 'X'.
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = base == 16 ? support::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, so the value neither passes 0x10FFFF nor overflows. For "#x110000"
    // the last digit meets 0x11000, above the limit 0x10FFF, and is refused; "#x10FFFF" meets
    // exactly 0x10FFF and passes.
    if (value > (0x10FFFFu - static_cast<std::uint32_t>(d)) / static_cast<std::uint32_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  if (!is_xml_char(value)) return std::nullopt;
  std::string out;
  append_utf8(out, value);
  return out;
}

// Works in one pass and never rescans its output: "&amp;lt;" becomes "&lt;", not "<". One bad
// reference discards the whole value.
std::optional<std::string> unescape(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  // A resolved reference is always shorter than its written form, so the output never outgrows
  // this.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '&') {
      out.push_back(raw[i++]);
      continue;
    }
    const std::size_t semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (auto c = resolve_char_ref(name)) out += *c;
    else return std::nullopt;
    i = semi + 1;
  }
  return out;
}

}  // namespace velmorrith::doc_extract::xml
