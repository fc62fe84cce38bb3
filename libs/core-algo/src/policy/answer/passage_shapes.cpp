// Passage shapes of the instant answer: sentence spans, bulleted lists, table rows and clauses.

#include <algorithm>

#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// Calls f(line, offset) for each piece between line feeds (the last piece even when empty);
// `line` excludes its line feed.
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (true) {
    const std::size_t nl = text.find('\n', at);
    // The search can start exactly at the end of the text, which `find` and `substr` both accept:
    // "a\n" gives "a" at 0 and then an empty piece at 2.
    if (nl == std::string_view::npos) {
      f(text.substr(at), at);
      return;
    }
    f(text.substr(at, nl - at), at);
    at = nl + 1;
  }
}

bool is_table_line(std::string_view line) { return unicode::trim_start(line).starts_with('|'); }

// The outer trim comes first so that a line feed or carriage return after the closing bar can't
// hide it. Inner empty cells are kept, so columns stay aligned: "| a || b |" gives "a", "" and
// "b". The cells are views into `line`.
std::vector<std::string_view> cells_of(std::string_view line) {
  std::string_view t = unicode::trim(line);
  while (t.starts_with('|')) t.remove_prefix(1);
  while (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string_view> cells;
  while (true) {
    const std::size_t bar = t.find('|');
    cells.push_back(unicode::trim(t.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    t.remove_prefix(bar + 1);
  }
  return cells;
}

// "|---|:--:|" passes. An empty cell fails the row, so a blank line or a row of bare bars never
// counts as a separator.
bool is_separator_row(std::string_view line) {
  for (std::string_view cell : cells_of(line)) {
    if (cell.empty() || cell.find_first_not_of("-:") != std::string_view::npos) return false;
  }
  return true;
}

// The nearest heading line among the lines wholly or partly before `start`, without its marks.
// A heading line's title: the line without its hashes and outer white space.
std::optional<std::string> heading_title(std::string_view line) {
  // Lines are cut at the line feed alone, so text with CRLF endings still carries a carriage
  // return here.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!sentence::heading_level(line)) return std::nullopt;
  std::string_view t = unicode::trim_start(line);
  while (t.starts_with('#')) t.remove_prefix(1);
  return std::string(unicode::trim(t));
}

// The heading nearest before a position: the text's part of the line holding the position, if
// it is a heading, else the last heading line above it. Positions come in increasing order (the
// spans' starts), so each line is read once; a position before the last one reads again from
// the top.
class HeadingsBefore {
 public:
  explicit HeadingsBefore(std::string_view text) : text_(text) {}

  std::optional<std::string> at(std::size_t start) {
    // The clamp keeps the `substr` calls below in range and lets the scan end at the end of the
    // text.
    start = std::min(start, text_.size());
    if (start < line_begin_) {
      line_begin_ = 0;
      next_feed_ = std::string_view::npos;
      last_.reset();
    }
    while (true) {
      // The cached feed is searched again only once `line_begin_` has passed it, so several spans
      // starting on one long line cost one search. The text's size stands for "no further feed";
      // since `start` is at most that size, the loop then stops.
      if (next_feed_ == std::string_view::npos || next_feed_ < line_begin_) {
        next_feed_ = text_.find('\n', line_begin_);
        if (next_feed_ == std::string_view::npos) next_feed_ = text_.size();
      }
      // A feed at `start` itself doesn't end a line above it, so that line still holds the
      // position. For "# A\nfoo" and start 4, the feed at 3 is passed, "A" is stored and
      // `line_begin_` becomes 4.
      if (next_feed_ >= start) break;
      if (auto h = heading_title(text_.substr(line_begin_, next_feed_ - line_begin_))) last_ = std::move(h);
      line_begin_ = next_feed_ + 1;
    }
    // Only the part before `start` is tested, so a span starting inside a heading line sees a
    // shortened title. The result isn't stored in `last_`, because a later position on the same
    // line may see more of it.
    if (auto h = heading_title(text_.substr(line_begin_, start - line_begin_))) return h;
    return last_;
  }

 private:
  std::string_view text_;
  std::size_t line_begin_ = 0;                       // where the line holding the last position starts
  std::size_t next_feed_ = std::string_view::npos;  // the first line feed at or after line_begin_
  std::optional<std::string> last_;                  // the last heading of the lines above it
};

std::optional<std::string> copy_of(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Only the first character of each word is read, so a capital behind an opening quote or bracket
// doesn't count.
bool has_uppercase_initial_word(std::string_view clause) {
  for (std::string_view w : unicode::split_white_space(clause)) {
    std::size_t pos = 0;
    const char32_t c = unicode::decode_next(w, pos);
    if ((c >= U'A' && c <= U'Z') || (c >= 0x80 && unicode::is_uppercase(c))) return true;
  }
  return false;
}

// Entries must be lower case, since they are compared with a clause's lower-cased first word.
constexpr std::string_view kClausePronouns[] = {"he",   "it",   "she",  "his",   "her",   "its",
                                                "who",  "they", "this", "their", "which", "whose"};

}  // namespace

std::vector<SentenceSpan> split_passage(const AnswerPassage& passage) {
  if (!is_code_path(passage.source_path)) return sentence::split_sentences(passage.id, passage.text);
  std::vector<SentenceSpan> pieces = extract::code::split_code_sentences(passage.id, passage.text);
  // Code pieces that sit under a comment or hold an import block are dropped; the pieces left keep
  // their order and their offsets into the passage text.
  std::erase_if(pieces, [&](const SentenceSpan& p) {
    return extract::code::has_comment_above(passage.text, p) || extract::code::is_import_block(p.text);
  });
  return pieces;
}

bool is_bullet_list(std::string_view text) {
  std::size_t items = 0;
  bool all = true;
  each_line(text, [&](std::string_view line, std::size_t) {
    std::string_view t = unicode::trim(line);
    if (t.empty()) return;
    ++items;
    // Only the front is trimmed here: trimming both ends would turn an item holding just "- " into
    // "-", which no longer matches the marker.
    std::string_view lead = unicode::trim_start(line);
    if (!lead.starts_with("- ") && !lead.starts_with("* ")) all = false;
  });
  // One line is not a list, and a single unmarked line, such as an item's wrapped continuation,
  // makes the whole text fail.
  return items >= 2 && all;
}

std::vector<PassageSegment> table_rows(std::string_view passage_text, const SentenceSpan& span,
                                       std::optional<std::string_view> heading) {
  struct Line {
    std::string_view text;  // with its line feed
    std::size_t offset;
  };
  std::vector<Line> lines;
  // Both ends are clamped, the start to the clamped end, so `substr` can't throw and an inverted
  // span gives an empty body.
  const std::size_t end = std::min(span.end, passage_text.size());
  std::string_view body = passage_text.substr(std::min(span.start, end), end - std::min(span.start, end));
  std::size_t at = std::min(span.start, end);
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    const std::size_t len = nl == std::string_view::npos ? body.size() : nl + 1;
    if (is_table_line(body.substr(0, len))) lines.push_back({body.substr(0, len), at});
    body.remove_prefix(len);
    // Counting every line with its feed, table line or not, keeps `at` a true offset into the
    // passage.
    at += len;
  }
  std::vector<PassageSegment> out;
  std::vector<std::string_view> header;
  bool has_header = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    if (is_separator_row(line)) continue;
    // A row right before a separator becomes the header and yields no segment. A later such pair
    // replaces it, so a second table in the span gets its own labels.
    if (i + 1 < lines.size() && is_separator_row(lines[i + 1].text)) {
      header = cells_of(line);
      has_header = true;
      continue;
    }
    const std::string_view trimmed = unicode::trim(line);
    std::string label;
    if (has_header) {
      const std::vector<std::string_view> cells = cells_of(line);
      // Rows may have more or fewer cells than the header; only the pairs both have are labelled.
      // Header "|Name|Age|" with row "|Ann|5|" gives "Name: Ann; Age: 5".
      const std::size_t n = std::min(cells.size(), header.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) label += "; ";
        label.append(header[k]).append(": ").append(cells[k]);
      }
    } else {
      label = std::string(trimmed);
    }
    // The range starts after the leading white space but its end counts the line feed, so it can
    // be longer than the trimmed text stored with it.
    const std::size_t first = lines[i].offset + (line.size() - unicode::trim_start(line).size());
    out.push_back({span.source, std::string(trimmed), first, lines[i].offset + line.size(), span.index,
                   std::move(label), copy_of(heading)});
  }
  return out;
}

// Each span takes one of three shapes, tested in this order: bulleted list, table, plain sentence.
// The segments of one span share its index and heading.
std::vector<PassageSegment> passage_segments(const AnswerPassage& passage) {
  std::vector<PassageSegment> out;
  const std::string_view text = passage.text;
  HeadingsBefore headings(text);
  for (const SentenceSpan& s : split_passage(passage)) {
    const std::optional<std::string> heading = headings.at(s.start);
    if (is_bullet_list(s.text)) {
      // Items are cut from the passage text rather than from `s.text`, so that `s.start + off` is
      // their place in the passage.
      each_line(text.substr(s.start, s.end - s.start), [&](std::string_view line, std::size_t off) {
        std::string_view t = unicode::trim(line);
        if (t.empty()) return;
        const std::size_t first = s.start + off + (line.size() - unicode::trim_start(line).size());
        out.push_back({s.source, std::string(t), first, first + t.size(), s.index, std::nullopt, heading});
      });
      continue;
    }
    bool table = false;
    // One table line is enough to treat the span as a table; its other lines then yield no
    // segment.
    each_line(s.text, [&](std::string_view line, std::size_t) { table = table || is_table_line(line); });
    if (table) {
      std::optional<std::string_view> h;
      // `h` only views `heading`, which outlives the call; `table_rows` copies it into each row.
      if (heading) h = *heading;
      for (PassageSegment& row : table_rows(text, s, h)) out.push_back(std::move(row));
      continue;
    }
    out.push_back({s.source, s.text, s.start, s.end, s.index, std::nullopt, heading});
  }
  return out;
}

// Returns false only when the clauses sharing the most words with the question hold a capitalised
// word but not the phrase, and some other clause shares fewer. With counts 2 and 0, a phrase found
// only in the second clause gives false. Every case that can't tell the clauses apart returns
// true.
bool clause_mentions_phrase(std::string_view text, std::string_view question, std::string_view phrase) {
  std::string normal;
  // Single spaces let ", and " match even where the text breaks the line inside it.
  for (std::string_view w : unicode::split_white_space(text)) {
    if (!normal.empty()) normal.push_back(' ');
    normal.append(w);
  }
  std::vector<std::string> clauses;
  auto add_piece = [&](std::string_view piece) {
    piece = unicode::trim(piece);
    if (piece.empty()) return;  // a trailing ";" starts no clause
    std::string_view first = piece.substr(0, piece.find(' '));
    const std::string lowered = unicode::to_lower(first);
    const bool joins = std::find(std::begin(kClausePronouns), std::end(kClausePronouns), lowered) !=
                       std::end(kClausePronouns);
    // A piece opening with a pronoun continues the clause before it: "Ann runs the lab; she lives
    // in Rome" stays one clause, so the phrase may stand in either half. The first piece has
    // nothing to join and starts a clause whatever its first word.
    if (!clauses.empty() && joins) {
      clauses.back().push_back(' ');
      clauses.back().append(piece);
    } else {
      clauses.emplace_back(piece);
    }
  };
  std::string_view rest = normal;
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (true) {
      const std::size_t and_at = part.find(", and ");
      add_piece(part.substr(0, and_at));
      if (and_at == std::string_view::npos) break;
      // Six is the length of ", and ", so the next piece starts at its own first word, which the
      // pronoun test reads.
      part.remove_prefix(and_at + 6);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (clauses.size() < 2) return true;
  const WordSet q = content_words(question);
  std::vector<std::size_t> counts;
  std::size_t best = 0;
  for (const std::string& c : clauses) {
    counts.push_back(shared_word_count(q, c));
    best = std::max(best, counts.back());
  }
  // No clause shares a word with the question, so there is no best clause to judge by.
  if (best == 0) return true;
  std::vector<const std::string*> top;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (counts[i] == best) top.push_back(&clauses[i]);
  }
  // All clauses tie, so none is preferred over another.
  if (top.size() == clauses.size()) return true;
  // Without a capitalised word, the best clauses show no sign of naming something else in place of
  // the phrase.
  if (std::none_of(top.begin(), top.end(), [](const std::string* c) { return has_uppercase_initial_word(*c); })) {
    return true;
  }
  return std::any_of(top.begin(), top.end(),
                     [&](const std::string* c) { return bridge::contains_whole_word(*c, phrase); });
}

}  // namespace velmorrith::instant_answer
