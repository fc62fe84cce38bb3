/*
 * Builds trimmed units from stretches of a passage and answers questions about them: what a unit
 * declares, whether it holds nothing but imports, whether a comment stands above it, and which
 * line gives a constant its value. The functions that take both a passage and a unit use the
 * unit's offsets as bytes of that passage, so the two must belong together. Most tests go line by
 * line and pass over blank lines.
 */
#include "velmorrith/core-algo/extract/code_units.hpp"

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/regex.hpp"

namespace velmorrith::extract::code {
namespace {

bool is_comment_line(std::string_view line) { return is_list_or_quote_marker(line); }

bool blank(std::string_view line) { return unicode::trim(line).empty(); }


// Built on the first call and then reused. A tag name must be lower-case letters only, so "<b>",
// "</p>" and "<a href=x>" are removed while "<h1>" and "x < y" stay.
const regex::Regex& html_tag_pattern() {
  static const regex::Regex pattern = regex::Regex::must(R"(</?[a-z]+(\s[^>]*)?>)", {}, "static regex");
  return pattern;
}

std::string_view first_word(std::string_view line) {
  auto words = unicode::split_white_space(line);
  return words.empty() ? std::string_view() : words.front();
}

// Expects a trimmed line. A lone ")" counts because it closes a grouped import, and a line that is
// one double-quoted string counts as an entry of such a group.
bool is_import_line(std::string_view t) {
  std::string_view w = first_word(t);
  if (w == ")" || w == "use" || w == "import" || w == "package" || w == "#include") return true;
  if (w == "from" && t.find(" import ") != std::string_view::npos) return true;
  if (!t.starts_with('"')) return false;
  while (!t.empty() && (t.back() == ';' || t.back() == ',')) t.remove_suffix(1);
  return t.size() >= 2 && t.back() == '"';
}

// The caller must have checked that `s` ends with the marker, since the cut is made by length
// alone.
std::string_view strip_trailing(std::string_view s, std::string_view marker) {
  s.remove_suffix(marker.size());
  return unicode::trim_end(s);
}

}  // namespace

// Needs start <= end <= passage.size(). A stretch without a letter or digit, such as a closing
// brace, adds nothing. The index is set to 0 and left for the caller to number.
void push_code_unit(std::vector<sentence::SentenceSpan>& units, std::string_view source, std::string_view passage,
                    std::size_t start, std::size_t end) {
  std::string_view r = passage.substr(start, end - start);
  std::string_view t = unicode::trim(r);
  if (!kit::has_alnum(t)) return;
  // Counts back from `end` to step over the leading white space. For start 10 and end 20 over "
  // ab = 1\n\n", 8 bytes remain after the left trim, so the unit runs from 12 to 18.
  std::size_t s = end - unicode::trim_start(r).size();
  units.push_back({std::string(source), std::string(t), s, s + t.size(), 0});
}

std::string strip_html_tags(std::string_view line) {
  std::string_view t = unicode::trim(line);
  if (t.size() == 1) {
    if (t == "#" || t == "*") t = {};
  } else {
    struct Marker {
      std::string_view text;
      std::size_t min;
    };
    // The first match wins, so a longer marker must stand before its own prefix; with "//" ahead
    // of "///", a slash would be left in the text.
    static constexpr Marker kMarkers[] = {{"/**", 3}, {"/*", 0}, {"///", 3}, {"//", 0}, {"#", 0},
                                          {"*/", 0},  {"*", 0},  {"\"\"\"", 3}, {"'''", 3}};
    for (const Marker& m : kMarkers) {
      if (t.size() >= m.min && t.starts_with(m.text)) {
        t = unicode::trim_start(t.substr(m.text.size()));
        break;
      }
    }
  }
  if (t.size() >= 2) {
    if (t.ends_with("*/")) t = strip_trailing(t, "*/");
    if (t.size() >= 3 && t.ends_with("\"\"\"")) t = strip_trailing(t, "\"\"\"");
    if (t.size() >= 3 && t.ends_with("'''")) t = strip_trailing(t, "'''");
  }
  std::string out = html_tag_pattern().replace_all(t, "");
  return std::string(unicode::trim(out));
}

// Gives "words of the name: text of the unit", the lines joined by single spaces. Comment lines
// lose their markers and tags; code lines are just trimmed. No declaration, no name or an empty
// split gives nullopt.
std::optional<std::string> describe_code_unit(std::string_view passage, const sentence::SentenceSpan& unit) {
  auto d = declaration_line_of(passage, unit.start, unit.end);
  if (!d) return std::nullopt;
  auto n = declared_name(*d);
  if (!n) return std::nullopt;
  std::string w = split_identifier(*n);
  if (w.empty()) return std::nullopt;
  std::string body;
  for (std::string_view line : text::split_lines(unit.text)) {
    std::string piece = is_comment_line(line) ? strip_html_tags(line) : std::string(unicode::trim(line));
    if (piece.empty()) continue;
    if (!body.empty()) body += ' ';
    body += piece;
  }
  return w + ": " + body;
}

// One line that isn't an import is enough for false, and so is a text with no lines to judge.
bool is_import_block(std::string_view text) {
  bool any = false;
  for (std::string_view line : text::split_lines(text)) {
    std::string_view t = unicode::trim(line);
    if (t.empty()) continue;
    any = true;
    if (!is_import_line(t)) return false;
  }
  return any;
}

// The unit's first non-blank line must itself be a declaration; a unit that begins with its own
// comment gives false.
bool has_comment_above(std::string_view passage, const sentence::SentenceSpan& unit) {
  std::optional<std::string_view> f;
  for (std::string_view line : text::split_lines(unit.text)) {
    if (!blank(line)) {
      f = line;
      break;
    }
  }
  if (!f || is_comment_line(*f) || !span::is_declaration_line(*f)) return false;
  std::string_view t = unicode::trim_end(*f);
  // Tells a plain assignment such as "limit = 5" from a function or a type. The two cases look for
  // the comment above in different ways.
  bool assignment = t.find('=') != std::string_view::npos && t.find('(') == std::string_view::npos && !t.ends_with('{');
  std::string_view before = passage.substr(0, std::min(unit.start, passage.size()));
  std::optional<std::string_view> above;
  if (!assignment) {
    // For other declarations blank lines are skipped, so a comment counts even with a gap below
    // it.
    auto lines = text::split_lines(before);
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (!blank(lines[i])) {
        above = lines[i];
        break;
      }
    }
  } else {
    // For an assignment only the line directly above is taken, even if it is blank. The
    // indentation before the unit and one line break are removed first, because the unit's start
    // is already trimmed.
    std::string_view rest = before;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    // False only when nothing at all stands before the unit; `above` then stays unset.
    if (!rest.empty() || before.size() != rest.size()) {
      std::size_t nl = rest.rfind('\n');
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      while (line.ends_with('\r')) line.remove_suffix(1);
      above = line;
    }
  }
  if (!above || !is_comment_line(*above)) return false;
  std::string_view a = unicode::trim_start(*above);
  if (a.size() < 3) return true;
  // A triple-quote line above is not taken as a comment on this unit.
  return !(a.starts_with("\"\"\"") || a.starts_with("'''"));
}

// Returns the whole first line that declares `name` and gives it a literal. "const int kMax = 5;"
// can pass for kMax, while "kMax = other" can't. A '(' before the '=' rules the line out, since
// the '=' may then belong to a default argument.
std::optional<std::string_view> constant_value_line(std::string_view text, std::string_view name) {
  for (std::string_view line : text::split_lines(text)) {
    if (is_comment_line(line)) continue;
    if (!span::is_declaration_line(line) && line.find(" const ") == std::string_view::npos) continue;
    std::size_t e = line.find('=');
    if (e == std::string_view::npos) continue;
    std::string_view v = unicode::trim(line.substr(e + 1));
    auto declared = declared_name(line);
    if (!declared || *declared != name) continue;
    if (line.substr(0, e).find('(') != std::string_view::npos) continue;
    if (!v.empty() && v.front() != '=' && v.front() != '>' && starts_like_literal(v)) return line;
  }
  return std::nullopt;
}

// Looks at the first byte alone, so the value must come without leading space. The '-' admits
// negative numbers; names and words such as "true" don't count.
bool starts_like_literal(std::string_view value) {
  if (value.empty()) return false;
  char c = value.front();
  return (c >= '0' && c <= '9') || c == '"' || c == '\'' || c == '-';
}

}  // namespace velmorrith::extract::code
