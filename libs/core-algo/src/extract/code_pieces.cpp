// Code passages cut into comment and code pieces, and the code tests of the candidate filters.

#include <algorithm>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/core-algo/extract/span.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::extract::code {
namespace {

// Kind of the last line classed within one sentence. None means no line has been classed yet, so
// the first comment or code line sets the kind without causing a cut.
enum class Run { None, Comment, Code };

// Goes by the first characters after the indentation. The '*' stands for the inner lines of a
// block comment, and the '#' also takes in lines such as "#include <x>".
bool starts_comment_marker(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  return t.starts_with("//") || t.starts_with('#') || t.starts_with('*') || t.starts_with("/*");
}

// split_code_sentences treats such a line as neither comment nor code, so it stays with the piece
// around it; is_commentary accepts it as commentary.
bool starts_quote_marker(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  return t.starts_with("\"\"\"") || t.starts_with("'''");
}

// Whether a block comment is open after `text`: its last "/*" comes after its last "*/".
bool block_open_after(std::string_view text) {
  const std::size_t open = text.rfind("/*");
  if (open == std::string_view::npos) return false;
  const std::size_t close = text.rfind("*/");
  return close == std::string_view::npos || open > close;
}

// The flag after one line: a line with "/*" opens a block unless a "*/" follows its last "/*"
// (searched from the first byte of that "/*", so "/*/" closes at once); a line with only "*/"
// closes it.
bool block_flag_after_line(std::string_view line, bool flag) {
  const std::size_t open = line.rfind("/*");
  if (open != std::string_view::npos) return line.find("*/", open) == std::string_view::npos;
  if (line.find("*/") != std::string_view::npos) return false;
  // A line with neither mark keeps the flag, which is how the middle lines of a long block stay
  // inside it.
  return flag;
}

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

// Counts bytes, so a tab weighs the same as one space. A blank line yields its whole length, which
// is why the caller skips blank lines before asking.
std::size_t indent_of(std::string_view line) { return line.size() - unicode::trim_start(line).size(); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone; other bytes, those of multi-byte letters included, must be equal as they
    // stand.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Runs of letters, digits and "_".
template <class F>
void for_each_identifier(std::string_view s, F&& f) {
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < s.size()) {
    // decode_next moves `pos` past the character, so its start is kept first; the run then ends
    // before the character that closed it. With "a_b+c" the '+' is at 3 and the callback gets
    // bytes 0 to 3.
    const std::size_t at = pos;
    const bool k = text::is_word_char(unicode::decode_next(s, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) {
      f(s.substr(start, at - start));
      in = false;
    }
  }
  // A run that reaches the end of the text has no closing character, so it is handed over here.
  if (in) f(s.substr(start));
}

}  // namespace

// Cuts each sentence again wherever comment lines give way to code lines or the reverse. If "//
// a\nx = 1;\ny = 2;" comes as one sentence, the cut falls at byte 5 and leaves the units [0, 4)
// and [5, 18).
std::vector<sentence::SentenceSpan> split_code_sentences(std::string_view source, std::string_view text) {
  std::vector<sentence::SentenceSpan> out;
  for (const sentence::SentenceSpan& s : sentence::split_sentences(source, text)) {
    // The flag is worked out from all the text before the sentence, because a block comment may
    // have opened in an earlier one.
    bool block = block_open_after(text.substr(0, s.start));
    Run run = Run::None;
    std::size_t piece = s.start;
    std::size_t line_at = s.start;
    std::string_view body = text.substr(s.start, s.end - s.start);
    while (!body.empty()) {
      const std::size_t nl = body.find('\n');
      // The length includes the newline, so `line_at` stays an exact byte offset into `text`.
      const std::size_t len = nl == std::string_view::npos ? body.size() : nl + 1;
      const std::string_view line = body.substr(0, len);
      body.remove_prefix(len);
      if (blank(line)) {
        line_at += len;
        continue;
      }
      const bool comment = block || starts_comment_marker(line);
      const bool code = !comment && !starts_quote_marker(line);
      // Cuts only on a change between two classed lines. Blank lines and triple-quote lines leave
      // `run` alone, so they go with the piece that is already open.
      if (((run == Run::Code && comment) || (run == Run::Comment && code)) && piece < line_at) {
        push_code_unit(out, source, text, piece, line_at);
        // The start moves on even if push_code_unit dropped the piece for having no letter or
        // digit; the dropped text must not slip into the next unit.
        piece = line_at;
      }
      if (comment) run = Run::Comment;
      if (code) run = Run::Code;
      block = block_flag_after_line(line, block);
      line_at += len;
    }
    push_code_unit(out, source, text, piece, s.end);
  }
  // push_code_unit gives each unit index 0, so the final numbering is done once over the units of
  // all sentences.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

// True when the piece starts inside an open block comment, whatever its lines look like, or when
// each non-blank line begins with a comment or triple-quote marker. A piece of blank lines alone
// gives false unless such a block is open.
bool is_commentary(std::string_view passage, const sentence::SentenceSpan& piece) {
  // Clamped because substr throws when the start lies beyond the end of the passage.
  const std::size_t start = std::min(piece.start, passage.size());
  if (block_open_after(passage.substr(0, start))) return true;
  bool any = false;
  for (std::string_view line : text::split_lines(piece.text)) {
    if (blank(line)) continue;
    any = true;
    if (!starts_comment_marker(line) && !starts_quote_marker(line)) return false;
  }
  return any;
}

// The first non-blank line decides for the whole text: each path below the blank test returns.
// is_import_block, by contrast, asks this of every non-blank line.
bool is_boilerplate_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    if (blank(line)) continue;
    std::string_view t = unicode::trim(line);
    std::string_view first = t.substr(0, t.find_first_of(" \t"));
    if (first == ")" || first == "use" || first == "import" || first == "package" || first == "#include") return true;
    if (first == "from" && t.find(" import ") != std::string_view::npos) return true;
    // What remains is a line made up of a quoted string, as in a grouped import list. `"fmt",`
    // loses its comma and passes, while a lone quote mark fails the length test below.
    if (t.front() != '"' && t.front() != '\'') return false;
    while (t.size() > 1 && (t.back() == ',' || t.back() == ';')) t.remove_suffix(1);
    return t.size() >= 2 && (t.back() == '"' || t.back() == '\'');
  }
  return false;
}

// Looks for a name in three steps: a declaration in the piece that opens a body, then the nearest
// less indented declaration above, then a plain declaration in the piece. The order matters, since
// a local variable would otherwise hide the function around it.
std::optional<std::string_view> enclosing_symbol(std::string_view passage, const sentence::SentenceSpan& piece) {
  const std::size_t end = std::min(piece.end, passage.size());
  const std::size_t start = std::min(piece.start, end);
  // A declaration of the piece that opens a body is its own unit; a plain one (a constant, a
  // local) counts only when no unit above encloses the piece.
  const std::optional<std::string_view> own = declaration_line_of(passage, start, end);
  if (own) {
    const std::string_view t = unicode::trim_end(*own);
    if (!t.empty() && (t.back() == '{' || t.back() == ':')) {
      if (auto name = declared_name(*own)) return name;
    }
  }
  // A unit encloses the piece when its declaration stands above it, indented less than the
  // piece's first line; a less indented line that declares nothing narrows the search.
  const std::size_t nl = start == 0 ? std::string_view::npos : passage.rfind('\n', start - 1);
  // `first` is where the line holding `start` begins. Units are trimmed, so `start` may lie after
  // the indentation; measuring from there would give 0 and end the search before it began.
  const std::size_t first = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t limit = indent_of(passage.substr(first, end - first));
  const std::vector<std::string_view> above = text::split_lines(passage.substr(0, first));
  // Walks upwards and stops at limit 0, as no line can be indented less than that. For a piece at
  // indent 8, a line at 4 that declares nothing lowers the limit to 4; later lines at 4 or 6 are
  // passed over and a declaration at 0 can still be found.
  for (auto it = above.rbegin(); it != above.rend() && limit > 0; ++it) {
    if (blank(*it) || is_list_or_quote_marker(*it)) continue;
    const std::size_t indent = indent_of(*it);
    if (indent >= limit) continue;
    if (span::is_declaration_line(*it)) {
      if (auto name = declared_name(*it)) return name;
    }
    limit = indent;
  }
  if (own) return declared_name(*own);
  return std::nullopt;
}

// Returns the first identifier of the question that equals, ignoring ASCII case, the enclosing
// symbol or an identifier in the piece's code lines. The result is a view into `question` with the
// question's spelling, so that text must outlive it.
std::optional<std::string_view> question_symbol(std::string_view question, std::string_view passage,
                                                const sentence::SentenceSpan& piece) {
  const std::optional<std::string_view> enclosing = enclosing_symbol(passage, piece);
  std::vector<std::string_view> named;
  for (std::string_view line : text::split_lines(piece.text)) {
    if (blank(line) || is_list_or_quote_marker(line)) continue;
    for_each_identifier(line, [&](std::string_view id) { named.push_back(id); });
  }
  std::optional<std::string_view> found;
  for_each_identifier(question, [&](std::string_view q) {
    // for_each_identifier can't be stopped, so later identifiers fall through once one is found.
    // An identifier that split_identifier leaves in one part is ignored, because an ordinary word
    // would match too easily.
    if (found || split_identifier(q).find(' ') == std::string::npos) return;
    if (enclosing && ascii_iequal(*enclosing, q)) {
      found = q;
      return;
    }
    for (std::string_view id : named) {
      if (ascii_iequal(id, q)) {
        found = q;
        return;
      }
    }
  });
  return found;
}

}  // namespace velmorrith::extract::code
