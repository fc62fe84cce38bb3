// Passage and candidate filters of the instant answer.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/table_rows.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

bool word_char(char32_t c) { return c == U'-' || text::is_alphanumeric(c); }

std::string_view trim_to_word_chars(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = b;
    if (word_char(unicode::decode_next(s, n))) break;
    b = n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t p = e;
    if (word_char(unicode::decode_prev(s, p))) break;
    e = p;
  }
  return s.substr(b, e - b);
}

const AnswerPassage* code_passage(std::span<const AnswerPassage> passages, std::string_view id) {
  for (const AnswerPassage& p : passages) {
    if (p.id == id && is_code_path(p.source_path)) return &p;
  }
  return nullptr;
}

SentenceSpan span_of(const AnswerCandidate& c) { return {c.source_id, c.text, c.start, c.end, c.ordinal}; }

}  // namespace

std::vector<std::optional<std::string>> next_chunk_texts(std::span<const AnswerPassage> passages, std::size_t n) {
  const std::size_t heads = std::min(n, passages.size());
  std::vector<std::optional<std::string>> out(passages.size());
  for (std::size_t i = 0; i < heads; ++i) {
    const std::optional<std::string>& next = passages[i].next_text;
    if (!next) continue;
    bool is_head = false;
    for (std::size_t h = 0; h < heads && !is_head; ++h) is_head = passages[h].text == *next;
    if (!is_head) out[i] = passages[i].text + "\n\n" + *next;
  }
  return out;
}

std::vector<std::string_view> same_file_texts(std::span<const AnswerPassage> passages, std::size_t chosen) {
  if (chosen >= passages.size()) {
    std::fputs("instant_answer::same_file_texts: chosen passage outside the list\n", stderr);
    std::abort();
  }
  std::vector<std::string_view> out;
  for (const AnswerPassage& p : passages) {
    if (p.source_path == passages[chosen].source_path) out.push_back(p.text);
  }
  return out;
}

std::optional<PassageSegment> section_at(std::vector<PassageSegment> segments, std::size_t key) {
  for (PassageSegment& s : segments) {
    if (s.start == key) return std::move(s);
  }
  return std::nullopt;
}

std::vector<const AnswerPassage*> search_order(std::span<const AnswerPassage> passages, std::size_t n,
                                               std::span<const std::string> key_words) {
  const std::size_t top = std::min(n, passages.size());
  std::vector<const AnswerPassage*> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, top); ++i) out.push_back(&passages[i]);
  for (std::size_t i = 5; i < top; ++i) {
    for (const std::string& w : key_words) {
      if (bridge::contains_whole_word(passages[i].text, w)) {
        out.push_back(&passages[i]);
        break;
      }
    }
  }
  for (std::size_t i = top; i < passages.size(); ++i) out.push_back(&passages[i]);
  return out;
}

namespace {
// Calls `use` with each token of the line, trimmed to word characters, that neither opens the
// line nor follows a token ending a sentence; `use` returns true to stop.
template <class Use>
bool each_mid_sentence_word(std::string_view line, Use use) {
  const std::vector<std::string_view> tokens = unicode::split_white_space(line);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view prev = tokens[i - 1];
    if (!prev.empty() && (prev.ends_with('.') || prev.ends_with('!') || prev.ends_with('?') || prev.ends_with(':'))) {
      continue;
    }
    if (use(trim_to_word_chars(tokens[i]))) return true;
  }
  return false;
}
}  // namespace

bool used_mid_sentence(std::string_view text, std::string_view word) {
  return each_mid_sentence_word(text, [&](std::string_view w) { return w == word; });
}

bool used_mid_sentence_in_passages(std::span<const AnswerPassage> passages, std::string_view word) {
  for (const AnswerPassage& p : passages) {
    for (std::string_view line : text::split_lines(p.text)) {
      if (used_mid_sentence(line, word)) return true;
    }
  }
  return false;
}

std::unordered_set<std::string_view> mid_sentence_words(std::span<const AnswerPassage> passages) {
  std::unordered_set<std::string_view> out;
  for (const AnswerPassage& p : passages) {
    for (std::string_view line : text::split_lines(p.text)) {
      each_mid_sentence_word(line, [&](std::string_view w) {
        out.insert(w);
        return false;
      });
    }
  }
  return out;
}

std::size_t best_overlap(std::span<const std::string_view> texts, const WordSet& set, std::size_t floor) {
  std::size_t best = floor;
  for (std::string_view t : texts) best = std::max(best, overlap_count(set, t));
  return best;
}

std::vector<std::string_view> texts_with_overlap(std::span<const std::string_view> texts, const WordSet& set,
                                                 std::size_t count) {
  std::vector<std::string_view> out;
  for (std::string_view t : texts) {
    if (overlap_count(set, t) == count) out.push_back(t);
  }
  return out;
}

std::vector<std::string> code_like_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t n = pos;
    if (!word_char(unicode::decode_next(text, n))) {
      pos = n;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t m = pos;
      if (!word_char(unicode::decode_next(text, m))) break;
      pos = m;
    }
    const std::string_view piece = text.substr(start, pos - start);
    if (piece.front() >= 'A' && piece.front() <= 'Z' && piece.find_first_of("0123456789") != std::string_view::npos) {
      out.push_back(unicode::to_lower(piece));
    }
  }
  return out;
}

std::vector<std::string> distinctive_words(std::vector<std::string> question_words,
                                           std::span<const std::vector<std::string>> passage_words) {
  std::vector<std::string> out;
  for (std::string& w : question_words) {
    if (answer_words::in(answer_words::kMarginStopWords, w)) continue;
    std::size_t holding = 0;
    for (const std::vector<std::string>& list : passage_words) holding += has_similar_word(list, w) ? 1 : 0;
    if (2 * holding <= passage_words.size()) out.push_back(std::move(w));
  }
  return out;
}

void drop_commentary(std::vector<AnswerCandidate>& candidates, std::string_view passage_text) {
  std::erase_if(candidates, [&](const AnswerCandidate& c) {
    return extract::code::is_commentary(passage_text, span_of(c)) || extract::code::is_boilerplate_line(c.text);
  });
}

namespace {

bool blank_line(std::string_view line) { return unicode::trim(line).empty(); }

bool is_fence_line(std::string_view line) { return unicode::trim_start(line).starts_with("```"); }

// The non-blank lines of a text, fence lines left out.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : text::split_lines(text)) {
    if (!blank_line(line) && !is_fence_line(line)) out.push_back(unicode::trim(line));
  }
  return out;
}

// A line of C-like code: it ends a statement or opens or closes a block, or is a preprocessor
// line. Wrapped prose seldom ends a line so, and half the lines must.
bool is_code_statement(std::string_view line) {
  if (line.empty()) return false;
  const char last = line.back();
  if (last == ';' || last == '{' || last == '}') return true;
  for (std::string_view p : {"#include", "#define", "#ifdef", "#ifndef", "#endif", "#if "}) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// A line of a heading list: a heading, a contents line, a title line or one capitalised word,
// once a section number ("2.", "1.2", "Chapter 1.") is taken off its front; a bare number too.
bool heading_like_line(std::string_view line) {
  if (sentence::heading_level(line) || sentence::is_contents_line(line)) return true;
  std::string_view t = unicode::trim(line);
  if (t.starts_with("Chapter ") || t.starts_with("Section ") || t.starts_with("Part ")) {
    t.remove_prefix(t.find(' ') + 1);
  }
  std::size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  const bool numbered = n > 0;
  t = unicode::trim_start(t.substr(n));
  if (t.empty()) return numbered;
  if (sentence::is_title_line(t)) return true;
  // One word, capitalised, without closing punctuation ("Introduction").
  if (t.find(' ') != std::string_view::npos) return false;
  std::size_t pos = 0;
  if (!unicode::is_uppercase(unicode::decode_next(t, pos))) return false;
  for (std::size_t p = pos; p < t.size();) {
    if (!unicode::is_alphabetic(unicode::decode_next(t, p))) return false;
  }
  return true;
}

// Bytes inside tags ("<name ...>", "</name>", "<?...?>", "<!...>").
std::size_t tag_bytes(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('<', at + 1)) {
    const char c = text[at + 1];
    const bool opens = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '?' || c == '!';
    if (!opens) continue;
    const std::size_t close = text.find('>', at + 1);
    if (close == std::string_view::npos) break;
    // A tag holds no line break of its own beyond a short attribute list.
    if (close - at > 200) continue;
    n += close - at + 1;
    at = close;
  }
  return n;
}

std::size_t non_space_bytes(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r';
  }));
}

// A navigation menu or title bar flattened into one line ("Main Menu Home Introduction
// Documentation ..."): most of its words capitalised, or a run of seven capitalised words with
// no punctuation between them, where prose names a product or a licence in four or five. Words
// in capitals only ("QEMU", "API") count as capitalised in a run, and for neither side of the
// share.
bool is_title_run(std::string_view text) {
  constexpr std::size_t kLongRun = 7;
  std::size_t words = 0, titled = 0, run = 0;
  for (std::string_view w : unicode::split_white_space(text)) {
    std::size_t pos = 0;
    bool upper_first = false, lower_rest = false, any_letter = false, first = true;
    while (pos < w.size()) {
      const char32_t c = unicode::decode_next(w, pos);
      if (!unicode::is_alphabetic(c)) continue;
      const bool up = unicode::is_uppercase(c);
      if (first) {
        upper_first = up;
        first = false;
      } else if (!up) {
        lower_rest = true;
      }
      any_letter = true;
    }
    run = any_letter && upper_first ? run + 1 : 0;
    if (run >= kLongRun) return true;
    const char last = w.back();
    if (last == ',' || last == '.' || last == ';' || last == ':' || last == '!' || last == '?') run = 0;
    if (!any_letter || (upper_first && !lower_rest)) continue;
    ++words;
    titled += upper_first ? 1 : 0;
  }
  return words >= 10 && titled * 20 >= words * 9;
}

}  // namespace

bool is_markup_or_code(std::string_view text) {
  const std::vector<std::string_view> lines = content_lines(text);
  if (lines.empty()) return false;
  if (text.find("<?xml") != std::string_view::npos || text.find("<!DOCTYPE") != std::string_view::npos ||
      text.find("<!doctype") != std::string_view::npos) {
    return true;
  }
  if (3 * tag_bytes(text) >= non_space_bytes(text)) return true;
  const std::size_t code = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_code_statement));
  return 2 * code >= lines.size();
}

bool is_page_furniture(std::string_view text) {
  const std::vector<std::string_view> lines = content_lines(text);
  if (lines.empty()) return false;
  if (is_markup_or_code(text)) return true;
  // A table is data, however capitalised its cells.
  if (std::all_of(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with('|'); })) return false;
  // Headings, title lines and contents lines, one to a line: a table of contents or a heading list.
  const std::size_t heads = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), heading_like_line));
  if (lines.size() >= 3 && 4 * heads >= 3 * lines.size()) return true;
  return is_title_run(text);
}

namespace {

// Whether every line of the span is heading-like and so are most of the lines around it: two
// above, two below, at least three in all.
bool in_heading_list(std::string_view text, const SentenceSpan& s) {
  const std::vector<std::string_view> own = content_lines(s.text);
  if (own.empty() || !std::all_of(own.begin(), own.end(), heading_like_line)) return false;
  std::size_t b = s.start;
  for (int k = 0; k < 3 && b > 0; ++k) {
    const std::size_t nl = text.rfind('\n', b - 1);
    b = nl == std::string_view::npos ? 0 : nl;
  }
  std::size_t e = s.end;
  for (int k = 0; k < 3 && e < text.size(); ++k) {
    const std::size_t nl = text.find('\n', e + 1);
    e = nl == std::string_view::npos ? text.size() : nl;
  }
  const std::vector<std::string_view> around = content_lines(text.substr(b, e - b));
  const std::size_t heads = static_cast<std::size_t>(std::count_if(around.begin(), around.end(), heading_like_line));
  return around.size() >= 3 && 4 * heads >= 3 * around.size();
}

}  // namespace

bool asks_about_code(std::string_view question) {
  // "where" opens code questions for the code preference; a "where" over a manual is prose.
  const std::vector<std::string_view> words = unicode::split_white_space(question);
  const bool where = !words.empty() && unicode::to_lower(text::trim_non_alnum(words.front())) == "where";
  return extract::code::looks_like_code_question(question) && !where;
}

namespace {

// A sentence the splitter ran on over lines of furniture (a heading glued on above it, a
// listing's markup or code inside or after it) keeps only its own lines: it is cut at each
// markup or code line into the runs of lines between them, and a run loses the heading-like lines
// at its front. Each run keeps its place in the passage.
std::vector<SentenceSpan> without_furniture_lines(const SentenceSpan& s, bool code_question) {
  const std::vector<std::string_view> lines = text::split_lines(s.text);
  if (lines.size() < 2) return {s};
  std::vector<SentenceSpan> out;
  std::size_t run = 0;  // first line of the current run
  auto close = [&](std::size_t end_line) {
    std::size_t first = run;
    while (first < end_line && (blank_line(lines[first]) || heading_like_line(lines[first]))) ++first;
    std::size_t last = end_line;
    while (last > first && blank_line(lines[last - 1])) --last;
    if (first == last) return;
    const std::size_t b = static_cast<std::size_t>(lines[first].data() - s.text.data());
    const std::size_t e = static_cast<std::size_t>(lines[last - 1].data() - s.text.data()) + lines[last - 1].size();
    out.push_back({s.source, s.text.substr(b, e - b), s.start + b, s.start + e, s.index});
  };
  bool cut = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (code_question || blank_line(lines[i]) || !is_markup_or_code(unicode::trim(lines[i]))) continue;
    close(i);
    run = i + 1;
    cut = true;
  }
  close(lines.size());
  if (!cut && out.size() == 1 && out.front().text == s.text) return {s};
  return out;
}

// Whether the span ends with ":" and the lines after it, up to the next blank line (at most 12,
// after at most one blank line), are markup or code.
bool introduces_markup_or_code(std::string_view text, const SentenceSpan& s) {
  if (!unicode::trim_end(s.text).ends_with(':')) return false;
  std::size_t at = text.find('\n', s.end);
  if (at == std::string_view::npos) return false;
  std::size_t b = std::string_view::npos, e = 0, lines = 0;
  bool skipped_blank = false;
  // Line by line from the lead-in's end: no more of the passage is read than the block.
  for (std::size_t pos = at + 1; pos < text.size() && lines < 12;) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (blank_line(text.substr(pos, end - pos))) {
      if (b != std::string_view::npos || skipped_blank) break;
      skipped_blank = true;
    } else {
      if (b == std::string_view::npos) b = pos;
      e = end;
      ++lines;
    }
    pos = end + 1;
  }
  return b != std::string_view::npos && is_markup_or_code(text.substr(b, e - b));
}

// The fenced blocks of a text ("```" line to "```" line, an unclosed one to the end), as byte
// ranges, in one pass.
std::vector<std::pair<std::size_t, std::size_t>> fenced_blocks(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t open = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (is_fence_line(text.substr(pos, end - pos))) {
      if (open == std::string_view::npos) {
        open = pos;
      } else {
        out.emplace_back(open, end);
        open = std::string_view::npos;
      }
    }
    pos = end + 1;
  }
  if (open != std::string_view::npos) out.emplace_back(open, text.size());
  return out;
}

}  // namespace

void drop_furniture(std::vector<SentenceSpan>& spans, std::span<const AnswerPassage> passages,
                    std::string_view question) {
  const bool code_question = asks_about_code(question);
  auto passage_of = [&](const SentenceSpan& s) -> const AnswerPassage* {
    for (const AnswerPassage& p : passages) {
      if (p.id == s.source) return &p;
    }
    return nullptr;
  };
  std::vector<SentenceSpan> pieces;
  pieces.reserve(spans.size());
  for (SentenceSpan& s : spans) {
    const AnswerPassage* passage = passage_of(s);
    const bool own_text = passage && !is_code_path(passage->source_path) && s.start <= s.end &&
                          s.end <= passage->text.size() &&
                          std::string_view(passage->text).substr(s.start, s.end - s.start) == s.text;
    if (!own_text) {
      pieces.push_back(std::move(s));
      continue;
    }
    for (SentenceSpan& piece : without_furniture_lines(s, code_question)) pieces.push_back(std::move(piece));
  }
  spans = std::move(pieces);
  std::map<const AnswerPassage*, std::vector<std::pair<std::size_t, std::size_t>>> fences;
  for (const AnswerPassage& p : passages) fences.emplace(&p, fenced_blocks(p.text));
  std::erase_if(spans, [&](const SentenceSpan& s) {
    // A piece of nothing but marks (the fences left between two listings) says nothing.
    if (std::none_of(s.text.begin(), s.text.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 static_cast<unsigned char>(c) >= 0x80;
        })) {
      return true;
    }
    const AnswerPassage* passage = passage_of(s);
    if (passage && is_code_path(passage->source_path)) return extract::code::is_boilerplate_line(s.text);
    auto furniture = [&](std::string_view t) {
      return code_question ? is_page_furniture(t) && !is_markup_or_code(t) : is_page_furniture(t);
    };
    if (furniture(s.text)) return true;
    if (!passage || s.start > s.end || s.end > passage->text.size()) return false;
    // A piece of a heading list that the sentence splitter cut at its numbers ("1.",
    // "Introduction\n2.") is judged with the lines around it.
    if (in_heading_list(passage->text, s)) return true;
    // A lead-in is shown with what it introduces: a listing of markup or code makes it furniture.
    if (!code_question && introduces_markup_or_code(passage->text, s)) return true;
    // A line of a fenced block is shown with its block: the block is judged too.
    // The blocks are in text order and never overlap: the one that could hold the span is the
    // last to begin at or before it.
    const auto& blocks = fences[passage];
    auto it = std::upper_bound(blocks.begin(), blocks.end(), s.start,
                               [](std::size_t at, const std::pair<std::size_t, std::size_t>& b) { return at < b.first; });
    if (it == blocks.begin()) return false;
    const auto [b, e] = *std::prev(it);
    return s.end <= e && furniture(std::string_view(passage->text).substr(b, e - b));
  });
}

void drop_unscoped_code(std::vector<AnswerCandidate>& candidates, std::span<const AnswerPassage> passages) {
  std::erase_if(candidates, [&](const AnswerCandidate& c) {
    const AnswerPassage* p = code_passage(passages, c.source_id);
    return p && !extract::code::enclosing_symbol(p->text, span_of(c));
  });
}

std::vector<std::string_view> asked_symbols(std::span<const AnswerCandidate> candidates,
                                            std::span<const AnswerPassage> passages, std::string_view question) {
  std::vector<std::string_view> out;
  for (const AnswerCandidate& c : candidates) {
    const AnswerPassage* p = code_passage(passages, c.source_id);
    if (!p) continue;
    if (auto s = extract::code::question_symbol(question, p->text, span_of(c))) out.push_back(*s);
  }
  return out;
}

void keep_asked_symbols(std::vector<AnswerCandidate>& candidates, std::span<const AnswerPassage> passages,
                        std::span<const std::string_view> symbols) {
  std::erase_if(candidates, [&](const AnswerCandidate& c) {
    const AnswerPassage* p = code_passage(passages, c.source_id);
    if (!p) return false;
    const std::optional<std::string_view> s = extract::code::enclosing_symbol(p->text, span_of(c));
    return s && std::find(symbols.begin(), symbols.end(), *s) == symbols.end();
  });
}

std::vector<SentenceSpan> prose_sentences(std::span<const AnswerPassage> passages) {
  std::vector<SentenceSpan> out;
  for (const AnswerPassage& p : passages) {
    if (is_code_path(p.source_path)) continue;
    for (SentenceSpan& s : sentence::passage_sentences(p)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<PassageSegment> drop_table_rows(std::vector<PassageSegment> segments) {
  std::erase_if(segments, [](const PassageSegment& s) { return s.label.has_value(); });
  return segments;
}

std::vector<std::string> span_texts(std::span<const PassageSegment* const> segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const PassageSegment* s : segments) out.push_back(s->heading ? *s->heading + ": " + s->text : s->text);
  return out;
}

}  // namespace velmorrith::instant_answer
