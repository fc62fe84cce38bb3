// Candidate answer sentences, the two tie gates on their final order and the bridge entities.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "policy/answer/segment_cache.hpp"
#include "velmorrith/core-algo/extract/answer_candidates.hpp"
#include "velmorrith/core-algo/extract/answer_words.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

using sentence::SentenceSpan;

// Terms that never count for coverage.
constexpr std::array<std::string_view, 35> COVERAGE_STOP_WORDS = {
    "what",  "which", "when", "where", "does", "have",  "with",  "that",  "this",   "there", "their", "they",
    "from",  "about", "many", "much",  "long", "often", "exact", "exactly", "were", "will",  "would", "could",
    "should", "into", "than", "them",  "then", "your",  "mine",  "only",  "also",   "some",  "every"};

// The first passage with the id whose path is a code path.
const AnswerPassage* code_passage(std::span<const AnswerPassage> passages, std::string_view id) {
  for (const AnswerPassage& p : passages) {
    // The path test is part of the search, so a prose passage that shares the id does not end it.
    // Callers read a null result as "this span is not code".
    if (p.id == id && is_code_path(p.source_path)) return &p;
  }
  return nullptr;
}

// Blank lines are skipped, so text with no visible line also passes. The caller's row count is
// what keeps such a span from being split.
bool is_table_span(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    if (unicode::trim(line).empty()) continue;
    if (!unicode::trim_start(line).starts_with('|')) return false;
  }
  return true;
}

// Decodes a whole code point rather than reading one byte, so a name that opens with an accented
// capital counts too.
bool begins_uppercase(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  const char32_t c = unicode::decode_next(text, pos);
  return (c >= 'A' && c <= 'Z') || unicode::is_uppercase(c);
}

bool has_heading_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    if (sentence::heading_level(line)) return true;
  }
  return false;
}

// Walks the smaller set and looks up in the larger, so the cost follows the shorter text. An empty
// set shares nothing, which means a question without content words yields no bridge entities.
bool shares_word(const WordSet& a, const WordSet& b) {
  const WordSet& small = a.size() <= b.size() ? a : b;
  const WordSet& large = a.size() <= b.size() ? b : a;
  for (const std::string& w : small) {
    if (large.contains(w)) return true;
  }
  return false;
}

SentenceSpan span_of(const AnswerCandidate& c) { return {c.source_id, c.text, c.start, c.end, c.ordinal}; }

// A code question is answered from code that declares a callable, not from any code line; where
// the question names signatures, only those.
void narrow_code_spans(std::vector<SentenceSpan>& spans, std::span<const AnswerPassage> passages,
                       std::string_view question) {
  // Gives null for a span of a prose passage; both erase steps below keep such spans, so only code
  // is ever narrowed.
  auto code_text = [&](const SentenceSpan& s) -> const AnswerPassage* { return code_passage(passages, s.source); };
  if (extract::code::looks_like_code_question(question)) {
    // Without this check a code question would lose all its code spans when none of them declares
    // a callable.
    const bool any_named = std::any_of(spans.begin(), spans.end(), [&](const SentenceSpan& s) {
      const AnswerPassage* p = code_text(s);
      return p && extract::code::callable_name(p->text, s).has_value();
    });
    if (any_named) {
      std::erase_if(spans, [&](const SentenceSpan& s) {
        const AnswerPassage* p = code_text(s);
        return p && !extract::code::callable_name(p->text, s).has_value();
      });
    }
  }
  std::vector<std::string> named;
  for (const SentenceSpan& s : spans) {
    if (const AnswerPassage* p = code_text(s)) {
      if (auto n = extract::code::callable_named_in_question(question, p->text, s)) named.emplace_back(*n);
    }
  }
  if (named.empty()) return;
  // Removes a code span only if it has a callable name and that name is not among those the
  // question uses. With spans for foo and bar and a question naming foo, bar goes, while prose and
  // code without a callable name stay.
  std::erase_if(spans, [&](const SentenceSpan& s) {
    const AnswerPassage* p = code_text(s);
    if (!p) return false;
    auto n = extract::code::callable_name(p->text, s);
    return n && std::find(named.begin(), named.end(), *n) == named.end();
  });
}

// The rows of prose tables of more than TABLE_SPLIT_ROWS rows replace their spans, so a long
// table offers its rows as candidates rather than one block.
std::vector<PassageSegment> split_long_tables(std::vector<SentenceSpan>& spans,
                                              std::span<const AnswerPassage> passages) {
  std::vector<PassageSegment> rows;
  for (const AnswerPassage& p : passages) {
    if (is_code_path(p.source_path)) continue;
    for (const SentenceSpan& s : spans) {
      if (s.source != p.id || !is_table_span(s.text)) continue;
      std::vector<PassageSegment> r = table_rows(p.text, s, std::nullopt);
      // The limit applies to each table by itself and is strict: a table of exactly
      // TABLE_SPLIT_ROWS rows stays one block.
      if (r.size() > TABLE_SPLIT_ROWS) rows.insert(rows.end(), std::make_move_iterator(r.begin()),
                                                   std::make_move_iterator(r.end()));
    }
  }
  if (rows.empty()) return rows;
  std::vector<SentenceSpan> out;
  for (SentenceSpan& s : spans) {
    bool replaced = false;
    for (const PassageSegment& row : rows) {
      // A row belongs to the span of the same source whose offsets enclose it. Its rows are pushed
      // where the span stood, so the order of the other spans is unchanged.
      if (row.source_id == s.source && row.start >= s.start && row.end <= s.end) {
        out.push_back({row.source_id, row.text, row.start, row.end, row.ordinal});
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(s));
  }
  spans = std::move(out);
  // The rows go back to the caller as well, because their labels are needed later and the spans do
  // not carry them.
  return rows;
}

// A passage (or its appended chunk) that opens with a pronoun takes the last sentence
// before it as the antecedent of its first paragraph's sentences.
std::vector<sentence::CandidateLabel> antecedent_notes(std::span<const SentenceSpan> spans,
                                                       std::span<const AnswerPassage> passages) {
  std::vector<sentence::CandidateLabel> notes;
  if (spans.empty()) return notes;
  for (const AnswerPassage& p : passages) {
    if (is_code_path(p.source_path)) continue;
    std::vector<std::pair<std::string_view, std::size_t>> pieces;
    if (p.prev_text) pieces.emplace_back(*p.prev_text, 0);
    // The next chunk counts as appended only when the passage text really ends with it and has
    // something before it. For a text of 500 bytes and a next chunk of 120, k is 380: bytes 0 to
    // 379 supply the antecedent and the opening sentence is sought from 380 on.
    if (p.next_text && p.next_text->size() < p.text.size() && p.text.ends_with(*p.next_text)) {
      const std::size_t k = p.text.size() - p.next_text->size();
      pieces.emplace_back(std::string_view(p.text).substr(0, k), k);
    }
    for (const auto& [piece, bound] : pieces) {
      const SentenceSpan* r = nullptr;
      // Takes the first match in list order, so it relies on the spans of a passage being sorted
      // by start. Headings are passed over because they are not the sentence that holds the
      // pronoun.
      for (const SentenceSpan& s : spans) {
        if (s.source == p.id && s.start >= bound && !sentence::heading_level(s.text)) {
          r = &s;
          break;
        }
      }
      if (!r || !sentence::starts_with_pronoun(r->text)) continue;
      const std::vector<SentenceSpan> before = sentence::split_sentences("", piece);
      const SentenceSpan* last = nullptr;
      // Searches backwards for the nearest sentence that is not a heading. The pointer refers into
      // the local vector, so the note has to be built before this round of the loop ends.
      for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (!sentence::heading_level(it->text)) {
          last = &*it;
          break;
        }
      }
      if (!last) continue;
      const std::string_view text = p.text;
      const std::size_t r_start = r->start;
      for (const SentenceSpan& s : spans) {
        // These bounds come before the substr below: they keep the unsigned difference from
        // wrapping and r_start within the text.
        if (s.source != p.id || s.start < r_start || s.start > text.size()) continue;
        // A blank line between the opening sentence and this one means a new paragraph has begun,
        // where the antecedent no longer applies.
        if (text.substr(r_start, s.start - r_start).find("\n\n") != std::string_view::npos) continue;
        notes.push_back({p.id, s.start, last->text});
      }
    }
  }
  return notes;
}

}  // namespace

// Returns one slot per passage, so indexes match the input; a slot stays empty beyond the first k,
// without a next chunk, or when that chunk is already the text of one of the first k. With k = 3
// and the first passage's next chunk equal to the third passage, slot 0 stays empty, which avoids
// offering the same text twice.
std::vector<std::optional<std::string>> extended_texts(std::span<const AnswerPassage> passages, std::size_t k) {
  const std::size_t top = std::min(k, passages.size());
  std::vector<std::optional<std::string>> out(passages.size());
  for (std::size_t i = 0; i < top; ++i) {
    const AnswerPassage& p = passages[i];
    if (!p.next_text) continue;
    bool avoided = false;
    for (std::size_t j = 0; j < top && !avoided; ++j) avoided = passages[j].text == *p.next_text;
    if (!avoided) out[i] = p.text + "\n\n" + *p.next_text;
  }
  return out;
}

// The steps depend on their order. Tables are split before the antecedent notes are made, since
// notes are keyed by source and start and must point at the final spans. After ranking, only the
// display text is changed; the text and offsets of a candidate stay as they were.
std::vector<AnswerCandidate> candidate_sentences(std::span<const AnswerPassage> passages, std::string_view question,
                                                 std::size_t cap) {
  std::vector<SentenceSpan> spans;
  for (const AnswerPassage& p : passages) {
    std::vector<SentenceSpan> s = split_passage(p);
    spans.insert(spans.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  }
  narrow_code_spans(spans, passages, question);
  drop_furniture(spans, passages, question);
  const std::vector<PassageSegment> rows = split_long_tables(spans, passages);
  const std::vector<sentence::CandidateLabel> notes = antecedent_notes(spans, passages);
  std::vector<AnswerCandidate> candidates = sentence::answer_candidates(question, spans, notes, cap);

  for (AnswerCandidate& c : candidates) {
    if (!rows.empty()) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const PassageSegment& r) {
        return r.source_id == c.source_id && r.start == c.start && r.label.has_value();
      });
      if (row != rows.end()) {
        // The display may hold more than the sentence itself, so just the part equal to the text
        // is exchanged for the row label. If that part is not found, the display is left alone.
        const std::size_t at = c.display.find(c.text);
        if (at != std::string::npos) c.display.replace(at, c.text.size(), *row->label);
        continue;
      }
    }
    const AnswerPassage* p = code_passage(passages, c.source_id);
    // A display that already differs from the text has been given something extra, which a code
    // description would overwrite.
    if (p && c.display == c.text) {
      if (auto d = extract::code::describe_code_unit(p->text, span_of(c))) c.display = std::move(*d);
    }
  }
  return candidates;
}

// Returns a position in the order, not a candidate index. It declines when the top candidate
// already comes from the first passage, or when that passage is code or superseded.
std::optional<std::size_t> first_passage_alternative(std::span<const AnswerPassage> passages,
                                                     std::string_view question,
                                                     std::span<const AnswerCandidate> candidates,
                                                     std::span<const double> scores,
                                                     std::span<const std::size_t> order) {
  if (passages.empty() || order.empty()) return std::nullopt;
  const AnswerPassage& first = passages.front();
  const AnswerCandidate& t = candidates[order[0]];
  if (t.source_id == first.id || is_superseded(first.text) || is_code_path(first.source_path)) return std::nullopt;
  std::optional<std::size_t> j;
  // The order runs from best to worst, so the first hit is the best-ranked candidate of the first
  // passage.
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    if (candidates[order[pos]].source_id == first.id) {
      j = pos;
      break;
    }
  }
  if (!j) return std::nullopt;
  // A gap of exactly TIE_WINDOW still counts as a tie.
  if (scores[order[0]] - scores[order[*j]] > TIE_WINDOW) return std::nullopt;
  const std::vector<std::string> top_terms = words::significant_words(t.text);
  const std::vector<std::string> first_terms = words::significant_words(first.text);
  for (const std::string& q : words::significant_words(question)) {
    // One question word that the top sentence matches and the first passage lacks is enough to
    // keep the top sentence. The comparison uses the whole first passage, not just its candidate
    // sentence.
    if (term_matches_any(top_terms, q) && !term_matches_any(first_terms, q)) return std::nullopt;
  }
  return j;
}

// Looks for a near-tied candidate from the top one's own passage that matches all the question
// terms the top one matches and at least one more. The result is a position in the order, and the
// earliest that qualifies wins.
std::optional<std::size_t> sibling_covers_more(std::span<const AnswerPassage> passages, std::string_view question,
                                               std::span<const AnswerCandidate> candidates,
                                               std::span<const double> scores, std::span<const std::size_t> order) {
  if (order.empty()) return std::nullopt;
  const std::size_t t = order[0];
  for (const AnswerPassage& p : passages) {
    if (p.id == candidates[t].source_id && (is_code_path(p.source_path) || is_superseded(p.text))) {
      return std::nullopt;
    }
  }
  std::vector<std::vector<std::string>> passage_terms;
  passage_terms.reserve(passages.size());
  // Computed once per passage here, since the loop below needs these lists again for each question
  // word.
  for (const AnswerPassage& p : passages) passage_terms.push_back(words::significant_words(p.text));
  std::vector<std::string> coverage;
  for (std::string& q : words::significant_words(question)) {
    if (std::find(COVERAGE_STOP_WORDS.begin(), COVERAGE_STOP_WORDS.end(), q) != COVERAGE_STOP_WORDS.end()) continue;
    std::size_t hits = 0;
    for (const auto& terms : passage_terms) hits += term_matches_any(terms, q) ? 1 : 0;
    // Keeps words found in at most half of the passages, as a widespread word does not tell
    // siblings apart. With four passages, two hits keep a word and three drop it; with one
    // passage, any word found in it is dropped.
    if (hits * 2 <= passages.size()) coverage.push_back(std::move(q));
  }
  // The matched terms are views into coverage, so that vector must not change from here on.
  const std::vector<std::string_view> top_cov = matched_terms(candidates, t, coverage);
  // With no matched term to preserve, any sibling matching a single one would pass the superset
  // test, so the gate declines.
  if (top_cov.empty()) return std::nullopt;
  for (std::size_t pos = 1; pos < order.size(); ++pos) {
    const std::size_t i = order[pos];
    if (candidates[i].source_id != candidates[t].source_id) continue;
    // Written as a negated comparison so that a NaN score also fails the tie.
    if (!(scores[t] - scores[i] <= TIE_WINDOW)) continue;
    const std::vector<std::string_view> cov = matched_terms(candidates, i, coverage);
    if (cov.size() <= top_cov.size()) continue;
    // A higher count alone is not enough: against a top match of {a}, a sibling with {b, c} is
    // refused and one with {a, b} accepted.
    const bool covers_all = std::all_of(top_cov.begin(), top_cov.end(), [&](std::string_view w) {
      return std::find(cov.begin(), cov.end(), w) != cov.end();
    });
    if (covers_all) return pos;
  }
  return std::nullopt;
}

// Builds a cache for this one call; a caller that needs the segments again should use the overload
// that takes its own.
std::vector<std::string> bridge_entities(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question) {
  SegmentCache segments(passages);
  return bridge_entities(passages, n, question, segments);
}

// The cache is read by passage index, so it must have been built over the same passages in the
// same order. Names come from the first BRIDGE_PASSAGES passages, but are checked against up to
// SOURCE_POOL of them.
std::vector<std::string> bridge_entities(std::span<const AnswerPassage> passages, std::size_t n,
                                         std::string_view question, SegmentCache& segments) {
  // Clamping first keeps both passages.first and the loop index within range.
  n = std::min(n, passages.size());
  const WordSet q = content_words(question);
  const std::span<const AnswerPassage> covering = passages.first(std::min(n, SOURCE_POOL));
  // Collected once, on the first name that needs it: asking passage by passage for every name
  // re-reads the covering passages per name.
  std::optional<std::unordered_set<std::string_view>> mid_sentence;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(n, BRIDGE_PASSAGES); ++i) {
    const AnswerPassage& p = passages[i];
    for (const PassageSegment& g : segments.of(i)) {
      if (has_heading_line(g.text)) continue;
      if (!shares_word(content_words(g.text), q)) continue;
      for (std::string& e : bridge::bridge_phrases(g.text, question)) {
        const WordSet ew = content_words(e);
        // Drops a name that adds nothing to the question. A phrase without any content word is
        // dropped here too, as all_of holds for an empty set.
        if (std::all_of(ew.begin(), ew.end(), [&](const std::string& w) { return q.contains(w); })) continue;
        if (!begins_uppercase(e)) continue;
        // A single word at the start of a segment may be capitalised merely because it opens the
        // sentence, so it has to appear among the mid-sentence words of the covering passages as
        // well.
        if (e.find(' ') == std::string::npos && sentence::trim_leading_non_alnum(g.text).starts_with(e)) {
          if (!mid_sentence) mid_sentence = mid_sentence_words(covering);
          if (!mid_sentence->contains(e)) continue;
        }
        const bool covered = std::any_of(covering.begin(), covering.end(), [&](const AnswerPassage& o) {
          // Passages are told apart by path, not id: a name from one document that another
          // document in the pool also mentions needs no bridge, while repeats within the same
          // document do not count.
          return o.source_path != p.source_path && bridge::contains_whole_word(o.text, e);
        });
        if (covered) continue;
        if (std::find(out.begin(), out.end(), e) != out.end()) continue;
        out.push_back(std::move(e));
        // Stops at the limit, so earlier passages and segments take precedence over later ones.
        if (out.size() == MAX_BRIDGE_ENTITIES) return out;
      }
    }
  }
  return out;
}

}  // namespace velmorrith::instant_answer
