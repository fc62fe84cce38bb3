/*
 * Turns text blocks into chunks of roughly 500 words that remember the headings above them. Per
 * block, a parser cuts the text into headings, paragraphs and code; one builder takes these across
 * the blocks, with a page break between two blocks, and packs them into records. Its heading stack
 * outlives page breaks, so a section that runs on can repeat its headings at the head of the next
 * chunk. Small records are then merged within their page, and the last step assembles text,
 * identifier and page number. Word counts travel with the text, so code that moves a part must
 * move its count too.
 */
#pragma once
// The paragraph chunker as it stood before its byte bounds, kept as the reference that the
// chunker's rules are held to: on every text whose chunks stay within the bounds the chunker
// gives exactly what this gives. Only the bound checks of the test read it.

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmorrith/core-algo/chunking/chunker.hpp"


#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::earlier_chunker {

using chunker::Chunk;
using chunker::TextBlock;
using chunker::chunk_id;

namespace detail {

// A chunk is closed before it would exceed this many words; long paragraphs are cut to it.
constexpr std::size_t kTargetWords = 500;
// A heading opens a new chunk only once the open chunk holds this many body words.
constexpr std::size_t kHeadingBreakBodyWords = 200;
// Chunks with fewer body words than this are merged with a neighbour on the same page...
constexpr std::size_t kSmallChunkBodyWords = 200;
// ...when the merged text holds at most this many words.
constexpr std::size_t kMergeLimitWords = 550;

// This and the line separator are pure white space, so joining parts adds no words and the sums of
// part counts stay right.
constexpr std::string_view kPartSeparator = "\n\n";
constexpr std::string_view kLineSeparator = "\n";
constexpr std::string_view kPathSeparator = " \xE2\x80\xBA ";  // " › "

using Path = std::vector<std::string>;

inline std::size_t words_of(std::string_view s) { return unicode::count_words(s); }

// Unsigned subtraction would wrap round: headings of 520 words against a target of 500 must leave
// a budget of 0, not a huge one.
inline std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Joins the first count items; count must not exceed the number of items, and 0 gives an empty
// string. The reserved size includes one separator too many, which costs a few bytes and avoids
// regrowth.
template <typename Strings>
inline std::string join(const Strings& items, std::string_view separator, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += std::string_view(items[i]).size() + separator.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += std::string_view(items[i]);
  }
  return out;
}

template <typename Strings>
inline std::string join(const Strings& items, std::string_view separator) {
  return join(items, separator, items.size());
}

// Stops at the first difference, even if later entries agree again: A, B, C and A, X, C give just
// A. Only heading texts are compared, not their levels.
inline Path common_leading_run(const Path& a, const Path& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return Path(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
}

inline bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// ---------------------------------------------------------------------------------------------
// Parsing one block into elements.

struct HeadingEntry {
  // Empty for a heading line made of marks alone, such as "##"; the path then holds an empty
  // entry.
  std::string text;  // without its '#' marks, trimmed
  std::uint8_t level = 1;
  std::string line;  // the whole heading line with its '#' marks, trimmed
  // Counted over the whole line, marks included, because that line is what goes into the chunk
  // text.
  std::size_t line_words = 0;
};

enum class ElementKind { heading, paragraph, code, page_break };

// The kind decides which field is filled; a page break leaves both empty.
struct Element {
  ElementKind kind = ElementKind::paragraph;
  std::string text;       // paragraph or code text
  HeadingEntry heading;   // for headings
};

// A two-state line reader: inside a fence or collecting a paragraph. Opening a fence flushes the
// paragraph first, so the two line buffers are not in use together and elements come out in text
// order. The line buffers are views, so the block's text must stay alive throughout parse; the
// emitted elements own their strings.
class BlockParser {
 public:
  explicit BlockParser(std::vector<Element>& out) : out_(out) {}

  void parse(std::string_view block) {
    std::size_t pos = 0;
    // A final newline yields no extra empty line: "a\n" is one line. The loop ends once pos
    // reaches the block's size.
    while (pos < block.size()) {
      const std::size_t nl = block.find('\n', pos);
      std::string_view line;
      if (nl == std::string_view::npos) {
        line = block.substr(pos);
        pos = block.size();
      } else {
        line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
      on_line(line);
    }
    flush_paragraph();
    // A fence never reaches into the next block.
    if (in_fence_) emit_code();
  }

 private:
  void on_line(std::string_view line) {
    const std::string_view rest = unicode::trim_start(line);
    // Tested before the other rules, so blank lines and lines starting with '#' inside code remain
    // code.
    if (in_fence_) {
      // Stored before the closing test, so the closing fence belongs to the code text; the
      // untrimmed line keeps its indentation.
      fence_lines_.push_back(line);
      // Only the fence character, at least as often as the opening run; nothing else, not even
      // trailing white space.
      if (rest.size() >= fence_length_ &&
          std::all_of(rest.begin(), rest.end(), [&](char c) { return c == fence_char_; })) {
        emit_code();
      }
      return;
    }
    // Text may follow the opening run, as in "```cpp". The run's length is kept: a block opened by
    // four backticks is not closed by three.
    if (rest.starts_with("```") || rest.starts_with("~~~")) {
      flush_paragraph();
      fence_char_ = rest.front();
      fence_length_ = 0;
      while (fence_length_ < rest.size() && rest[fence_length_] == fence_char_) ++fence_length_;
      in_fence_ = true;
      fence_lines_.assign(1, line);
      return;
    }
    if (rest.empty()) {
      flush_paragraph();
      return;
    }
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    // One to six marks must be followed by a space or the end of the line. "#tag" and a run of
    // seven marks fall through and become paragraph text.
    if (hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ')) {
      flush_paragraph();
      Element e;
      e.kind = ElementKind::heading;
      e.heading.level = static_cast<std::uint8_t>(hashes);
      e.heading.text = std::string(unicode::trim(rest.substr(hashes)));
      e.heading.line = std::string(unicode::trim_end(rest));
      e.heading.line_words = words_of(e.heading.line);
      out_.push_back(std::move(e));
      return;
    }
    paragraph_lines_.push_back(line);
  }

  // Trims the joined text only at its outer ends, so the indentation of inner lines survives for
  // the bullet and table tests.
  void flush_paragraph() {
    if (paragraph_lines_.empty()) return;
    const std::string joined = join(paragraph_lines_, kLineSeparator);
    paragraph_lines_.clear();
    const std::string_view trimmed = unicode::trim(joined);
    if (trimmed.empty()) return;
    Element e;
    e.kind = ElementKind::paragraph;
    e.text = std::string(trimmed);
    out_.push_back(std::move(e));
  }

  // Leaves the fence state ready for the next line; the text is not trimmed, as white space
  // matters in code.
  void emit_code() {
    Element e;
    e.kind = ElementKind::code;
    e.text = join(fence_lines_, kLineSeparator);
    out_.push_back(std::move(e));
    fence_lines_.clear();
    in_fence_ = false;
  }

  std::vector<Element>& out_;
  std::vector<std::string_view> paragraph_lines_;
  bool in_fence_ = false;
  char fence_char_ = '`';
  std::size_t fence_length_ = 0;
  std::vector<std::string_view> fence_lines_;
};

// ---------------------------------------------------------------------------------------------
// Cutting a paragraph of more than the target into pieces.

inline bool is_compact_separator_row(std::string_view line) {
  std::string_view s = unicode::trim(line);
  while (!s.empty() && s.front() == '|') s.remove_prefix(1);
  while (!s.empty() && s.back() == '|') s.remove_suffix(1);
  // Cells are not trimmed: a separator written with spaces around its dashes does not count.
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = s.find('|', start);
    const std::string_view cell = s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (cell.empty()) return false;
    if (!std::all_of(cell.begin(), cell.end(), [](char c) { return c == '-' || c == ':'; })) return false;
    if (bar == std::string_view::npos) return true;
    start = bar + 1;
  }
}

// Indented bullets count, numbered items do not. One wrapped line without a marker makes the
// paragraph fail the bullet test, and it is then cut by words.
inline bool is_bullet_line(std::string_view line) {
  const std::string_view rest = unicode::trim_start(line);
  return rest.size() >= 2 && (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ "));
}

struct Piece {
  std::string text;
  std::size_t words = 0;
};

// Gives at least one line, even for empty text, which the cutting below relies on.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Packs whole lines greedily up to the budget and starts later groups with a copy of the header
// lines. With a budget of 500 and lines of 200 words, two lines make 400, the third would make
// 600, so the group closes at 400. A line is not split, so a single long one can exceed the
// budget. header_lines must not exceed the number of lines.
inline std::vector<Piece> line_groups(const std::vector<std::string_view>& lines, std::size_t header_lines,
                               std::size_t first_budget, std::size_t later_budget) {
  std::size_t header_words = 0;
  for (std::size_t i = 0; i < header_lines; ++i) header_words += words_of(lines[i]);

  std::vector<Piece> pieces;
  std::vector<std::string_view> group;
  std::size_t group_words = 0;
  for (const std::string_view line : lines) {
    const std::size_t w = words_of(line);
    // The first piece has its own budget because waiting headings or a prefix may already take up
    // part of its chunk.
    const std::size_t budget = pieces.empty() ? first_budget : later_budget;
    if (!group.empty() && group_words + w > budget) {
      pieces.push_back(Piece{join(group, kLineSeparator), group_words});
      group.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header_lines));
      group_words = header_words;
    }
    // The line that did not fit joins the new group without a second test, so no line is lost,
    // however long.
    group.push_back(line);
    group_words += w;
  }
  pieces.push_back(Piece{join(group, kLineSeparator), group_words});
  return pieces;
}

// Rejoins the words with single spaces, so the original line breaks are lost. With budgets of 480
// and 490, a text of 1200 words gives pieces of 480, 490 and 230.
inline std::vector<Piece> word_pieces(std::string_view text, std::size_t first_budget, std::size_t later_budget) {
  const std::vector<std::string_view> words = unicode::split_white_space(text);
  std::vector<Piece> pieces;
  std::size_t at = 0;
  // A budget of 0 is raised to 1; otherwise the loop below would take no words and not end.
  std::size_t size = std::max<std::size_t>(1, first_budget);
  const std::size_t later_size = std::max<std::size_t>(1, later_budget);
  while (at < words.size()) {
    const std::size_t n = std::min(size, words.size() - at);
    Piece p;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) p.text += ' ';
      p.text += words[at + i];
    }
    p.words = n;
    pieces.push_back(std::move(p));
    at += n;
    size = later_size;
  }
  return pieces;
}

// Chooses the cut that keeps structure: tables and bullet lists between lines, other text between
// words.
inline std::vector<Piece> cut_long_paragraph(std::string_view text, std::size_t first_budget, std::size_t later_budget) {
  const std::vector<std::string_view> lines = split_lines(text);
  const bool all_table_rows = std::all_of(lines.begin(), lines.end(), [](std::string_view l) {
    return unicode::trim_start(l).starts_with('|');
  });
  if (all_table_rows) {
    // With fewer than three lines there is no data row under the header, so repeating it would
    // serve nothing.
    const bool with_header = lines.size() >= 3 && is_compact_separator_row(lines[1]);
    return line_groups(lines, with_header ? 2 : 0, first_budget, later_budget);
  }
  if (std::all_of(lines.begin(), lines.end(), is_bullet_line)) {
    return line_groups(lines, 0, first_budget, later_budget);
  }
  return word_pieces(text, first_budget, later_budget);
}

// ---------------------------------------------------------------------------------------------
// Feeding elements into chunk records.

// A finished chunk before its identifier.
struct Record {
  std::string text;  // parts joined with "\n\n", without the prefix
  // Excludes the prefix, which is counted separately; body_words below also leaves out heading
  // lines. The merge rules need the three apart.
  std::size_t text_words = 0;
  Path heading_path;
  std::string prefix;
  std::size_t prefix_words = 0;
  std::size_t body_words = 0;
  std::size_t page_index = 0;
};

// The chunk being filled.
// Invariants: words == W(parts) + W(prefix); pending_headings <= parts.size(), and the pending
// headings are the last parts.
struct Accumulator {
  // The path of the latest heading or body part, while chunk_path is what the body parts of the
  // open chunk share.
  Path current_path;
  Path chunk_path;
  std::vector<std::string> parts;
  // Runs parallel to parts; both must be pushed and erased together.
  std::vector<std::size_t> part_words;
  std::string prefix;
  std::size_t prefix_words = 0;
  std::size_t words = 0;
  std::size_t body_words = 0;
  std::size_t pending_headings = 0;

  // Pending headings sit at the end, so any part beyond their number means that body text has
  // arrived.
  bool has_body() const { return parts.size() > pending_headings; }
};

class RecordBuilder {
 public:
  // The longest heading prefix the builder put in front of a chunk or cut a long part by.
  std::size_t longest_prefix = 0;
  std::size_t most_prefix_words = 0;

  void note_prefix(const std::string& hp, std::size_t words) {
    longest_prefix = std::max(longest_prefix, hp.size());
    most_prefix_words = std::max(most_prefix_words, words);
  }

  void feed(Element&& e) {
    switch (e.kind) {
      case ElementKind::heading:
        on_heading(std::move(e.heading));
        break;
      case ElementKind::code:
        on_body(std::move(e.text));
        break;
      case ElementKind::paragraph: {
        const std::size_t w = words_of(e.text);
        // A paragraph of exactly 500 words stays whole, one of 501 is cut. Code blocks take the
        // other branch and are not cut at any length.
        if (w > kTargetWords) {
          on_long_paragraph(e.text);
        } else {
          on_body(std::move(e.text), w);
        }
        break;
      }
      case ElementKind::page_break:
        // Must come before the record count is taken, so that the closed chunk counts to the page
        // it began on. Headings still waiting for a body move on to the next page.
        flush_with_heading_prefix();
        page_starts_.push_back(records_.size());
        break;
    }
  }

  // Closes the accumulator and gives every record its page index.
  std::vector<Record> finish() && {
    // Unlike a flush, this keeps trailing headings in the text, since no later chunk will take
    // them. Headings alone still give a record, with no body words; a prefix alone gives none.
    if (!acc_.parts.empty()) {
      Record r;
      r.text = join(acc_.parts, kPartSeparator);
      r.text_words = sum(acc_.part_words, acc_.part_words.size());
      const bool body = acc_.has_body();
      r.heading_path = body ? std::move(acc_.chunk_path) : std::move(acc_.current_path);
      r.prefix = std::move(acc_.prefix);
      r.prefix_words = acc_.prefix_words;
      r.body_words = body ? acc_.body_words : 0;
      records_.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
      // Counts the page starts at or below i. With starts 2, 2 and 5, record 1 gets page index 0
      // and record 2 gets index 2, the page between having no records.
      records_[i].page_index = static_cast<std::size_t>(
          std::upper_bound(page_starts_.begin(), page_starts_.end(), i) - page_starts_.begin());
    }
    return std::move(records_);
  }

 private:
  static std::size_t sum(const std::vector<std::size_t>& v, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += v[i];
    return total;
  }

  Path stack_path() const {
    Path p;
    p.reserve(stack_.size());
    for (const HeadingEntry& h : stack_) p.push_back(h.text);
    return p;
  }

  // The heading lines of the stack, outermost first, repeated at the head of a chunk that
  // continues a section.
  std::pair<std::string, std::size_t> heading_prefix() const {
    std::string hp;
    std::size_t w = 0;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (i > 0) hp += kPartSeparator;
      hp += stack_[i].line;
      w += stack_[i].line_words;
    }
    return {std::move(hp), w};
  }

  // Closes the body of the open chunk into a record; headings that no body part follows yet stay
  // behind and open the next chunk.
  void plain_flush() {
    if (!acc_.has_body()) return;
    // With the parts heading, paragraph, heading and one pending heading, the first two are closed
    // and the last stays.
    const std::size_t body_parts = acc_.parts.size() - acc_.pending_headings;
    Record r;
    r.text = join(acc_.parts, kPartSeparator, body_parts);
    r.text_words = sum(acc_.part_words, body_parts);
    r.heading_path = acc_.chunk_path;
    r.prefix = std::move(acc_.prefix);
    r.prefix_words = acc_.prefix_words;
    r.body_words = acc_.body_words;
    records_.push_back(std::move(r));

    acc_.parts.erase(acc_.parts.begin(), acc_.parts.begin() + static_cast<std::ptrdiff_t>(body_parts));
    acc_.part_words.erase(acc_.part_words.begin(), acc_.part_words.begin() + static_cast<std::ptrdiff_t>(body_parts));
    // Only pending headings are left and the prefix is dropped, so their sum restores the
    // invariant on words.
    acc_.words = sum(acc_.part_words, acc_.part_words.size());
    acc_.body_words = 0;
    acc_.prefix.clear();
    acc_.prefix_words = 0;
    acc_.chunk_path = acc_.current_path;
  }

  void flush_with_heading_prefix() {
    auto [hp, hp_words] = heading_prefix();
    plain_flush();
    // Waiting headings open the next chunk themselves; a prefix is set only if none wait, or the
    // same lines would appear twice.
    if (acc_.parts.empty()) {
      note_prefix(hp, hp_words);
      acc_.prefix = std::move(hp);
      acc_.prefix_words = hp_words;
      acc_.words = hp_words;
    }
  }

  void on_heading(HeadingEntry&& e) {
    while (!stack_.empty() && stack_.back().level >= e.level) stack_.pop_back();
    // Copied because the entry moves onto the stack, where later prefixes read its line.
    std::string line = e.line;
    const std::size_t line_words = e.line_words;
    stack_.push_back(std::move(e));

    // A body of 200 words or more closes here; below that, the heading joins the open chunk and
    // waits for its body.
    if (acc_.has_body() && acc_.body_words >= kHeadingBreakBodyWords) plain_flush();
    acc_.current_path = stack_path();
    // A prefix set for the old section must not stand before a new heading, so it goes, and its
    // words with it.
    if (!acc_.has_body()) {
      acc_.words -= acc_.prefix_words;
      acc_.prefix.clear();
      acc_.prefix_words = 0;
    }
    acc_.parts.push_back(std::move(line));
    acc_.part_words.push_back(line_words);
    acc_.words += line_words;
    acc_.pending_headings += 1;
  }

  // A code block, or a paragraph of at most the target.
  void on_body(std::string&& text) {
    const std::size_t w = words_of(text);
    on_body(std::move(text), w);
  }

  void on_body(std::string&& text, std::size_t w) {
    // The test needs a body: 300 words plus 250 closes the chunk, but a part that follows headings
    // alone stays with them, even if together they pass the target.
    if (acc_.has_body() && acc_.words + w > kTargetWords) flush_with_heading_prefix();
    Path current = stack_path();
    // Must run before the part is added, as that would make has_body true. Bodies under A, B and
    // then A, C leave the path A.
    if (acc_.has_body()) {
      acc_.chunk_path = common_leading_run(acc_.chunk_path, current);
    } else {
      acc_.chunk_path = current;
    }
    acc_.parts.push_back(std::move(text));
    acc_.part_words.push_back(w);
    acc_.words += w;
    acc_.body_words += w;
    acc_.current_path = std::move(current);
    acc_.pending_headings = 0;
  }

  // A paragraph of more than the target: cut into pieces that become records at once.
  void on_long_paragraph(const std::string& text) {
    // Read before the flush, which clears the state it looks at. It tells whether the first piece
    // continues a section and so needs the prefix.
    const bool in_use = acc_.has_body() || !acc_.prefix.empty();
    plain_flush();
    // After the flush the old accumulator holds at most the pending headings, or a prefix.
    Accumulator old = std::move(acc_);
    acc_ = Accumulator{};
    const Path current = stack_path();
    acc_.current_path = current;
    acc_.chunk_path = current;

    auto [hp, hp_words] = heading_prefix();
    note_prefix(hp, hp_words);
    const std::size_t old_words = sum(old.part_words, old.part_words.size());
    // The words that will stand before the first piece: waiting headings, else the prefix, else
    // nothing. With 8 words of waiting headings and a full prefix of 12, the budgets are 492 and
    // 488.
    const std::size_t base = !old.parts.empty() ? old_words : (in_use ? hp_words : 0);
    const std::size_t first_budget = saturating_sub(kTargetWords, base);
    const std::size_t later_budget = saturating_sub(kTargetWords, hp_words);

    std::vector<Piece> pieces = cut_long_paragraph(text, first_budget, later_budget);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Record r;
      r.heading_path = current;
      r.body_words = pieces[i].words;
      if (i == 0 && !old.parts.empty()) {
        // The waiting headings open the first piece.
        r.text = join(old.parts, kPartSeparator);
        r.text += kPartSeparator;
        r.text += pieces[i].text;
        r.text_words = old_words + pieces[i].words;
      } else {
        r.text = std::move(pieces[i].text);
        r.text_words = pieces[i].words;
        if (i > 0 || in_use) {
          r.prefix = hp;
          r.prefix_words = hp_words;
        }
      }
      records_.push_back(std::move(r));
    }

    // The last piece is already a record, so following text starts a new chunk under the same
    // headings.
    acc_.prefix = std::move(hp);
    acc_.prefix_words = hp_words;
    acc_.words = hp_words;
  }

  std::vector<HeadingEntry> stack_;  // strictly increasing levels
  Accumulator acc_;
  std::vector<Record> records_;
  std::vector<std::size_t> page_starts_;  // record counts at each page break, non-decreasing
};

// ---------------------------------------------------------------------------------------------
// Merging small records and finishing.

inline std::vector<Record> merge_small(std::vector<Record> records) {
  std::vector<Record> merged;
  merged.reserve(records.size());
  for (Record& d : records) {
    if (d.body_words < kSmallChunkBodyWords && !merged.empty()) {
      Record& l = merged.back();
      // The prefix of d is neither counted nor copied, as the merged text already has a beginning.
      // A predecessor of 380 words with a prefix of 10 can take 160 more, but not 161.
      if (l.page_index == d.page_index && l.text_words + l.prefix_words + d.text_words <= kMergeLimitWords) {
        l.text += kPartSeparator;
        l.text += d.text;
        l.text_words += d.text_words;
        l.heading_path = common_leading_run(l.heading_path, d.heading_path);
        l.body_words += d.body_words;
        continue;
      }
    }
    merged.push_back(std::move(d));
  }

  if (merged.size() >= 2) {
    Record& first = merged[0];
    Record& second = merged[1];
    if (first.body_words < kSmallChunkBodyWords && first.page_index == second.page_index &&
        first.text_words + first.prefix_words + second.text_words <= kMergeLimitWords) {
      // The prefix of the first record becomes ordinary text here, so its words are added to
      // text_words below.
      std::string text = first.prefix.empty() ? std::move(first.text) : first.prefix + std::string(kPartSeparator) + first.text;
      text += kPartSeparator;
      text += second.text;
      second.text = std::move(text);
      second.text_words += first.text_words + first.prefix_words;
      second.heading_path = common_leading_run(first.heading_path, second.heading_path);
      second.body_words += first.body_words;
      second.prefix.clear();
      second.prefix_words = 0;
      // Last on purpose: both references point into the vector and must not be used after the
      // erase.
      merged.erase(merged.begin());
    }
  }
  return merged;
}

inline std::vector<Chunk> finish_chunks(std::vector<Record> records, bool single_block, std::size_t& longest_prefix,
                                 std::size_t& most_prefix_words) {
  std::vector<Chunk> chunks;
  chunks.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    Record& r = records[k];
    // Measured before the prefix is moved into the text below.
    longest_prefix = std::max(longest_prefix, r.prefix.size());
    most_prefix_words = std::max(most_prefix_words, words_of(r.prefix));
    Chunk c;
    if (r.prefix.empty()) {
      c.text = std::move(r.text);
    } else {
      c.text = std::move(r.prefix);
      c.text += kPartSeparator;
      c.text += r.text;
    }
    // The identifier depends on the full text and the position, so it comes after prefix and text
    // are joined and after merging has settled the order.
    c.id = chunk_id(c.text, k);
    // Built before the path is moved away on the next line.
    c.context_header = join(r.heading_path, kPathSeparator);
    c.heading_path = std::move(r.heading_path);
    // A single block has no pages to tell apart, so page keeps its default; otherwise numbering
    // starts at 1 and is capped at the largest 32-bit value.
    if (!single_block) {
      constexpr std::size_t kMaxPage = std::numeric_limits<std::uint32_t>::max();
      c.page = static_cast<std::uint32_t>(std::min(r.page_index + 1, kMaxPage));
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace detail

// What the earlier chunker gives, with the longest heading prefix it repeated in front of a chunk
// (bytes and words).
struct Outcome {
  // Empty if the blocks are blank or give no records; when set, it holds at least one chunk.
  std::optional<std::vector<Chunk>> chunks;
  std::size_t longest_prefix = 0;
  std::size_t most_prefix_words = 0;
};

inline Outcome chunk_document(std::span<const TextBlock> blocks) {
  using namespace detail;
  Outcome out;
  if (std::all_of(blocks.begin(), blocks.end(), [](const TextBlock& b) { return is_blank(b.text); })) {
    return out;
  }

  RecordBuilder builder;
  std::vector<Element> elements;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Fed for blank blocks too, so page numbers follow the blocks' positions.
    if (i > 0) builder.feed(Element{ElementKind::page_break, {}, {}});
    // Declared outside the branch because text may view it until parsing is done.
    std::string sanitized;
    std::string_view text = blocks[i].text;
    if (!unicode::is_valid_utf8(text)) {
      sanitized = unicode::sanitize_utf8(text);
      text = sanitized;
    }
    elements.clear();
    BlockParser(elements).parse(text);
    for (Element& e : elements) builder.feed(std::move(e));
  }

  out.longest_prefix = builder.longest_prefix;
  out.most_prefix_words = builder.most_prefix_words;
  std::vector<Record> records = merge_small(std::move(builder).finish());
  if (records.empty()) return out;
  out.chunks = finish_chunks(std::move(records), blocks.size() == 1, out.longest_prefix, out.most_prefix_words);
  return out;
}

}  // namespace velmorrith::earlier_chunker

