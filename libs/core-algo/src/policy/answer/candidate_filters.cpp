// Passage and candidate filters of the instant answer.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "policy/answer/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/table_rows.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer.hpp"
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
