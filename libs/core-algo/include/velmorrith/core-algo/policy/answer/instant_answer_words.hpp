#pragma once
// Word tests of the instant answer: the fuzzy word match, content-word overlaps between a text
// and the question, the question terms a candidate covers, the off-topic heading test, the
// table-row mention test and the answer's full text; and the pieces built on them: passage
// shapes, supersession, the answer taken from one passage and the passage and candidate filters.
//
// Alphanumeric is Unicode Alphabetic or Numeric; lower-casing is the full Unicode mapping;
// character counts are Unicode scalar values. Pure functions, safe on any thread. Each section
// below names the source file that holds it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/answer_records.hpp"

namespace velmorrith::instant_answer {

using WordSet = std::unordered_set<std::string>;

// ---- Word tests: instant_answer_words.cpp.

// The companion's text, a line feed and the answer's text; or the answer's text alone.
std::string answer_full_text(const AnswerText& answer);

// Whether the word matches an entry: the same first five characters (a shorter text takes part
// whole, so short words match only when equal), or both at least five characters, lengths
// within one and edit distance at most 1 ("colour" and "color"; not "plan" and "plans").
// Case-sensitive.
bool term_matches_any(std::span<const std::string> list, std::string_view word);
inline bool has_similar_word(std::span<const std::string> list, std::string_view word) {
  return term_matches_any(list, word);
}

// Adds the text's content words to `out`: lower-cased runs of alphanumerics of at least 2 bytes
// that are not stop words ("the", "us", ...), a word of 4 or more bytes losing one final "s"
// ("uses" -> "use", "classes" -> "classe").
void content_words(std::string_view text, WordSet& out);
WordSet content_words(std::string_view text);

// How many distinct content words of the text are in the set.
std::size_t shared_word_count(const WordSet& set, std::string_view text);
inline std::size_t overlap_count(const WordSet& set, std::string_view text) { return shared_word_count(set, text); }

// The white-space words whose first character is not an upper-case initial (ASCII "A" to "Z",
// or an upper-case character from U+00C0 on).
std::vector<std::string_view> lowercase_initial_words(std::string_view text);

// The words of the set that the text's lower-case-initial words use as content words: a
// capitalised word of the text never counts.
WordSet shared_words(const WordSet& set, std::string_view text);

// The terms, in order and repeats kept, that term_matches_any finds among the words.
std::vector<std::string_view> covered_words(std::span<const std::string> terms, std::span<const std::string> words);
inline std::vector<std::string_view> terms_matching(std::span<const std::string> terms,
                                                    std::span<const std::string> words) {
  return covered_words(terms, words);
}

// The coverage terms that candidate `index` covers: covered_words of the terms against the
// match terms of the candidate's text (words::significant_words: lower-cased runs of
// alphanumerics and ".", trimmed of ".", kept with 4 or more characters or an ASCII digit).
// REQUIRES: index < candidates.size().
std::vector<std::string_view> matched_terms(std::span<const AnswerCandidate> candidates, std::size_t index,
                                            std::span<const std::string> coverage_terms);

// Whether the candidate stands under a section heading that the question does not ask about
// while it names another section of the same passage. The heading is `heading` when given,
// else that of the segment that starts where the candidate does; no passage, no segment or no
// heading gives false.
bool is_off_topic_heading(std::span<const AnswerPassage> passages, std::span<const PassageSegment> segments,
                          std::string_view question, std::string_view candidate_source_id,
                          std::size_t candidate_start, std::optional<std::string_view> heading);
template <class Candidate>
bool is_off_topic_heading(std::span<const AnswerPassage> passages, std::span<const PassageSegment> segments,
                          std::string_view question, const Candidate& candidate,
                          std::optional<std::string_view> heading) {
  return is_off_topic_heading(passages, segments, question, candidate.source_id, candidate.start, heading);
}

// Whether a table row (a labelled segment) of the passage holds one of the terms as a whole
// word of its lower-cased text.
bool row_mentions_term(std::span<const PassageSegment> segments, std::span<const std::string> terms,
                       std::string_view passage_id);

// ---- Passage shapes: sentences, bulleted lists, table rows and clauses: passage_shapes.cpp.

// The sentence spans of the passage, each with the passage id as source: the code splitter
// (extract::code::split_code_sentences) without import blocks and documented declarations'
// duplicates for a code path, else sentence::split_sentences.
std::vector<SentenceSpan> split_passage(const AnswerPassage& passage);

// At least two non-blank lines, each beginning with "- " or "* " after leading white space.
bool is_bullet_list(std::string_view text);

// One segment per data row of the table lines inside the span: a row followed by a separator
// row (cells all non-empty, only "-" and ":") is a header and yields nothing; a data row's label
// pairs header and data cells ("Name: Ana; Team: Core"), or is the trimmed row without a
// header. A row's end includes its line feed.
std::vector<PassageSegment> table_rows(std::string_view passage_text, const SentenceSpan& span,
                                       std::optional<std::string_view> heading);

// The passage as segments in text order: each line of a bulleted-list span, the data rows of a
// span holding table lines, and every other span whole; each with the nearest heading above
// the span's start.
std::vector<PassageSegment> passage_segments(const AnswerPassage& passage);

// For a text of several clauses (cut at ";" and ", and"; a piece opening with a pronoun joins
// the clause before it): whether the phrase stands, as a whole word, in a clause that shares
// the most content words with the question, when those clauses name someone (hold a capitalised
// word) and not all clauses tie. True for one clause.
bool clause_mentions_phrase(std::string_view text, std::string_view question, std::string_view phrase);

// ---- Supersession between passages: supersession.cpp. Marks are read in the first 400
// characters, lower-cased.

inline constexpr std::size_t SUPERSESSION_HEAD_CHARS = 400;

// The head says the passage supersedes or replaces another ("supersedes", "Policy (current)").
bool is_superseding(std::string_view text);
// The head says the passage is superseded, outdated, replaced or no longer in effect.
bool is_superseded(std::string_view text);
// The question asks about an earlier state or the history ("was", "previously", "in 2021").
bool asks_history(std::string_view question);

// The position among the ranked candidates' passage ids of the one that should lead: for a
// question about the earlier state, the first candidate from a superseded passage when the top
// one comes from a superseding passage; for a question about the current state, the first
// candidate from a passage that is not superseded when the top one comes from a superseded
// passage and some passage supersedes. None keeps the ranking.
std::optional<std::size_t> prefer_current(std::span<const AnswerPassage> passages, std::string_view question,
                                          std::span<const std::string_view> ranked_ids);

// For a superseding chosen passage (and a question not about history), the first of positions
// 0 to 2 holding a superseded passage of another file.
std::optional<std::size_t> older_version_of(std::span<const AnswerPassage> passages, std::string_view question,
                                            std::size_t chosen);

// ---- The answer taken from one passage: passage_answer.cpp.

// What the single-passage answer reads of a candidate or segment.
struct CandidatePlace {
  std::string_view source_id;
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;
};
template <class Candidate>
CandidatePlace place_of(const Candidate& c) {
  return {c.source_id, c.text, c.start, c.end};
}

// The most a card's text holds, in bytes: a card aims at about 300 and goes past that only for
// its one answering sentence, and a sentence (or a line of a block) longer than this is cut at
// its last white space before the bound (at a character boundary when there is none).
inline constexpr std::size_t kCardMaxBytes = 1'200;

// The candidate's span in its passage, widened (span rules, a sequel sentence when the question
// asks what came after, a code unit with up to two definition lines of the same file), a
// single-line table row replaced by its label, injected sentences removed, trimmed and held to
// kCardMaxBytes. None when the passage is not in the list or nothing is left. REQUIRES: the
// candidate's offsets lie on character boundaries of its passage.
std::optional<AnswerText> passage_answer(std::span<const AnswerPassage> passages, std::string_view question,
                                         const CandidatePlace& candidate);
template <class Candidate>
std::optional<AnswerText> passage_answer(std::span<const AnswerPassage> passages, std::string_view question,
                                         const Candidate& candidate) {
  return passage_answer(passages, question, place_of(candidate));
}

// passage_answer with its text replaced, when a replacement is given, by the replacement without
// injected sentences, trimmed (it may come out empty).
std::optional<AnswerText> passage_answer_with_text(std::span<const AnswerPassage> passages, std::string_view question,
                                                   const CandidatePlace& candidate,
                                                   std::optional<std::string_view> replacement);
template <class Candidate>
std::optional<AnswerText> passage_answer_with_text(std::span<const AnswerPassage> passages, std::string_view question,
                                                   const Candidate& candidate,
                                                   std::optional<std::string_view> replacement) {
  return passage_answer_with_text(passages, question, place_of(candidate), replacement);
}

// The answer followed by up to two lines (each after a line feed, trimmed) that give literal
// values to identifiers the answer uses without defining, found in `others` in order. Each
// identifier (a letter first, at least 2 bytes) is looked up once, at its first use.
std::string append_definitions(std::string_view answer, std::span<const std::string_view> others);

// ---- Passage and candidate filters: candidate_filters.cpp.

// For each of the first n passages that has a next chunk whose text is none of the first n
// passages' texts: its text, a blank line and the next chunk; none for every other passage.
std::vector<std::optional<std::string>> next_chunk_texts(std::span<const AnswerPassage> passages, std::size_t n);

// The texts of the passages of the chosen passage's file, the chosen one included, in order.
// REQUIRES: chosen < passages.size() (else the program stops).
std::vector<std::string_view> same_file_texts(std::span<const AnswerPassage> passages, std::size_t chosen);

// The segment whose start equals the key, or none.
std::optional<PassageSegment> section_at(std::vector<PassageSegment> segments, std::size_t key);
template <class Candidate>
std::optional<PassageSegment> row_at_start(std::vector<PassageSegment> rows, const Candidate& candidate) {
  return section_at(std::move(rows), candidate.start);
}

// Reading order: the first five of the top n passages, then those of the rest of the top n that
// hold a key word as a whole word, then every passage after the top n.
std::vector<const AnswerPassage*> search_order(std::span<const AnswerPassage> passages, std::size_t n,
                                               std::span<const std::string> key_words);

// The word (exactly) is a white-space token of the text, trimmed of characters other than
// alphanumerics and "-", that is not the first one and does not follow a token ending in ".",
// "!", "?" or ":".
bool used_mid_sentence(std::string_view text, std::string_view word);
// used_mid_sentence on some line of some passage.
bool used_mid_sentence_in_passages(std::span<const AnswerPassage> passages, std::string_view word);
// Every word that used_mid_sentence_in_passages finds in the passages, in one pass over their
// lines, for callers that ask about many words. The views point into the passages' texts.
std::unordered_set<std::string_view> mid_sentence_words(std::span<const AnswerPassage> passages);

// The largest of the floor and each text's overlap_count.
std::size_t best_overlap(std::span<const std::string_view> texts, const WordSet& set, std::size_t floor);
// The texts whose overlap_count equals the count, in order.
std::vector<std::string_view> texts_with_overlap(std::span<const std::string_view> texts, const WordSet& set,
                                                 std::size_t count);

// Pieces of alphanumerics and "-" that begin with an ASCII capital and hold an ASCII digit,
// lower-cased ("RFC2616" -> "rfc2616", "X-42" -> "x-42").
std::vector<std::string> code_like_words(std::string_view text);

// The question words, in order, that are not margin stop words and that at most half of the
// passages' word lists hold (has_similar_word).
std::vector<std::string> distinctive_words(std::vector<std::string> question_words,
                                           std::span<const std::vector<std::string>> passage_words);

// Candidate filters over source-code passages: a candidate's code passage is the first passage
// with its id whose path is a code path.
// Drops the candidates of one passage that are comments or boilerplate lines.
void drop_commentary(std::vector<AnswerCandidate>& candidates, std::string_view passage_text);
// Drops the candidates of code passages that no declared unit encloses.
void drop_unscoped_code(std::vector<AnswerCandidate>& candidates, std::span<const AnswerPassage> passages);
// The question symbols that the code candidates name, in candidate order, repeats kept.
std::vector<std::string_view> asked_symbols(std::span<const AnswerCandidate> candidates,
                                            std::span<const AnswerPassage> passages, std::string_view question);
// Drops the code candidates whose enclosing symbol is none of the symbols.
void keep_asked_symbols(std::vector<AnswerCandidate>& candidates, std::span<const AnswerPassage> passages,
                        std::span<const std::string_view> symbols);

// Page furniture, never an answer to a question about prose: a table of contents or a list of
// headings (most of its lines headings, title lines or contents lines), a run of title-case
// words (a navigation block or a page's title bar flattened into one line), markup (an XML or
// HTML skeleton) or code statements.
bool is_page_furniture(std::string_view text);
// Markup and code statements only, which a question about code may still be answered with.
bool is_markup_or_code(std::string_view text);
// Whether the question is about code: it asks which function or method (a "where" question,
// which the code preference also reads as one, is not about code here).
bool asks_about_code(std::string_view question);
// Drops the spans that are never a candidate: in prose passages, tables of contents, heading
// lists and title runs always, markup and code unless the question is about code; in code
// passages, import and quoted-string lines (`extract::code::is_boilerplate_line`).
void drop_furniture(std::vector<SentenceSpan>& spans, std::span<const AnswerPassage> passages,
                    std::string_view question);

// The sentences of the passages that are not code files, in passage order.
std::vector<SentenceSpan> prose_sentences(std::span<const AnswerPassage> passages);

// The segments without a table-row label, in order.
std::vector<PassageSegment> drop_table_rows(std::vector<PassageSegment> segments);
// For each segment: "heading: text" when it has a heading (even an empty one), else its text.
std::vector<std::string> span_texts(std::span<const PassageSegment* const> segments);

}  // namespace velmorrith::instant_answer
