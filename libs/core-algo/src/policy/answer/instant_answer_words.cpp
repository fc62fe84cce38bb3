/*
 * Decides when words, paths and headings count as matching for the answer policy. Text is compared
 * in two ways: as sets of lowercased content words with a plural "s" removed, for exact overlap,
 * and as term lists where a shared five-character head or a single edit is enough. The coverage
 * helpers build on the second way and return views into the caller's terms, which must therefore
 * outlive the result. The heading and row checks look up segments by passage id and answer false
 * when they find nothing to judge.
 */
#include <algorithm>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer_words.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// Levenshtein distance of at most 1, decided in one pass: equal lengths allow one substitution,
// lengths one apart one insertion. Over code points, or over bytes when both words are ASCII.
template <class View>
bool within_one_edit(View a, View b) {
  // Makes a the shorter view, so the steps below need to consider an extra character in b alone.
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // The shorter word is a prefix of the longer one, which has at most one character more.
  if (i == a.size()) return true;
  // Skips the differing character on both sides. Swapped neighbours count as two edits: "angel"
  // and "angle" part at index 3, and the remainders "l" and "e" differ.
  if (a.size() == b.size()) return a.substr(i + 1) == b.substr(i + 1);
  // Skips one character of the longer word only: "color" and "colour" part at index 4 and both
  // leave "r".
  return a.substr(i) == b.substr(i + 1);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A word that opens with a quote mark, bracket or digit counts as not capitalised, because only
// its first code point is tested.
bool upper_initial(std::string_view word) {
  if (word.empty()) return false;
  std::size_t p = 0;
  const char32_t c = unicode::decode_next(word, p);
  return unicode::is_uppercase(c);
}

}  // namespace

bool is_code_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only what follows the last dot counts, so "a.tar.gz" is looked up as "gz". A path ending in a
  // dot gives an empty extension and is rejected.
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !ext.empty() && answer_words::in(answer_words::kCodeExtensions, ext);
}

// The companion's text comes first, on its own line; without a companion the answer's text is
// returned unchanged.
std::string answer_full_text(const AnswerText& answer) {
  if (!answer.companion) return answer.text;
  std::string out;
  out.reserve(answer.companion->text.size() + 1 + answer.text.size());
  out += answer.companion->text;
  out += '\n';
  out += answer.text;
  return out;
}

// A word of five or more characters matches an entry with the same first five, as "config" does
// "configure", or one a single edit away if that entry also has at least five. A shorter word
// needs an equal entry.
bool term_matches_any(std::span<const std::string> list, std::string_view word) {
  const std::string_view word_head = unicode::truncate_chars(word, 5);
  const std::size_t word_chars = unicode::char_count(word);
  const bool word_ascii = is_ascii(word);
  std::u32string word32;
  // An ASCII entry's characters are its bytes, so its head, length and edit test need no
  // decoding; the passages' word lists are mostly ASCII.
  for (const std::string& entry : list) {
    // Byte tests that every match passes come first: most entries fail them at once.
    const std::string_view e = entry;
    // Against an ASCII word, a shared head needs the same first byte and one edit keeps the
    // first or the last byte.
    if (word_ascii && !word.empty() && !e.empty() && e.front() != word.front() &&
        (word_chars < 5 || e.back() != word.back())) {
      continue;
    }
    if ((word_head.empty() || (!e.empty() && e.front() == word_head.front())) && e.starts_with(word_head)) {
      const std::string_view entry_head = is_ascii(e) ? e.substr(0, 5) : unicode::truncate_chars(e, 5);
      // The prefix test above is not sufficient for short words: "plan" is a prefix of "plant",
      // but the heads "plan" and "plant" differ.
      if (entry_head == word_head) return true;
    }
    if (word_chars < 5) continue;
    // A character takes one to four bytes, so the byte length bounds the character count.
    if (e.size() + 1 < word_chars || e.size() > 4 * (word_chars + 1)) continue;
    // One edit away keeps the first or the last character; against an ASCII word the first and
    // last bytes tell.
    if (word_ascii && e.front() != word.front() && e.back() != word.back()) continue;
    const bool entry_ascii = is_ascii(entry);
    const std::size_t entry_chars = entry_ascii ? entry.size() : unicode::char_count(entry);
    // Subtracts the smaller length from the larger because the unsigned difference would otherwise
    // wrap.
    if (entry_chars < 5 || std::max(entry_chars, word_chars) - std::min(entry_chars, word_chars) > 1) continue;
    if (entry_ascii && word_ascii) {
      if (within_one_edit(std::string_view(entry), word)) return true;
      continue;
    }
    // The word is decoded at most once, on the first entry that cannot be compared by bytes.
    if (word32.empty()) word32 = unicode::to_u32(word);
    if (within_one_edit(std::u32string_view(unicode::to_u32(entry)), std::u32string_view(word32))) return true;
  }
  return false;
}

// Adds to the set without clearing it, so the words of several texts can be gathered in one.
void content_words(std::string_view text, WordSet& out) {
  auto take = [&](std::string_view piece) {
    if (piece.empty()) return;
    std::string w = unicode::to_lower(piece);
    // Stop words are tested before the "s" is removed, so the list is matched against full forms.
    // The length counts bytes, not characters.
    if (w.size() < 2 || answer_words::in(answer_words::kContentStopWords, w)) return;
    // "rates" becomes "rate" while "bus" is too short to change. "class" becomes "clas", which
    // does no harm as long as both sides of a comparison pass through here.
    if (w.size() >= 4 && w.ends_with('s')) w.pop_back();
    out.insert(std::move(w));
  };
  for (std::string_view piece : subject_check::alnum_words(text)) take(piece);
}

WordSet content_words(std::string_view text) {
  WordSet out;
  content_words(text, out);
  return out;
}

// Both sides are sets, so a word repeated in the text counts once.
std::size_t shared_word_count(const WordSet& set, std::string_view text) {
  const WordSet mine = content_words(text);
  const WordSet& small = mine.size() <= set.size() ? mine : set;
  const WordSet& large = mine.size() <= set.size() ? set : mine;
  std::size_t n = 0;
  for (const std::string& w : small) n += large.contains(w) ? 1 : 0;
  return n;
}

std::vector<std::string_view> lowercase_initial_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view w : unicode::split_white_space(text)) {
    if (!upper_initial(w)) out.push_back(w);
  }
  return out;
}

// Capitalised words are left out before the comparison, so names and sentence openings do not
// count as shared. This has to happen first, since content_words lowercases everything.
WordSet shared_words(const WordSet& set, std::string_view text) {
  std::string joined;
  for (std::string_view w : lowercase_initial_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  WordSet out;
  for (const std::string& w : content_words(joined)) {
    if (set.contains(w)) out.insert(w);
  }
  return out;
}

// Keeps the order of the terms, and a term listed twice appears twice.
std::vector<std::string_view> covered_words(std::span<const std::string> terms, std::span<const std::string> words) {
  std::vector<std::string_view> out;
  for (const std::string& t : terms) {
    if (term_matches_any(words, t)) out.push_back(t);
  }
  return out;
}

std::vector<std::string_view> matched_terms(std::span<const AnswerCandidate> candidates, std::size_t index,
                                            std::span<const std::string> coverage_terms) {
  const std::vector<std::string> terms = words::significant_words(candidates[index].text);
  return covered_words(coverage_terms, terms);
}

bool is_off_topic_heading(std::span<const AnswerPassage> passages, std::span<const PassageSegment> segments,
                          std::string_view question, std::string_view candidate_source_id,
                          std::size_t candidate_start, std::optional<std::string_view> heading) {
  const auto passage = std::find_if(passages.begin(), passages.end(),
                                    [&](const AnswerPassage& p) { return p.id == candidate_source_id; });
  std::string chosen;
  // A heading passed by the caller takes precedence; otherwise it is taken from the segment that
  // starts exactly where the candidate does.
  if (heading) {
    chosen = *heading;
  } else {
    const auto seg = std::find_if(segments.begin(), segments.end(), [&](const PassageSegment& s) {
      return s.source_id == candidate_source_id && s.start == candidate_start;
    });
    if (seg == segments.end() || !seg->heading) return false;
    chosen = *seg->heading;
  }
  if (passage == passages.end()) return false;
  return subject_check::asks_other_section(question, passage->text, chosen);
}

bool row_mentions_term(std::span<const PassageSegment> segments, std::span<const std::string> terms,
                       std::string_view passage_id) {
  for (const PassageSegment& s : segments) {
    // Only segments with a label are considered, and only those of the given passage.
    if (!s.label || s.source_id != passage_id) continue;
    // The row text is lowercased but the terms are used as given, so they should arrive in lower
    // case.
    const std::string lowered = unicode::to_lower(s.text);
    for (const std::string& t : terms) {
      if (bridge::contains_whole_word(lowered, t)) return true;
    }
  }
  return false;
}

}  // namespace velmorrith::instant_answer
