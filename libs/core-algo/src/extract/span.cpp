/*
 * Widens a sentence found in a passage to the stretch needed to understand it, and returns trimmed
 * text with its byte offsets. answer_span builds a line table, then tries the enclosing fenced
 * block, the enclosing list item, the preceding sentence and a following list or table; the first
 * that applies wins. extend_with_sequel and attach_declaration take a finished span and lengthen
 * it, by a sentence telling what came next or by the declaration that a comment belongs to.
 * Offsets must refer to the same passage throughout, and widened spans are built by make_span so
 * that text and offsets agree.
 */
#include "velmorrith/core-algo/extract/span.hpp"

#include <algorithm>
#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"

namespace velmorrith::extract::span {
namespace {

constexpr std::array<std::string_view, 11> kReferringOpeners = {"it", "so", "thus", "this", "that", "then",
                                                                "these", "those", "which", "however", "therefore"};
constexpr std::array<std::string_view, 9> kSequelOpeners = {"since then", "ever since", "since that", "after that",
                                                            "after this", "afterwards", "afterward", "from then on",
                                                            "from that point"};
constexpr std::size_t kMaxLeadInBlock = 12;

// A passage with its line table; the entries are start and end offsets, and the end leaves out the
// line feed.
struct Lines {
  std::string_view passage;
  LineTable table;
  std::string_view at(std::size_t i) const { return passage.substr(table[i].first, table[i].second - table[i].first); }
  bool blank(std::size_t i) const { return unicode::trim(at(i)).empty(); }
  std::size_t size() const { return table.size(); }
  std::size_t line_of(std::size_t offset) const {
    auto it = std::upper_bound(table.begin(), table.end(), offset,
                               [](std::size_t o, const std::pair<std::size_t, std::size_t>& l) { return o < l.first; });
    return static_cast<std::size_t>(it - table.begin()) - 1;
  }
};

bool is_fence(std::string_view line) { return unicode::trim_start(line).starts_with("```"); }

bool is_comment(std::string_view line) { return is_list_or_quote_marker(line); }

// One to six "#" and a space after leading white space.
bool opens_with_heading_marks(std::string_view text) {
  std::string_view t = unicode::trim_start(text);
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // The space is required here, so a bare "##" does not count, although heading_level accepts it.
  return n >= 1 && n <= 6 && n < t.size() && t[n] == ' ';
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t leading_space_bytes(std::string_view line) { return line.size() - unicode::trim_start(line).size(); }

// Each fence above line l toggles the state, so an odd number of them means that l lies in a
// block. An opening fence on l itself is not counted and gives no result.
std::optional<AnswerSpan> fenced_block(const Lines& lines, std::size_t l) {
  bool inside = false;
  std::size_t open = 0;
  for (std::size_t i = 0; i < l; ++i) {
    if (!is_fence(lines.at(i))) continue;
    inside = !inside;
    if (inside) open = i;
  }
  if (!inside) return std::nullopt;
  // A block that is never closed runs to the end of the passage. The search starts at l because l
  // may itself be the closing fence.
  std::size_t end = lines.passage.size();
  for (std::size_t i = l; i < lines.size(); ++i) {
    if (is_fence(lines.at(i))) {
      end = lines.table[i].second;
      break;
    }
  }
  return make_span(lines.passage, lines.table[open].first, end);
}

// Climbs from line l to the nearest line with a list mark, giving up at a blank line, then takes
// the continuation lines below it up to the next item or blank line.
std::optional<AnswerSpan> list_item(const Lines& lines, std::size_t l) {
  // Testing before the decrement visits l down to 0 without wrapping the unsigned index.
  for (std::size_t i = l + 1; i-- > 0;) {
    if (lines.blank(i)) return std::nullopt;
    if (is_list_item(lines.at(i))) {
      std::size_t last = i;
      while (last + 1 < lines.size() && !lines.blank(last + 1) && !is_list_item(lines.at(last + 1))) ++last;
      return make_span(lines.passage, lines.table[i].first, lines.table[last].second);
    }
  }
  return std::nullopt;
}

// The start of the sentence before offset s, for a sentence that opens with a referring word.
std::size_t previous_sentence_start(std::string_view passage, std::size_t s) {
  std::string_view p = unicode::trim_end(passage.substr(0, s));
  if (p.empty()) return 0;
  std::size_t d = p.size();
  char last = p.back();
  // Steps over the mark that closes the previous sentence, so that the search finds the one before
  // it. For "A b. C d. It" with s at 10, d becomes 8, the mark at 3 is found and the result is 5,
  // the "C".
  if (last == '.' || last == '!' || last == '?') {
    if (d == 1) return 0;
    --d;
  }
  for (std::size_t k = d; k-- > 0;) {
    char c = p[k];
    // A blank line bounds the search, so the result does not reach into an earlier paragraph.
    if (c == '\n' && k > 0 && p[k - 1] == '\n') return k + 1;
    if (c == '.' || c == '!' || c == '?') {
      if (k + 1 == d) return d;
      // A mark inside a token, as in "3.5", is not followed by white space and is passed over.
      if (ascii_space(p[k + 1])) {
        std::size_t at = k + 1;
        while (at < passage.size() && ascii_space(passage[at])) ++at;
        return at;
      }
    }
  }
  return 0;
}

// Joins a sentence to the list or table it introduces. The sentence must fill its lines, and the
// line above must be blank, a heading or absent.
std::optional<AnswerSpan> lead_in(const Lines& lines, std::size_t l, std::size_t s, std::size_t e) {
  std::string_view passage = lines.passage;
  // The line is looked up from the last byte, e - 1, because e itself may already be the start of
  // the next line.
  std::size_t big = std::max(e > 0 ? e - 1 : 0, s);
  std::size_t E = lines.line_of(big);
  if (!unicode::trim(passage.substr(lines.table[l].first, s - lines.table[l].first)).empty()) return std::nullopt;
  if (e <= lines.table[E].second && !unicode::trim(passage.substr(e, lines.table[E].second - e)).empty()) return std::nullopt;
  if (l > 0 && !lines.blank(l - 1) && !sentence::heading_level(lines.at(l - 1))) return std::nullopt;
  std::size_t n = E + 1;
  // One blank line may stand between the sentence and the block; after two, line n is blank and
  // there is no result.
  if (n < lines.size() && lines.blank(n)) n = E + 2;
  if (n >= lines.size()) return std::nullopt;
  std::size_t last = n;
  auto table_row = [&](std::size_t i) { return unicode::trim_start(lines.at(i)).starts_with('|'); };
  if (table_row(n)) {
    while (last + 1 < lines.size() && !lines.blank(last + 1) && table_row(last + 1)) ++last;
  } else if (is_list_item(lines.at(n))) {
    while (last + 1 < lines.size() && !lines.blank(last + 1)) ++last;
  } else {
    return std::nullopt;
  }
  // A block of 12 lines is still attached; a longer one is not cut but left out altogether.
  if (last - n + 1 > kMaxLeadInBlock) return std::nullopt;
  return make_span(passage, s, lines.table[last].second);
}

// Only the text is lowered, so the phrase must already be in lower case.
bool ascii_prefix_ci(std::string_view text, std::string_view phrase) {
  if (text.size() < phrase.size()) return false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != phrase[i]) return false;
  }
  return true;
}

}  // namespace

// There is at least one entry even for empty text, which line_of relies on. A final line feed adds
// an empty line: "a\n" gives (0,1) and (2,2).
LineTable line_table(std::string_view passage) {
  LineTable out;
  std::size_t from = 0;
  while (true) {
    std::size_t nl = passage.find('\n', from);
    if (nl == std::string_view::npos) {
      out.emplace_back(from, passage.size());
      return out;
    }
    out.emplace_back(from, nl);
    from = nl + 1;
  }
}

// The start is counted back from end, so end must not exceed the passage size. For "x  ab " with 1
// and 6, three bytes remain after the left trim, giving 3 to 5.
AnswerSpan make_span(std::string_view passage, std::size_t start, std::size_t end) {
  std::string_view r = passage.substr(start, end - start);
  std::string_view t = unicode::trim(r);
  std::size_t s = end - unicode::trim_start(r).size();
  return {std::string(t), s, s + t.size()};
}

// The mark needs a space after it, so "12) x" is an item and "3.5 x" is not.
bool is_list_item(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) return true;
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  return n > 0 && (t.substr(n).starts_with(". ") || t.substr(n).starts_with(") "));
}

AnswerSpan answer_span(std::string_view passage, std::size_t s, std::size_t e) {
  Lines lines{passage, line_table(passage)};
  std::size_t l = lines.line_of(s);
  if (auto r = fenced_block(lines, l)) return *r;
  if (auto r = list_item(lines, l)) return *r;
  auto words = unicode::split_white_space(passage.substr(s, e - s));
  if (!words.empty() && kit::one_of(unicode::to_lower(kit::trim_non_alnum(words.front())), kReferringOpeners)) {
    std::size_t start = previous_sentence_start(passage, s);
    // If the widened part would begin with a heading, the previous sentence is not taken and the
    // lead-in is still tried.
    if (!opens_with_heading_marks(passage.substr(start, s - start))) return make_span(passage, start, e);
  }
  if (auto r = lead_in(lines, l, s, e)) return *r;
  return make_span(passage, s, e);
}

bool asks_time_order(std::string_view question) {
  std::string lower = unicode::to_lower(question);
  for (std::string_view w : kit::alnum_runs(lower)) {
    if (w == "after" || w == "since" || w == "afterwards") return true;
  }
  return false;
}

AnswerSpan extend_with_sequel(std::string_view passage, AnswerSpan span) {
  std::size_t g_end = span.end;
  while (g_end < passage.size()) {
    std::size_t next = g_end;
    if (!unicode::is_white_space(unicode::decode_next(passage, next))) break;
    g_end = next;
  }
  // A blank line in the gap means a new paragraph, which is not a sequel.
  if (passage.substr(span.end, g_end - span.end).find("\n\n") != std::string_view::npos) return span;
  std::string_view next = passage.substr(g_end);
  for (std::string_view phrase : kSequelOpeners) {
    // The phrase must end at a word boundary, so "after thistle" does not match "after this".
    if (!ascii_prefix_ci(next, phrase) || kit::alnum(kit::char_at(next, phrase.size()))) continue;
    auto sentences = sentence::split_sentences("sequel", next);
    // The sentence offsets are relative to next, so g_end is added to get a passage offset.
    std::size_t new_end = sentences.empty() ? passage.size() : g_end + sentences.front().end;
    return make_span(passage, span.start, new_end);
  }
  return span;
}

// Returns whether the construct opened on line i has a known end, and the index of its last line,
// which means nothing when the flag is false. A colon is followed by indentation, a trailing "="
// or "=>" by the next line ending in a semicolon, and a brace by counting.
std::pair<bool, std::size_t> code_block_end(std::string_view passage, const LineTable& table, std::size_t i) {
  Lines lines{passage, table};
  std::string_view t = unicode::trim_end(lines.at(i));
  if (t.empty()) return {false, 0};
  if (t.ends_with(':')) {
    std::size_t w = leading_space_bytes(lines.at(i));
    std::optional<std::size_t> last;
    for (std::size_t m = i + 1; m < lines.size(); ++m) {
      // Blank lines do not move last, so those after the body stay out of the block.
      if (lines.blank(m)) continue;
      if (leading_space_bytes(lines.at(m)) <= w) break;
      // The body may reach the ninth line below the header; a longer one counts as not found
      // instead of being cut short.
      if (m - i - 1 > 8) return {false, 0};
      last = m;
    }
    return last ? std::pair{true, *last} : std::pair{false, std::size_t{0}};
  }
  if (t.ends_with("=>") || t.ends_with('=')) {
    for (std::size_t m = i + 1; m <= i + 8 && m < lines.size(); ++m) {
      if (unicode::trim_end(lines.at(m)).ends_with(';')) return {true, m};
    }
    return {false, 0};
  }
  if (t.find('{') != std::string_view::npos) {
    long count = 0;
    for (std::size_t m = i; m <= i + 9 && m < lines.size(); ++m) {
      for (char c : lines.at(m)) {
        if (c == '{') ++count;
        if (c == '}') --count;
      }
      // Braces that balance on line i itself give no block, and the caller then falls back to that
      // single line.
      if (count <= 0) return m > i ? std::pair{true, m} : std::pair{false, std::size_t{0}};
    }
    return {false, 0};
  }
  return {false, 0};
}

AnswerSpan attach_declaration(std::string_view passage, AnswerSpan span) {
  if (span.start >= span.end) return span;
  Lines lines{passage, line_table(passage)};
  std::size_t j = lines.line_of(span.start), k = lines.line_of(span.end - 1);
  // One line that is neither blank nor accepted by is_comment leaves the span unchanged.
  for (std::size_t i = j; i <= k; ++i) {
    if (!lines.blank(i) && !is_comment(lines.at(i))) return span;
  }
  std::string_view first = unicode::trim_start(lines.at(j));
  if (first.starts_with("\"\"\"") || first.starts_with("'''")) {
    // A docstring follows its declaration, so the nearest non-blank line above must be a
    // declaration ending in a colon.
    for (std::size_t d = j; d-- > 0;) {
      if (lines.blank(d)) continue;
      if (!span::is_declaration_line(lines.at(d)) || !unicode::trim_end(lines.at(d)).ends_with(':')) return span;
      auto [found, b] = code_block_end(passage, lines.table, d);
      // The block found may stop before the docstring does; the larger index keeps the whole span
      // inside the result.
      std::size_t last = found && b >= k ? b : k;
      return make_span(passage, lines.table[d].first, lines.table[last].second);
    }
    return span;
  }
  // Other comments precede their declaration, so the search goes down past blank and further
  // comment lines and stops at the first line of another kind.
  for (std::size_t m = k + 1; m < lines.size(); ++m) {
    if (lines.blank(m) || is_comment(lines.at(m))) continue;
    if (!span::is_declaration_line(lines.at(m))) return span;
    auto [found, b] = code_block_end(passage, lines.table, m);
    return make_span(passage, lines.table[j].first, lines.table[found ? b : m].second);
  }
  return span;
}

}  // namespace velmorrith::extract::span
