// The answer text taken from one passage, and the definition lines added to a code answer.

#include <algorithm>
#include <set>

#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/core-algo/extract/injection.hpp"
#include "velmorrith/core-algo/extract/span.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer.hpp"
#include "velmorrith/core-algo/policy/answer/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// The label of the table row that starts where a single-line candidate starts, when the
// passage's sentence holding the candidate has one.
std::optional<std::string> row_label(const AnswerPassage& passage, const CandidatePlace& c) {
  for (const SentenceSpan& s : sentence::split_sentences(c.source_id, passage.text)) {
    if (s.start > c.start || c.end > s.end) continue;
    std::optional<PassageSegment> row = section_at(table_rows(passage.text, s, std::nullopt), c.start);
    if (row && row->label) return row->label;
    return std::nullopt;
  }
  return std::nullopt;
}

// A sentence that completes a lead is short ("The default is `,`."); a long one that happens to
// hold the missing term is a statement of its own.
constexpr std::size_t kCompletingWords = 16;

// A sentence that names what is asked about but leaves some of the question's terms to the
// sentence after it ("The character used to separate digit groups." before "The default is
// `,`." for the default separator) is no answer by itself: the span runs on through the next
// sentence of the same paragraph when that short sentence holds every question term the span
// lacks. A span sharing no term with the question, or holding them all, stays as it is.
extract::span::AnswerSpan with_completing_sentence(std::string_view text, std::string_view question,
                                                   extract::span::AnswerSpan span) {
  const std::vector<std::string> asked = words::content_terms(question);
  const std::vector<std::string> own = words::content_terms(span.text);
  const std::set<std::string> have(own.begin(), own.end());
  std::set<std::string> missing;
  bool shares = false;
  for (const std::string& t : asked) {
    if (have.contains(t)) {
      shares = true;
    } else {
      missing.insert(t);
    }
  }
  if (!shares || missing.empty() || span.end > text.size()) return span;
  // A sentence naming a number the question does not ("Version 2 ..." for version 3) is about
  // something else, and so is the next one it would lead.
  const std::set<std::string> wanted(asked.begin(), asked.end());
  for (const std::string& t : own) {
    if (!wanted.contains(t) && std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return span;
  }
  std::size_t next = span.end;
  while (next < text.size() && unicode::is_white_space(static_cast<unsigned char>(text[next]))) ++next;
  if (next == text.size() || text.substr(span.end, next - span.end).find("\n\n") != std::string_view::npos) {
    return span;
  }
  const std::string_view rest = text.substr(next);
  const std::vector<SentenceSpan> after = sentence::split_sentences("next", rest);
  if (after.empty() || after.front().start != 0 || sentence::heading_level(after.front().text)) return span;
  const std::string_view following = rest.substr(0, after.front().end);
  if (following.find("\n\n") != std::string_view::npos) return span;
  if (unicode::split_white_space(following).size() > kCompletingWords) return span;
  const std::vector<std::string> theirs = words::content_terms(following);
  const std::set<std::string> held(theirs.begin(), theirs.end());
  for (const std::string& t : missing) {
    if (!held.contains(t)) return span;
  }
  return extract::span::make_span(text, span.start, next + after.front().end);
}

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

// The most lines a lead-in takes in, as for a table or list after one.
constexpr std::size_t kIntroducedLines = 12;

// A span ending with ":" at the end of its line introduces what follows ("Compile created file
// with command:" before "gcc test-espeak.c -lespeak-ng -o test-espeak"), and alone says
// nothing. When the next block, after at most one blank line, is a fenced block or a run of
// non-blank lines that is no heading, of at most 12 lines either way, the span takes it in.
extract::span::AnswerSpan with_introduced_block(std::string_view text, extract::span::AnswerSpan span) {
  if (!span.text.ends_with(':') || span.end > text.size()) return span;
  const std::size_t at = text.find('\n', span.end);
  if (at == std::string_view::npos || !blank(text.substr(span.end, at - span.end))) return span;
  auto line_at = [&](std::size_t b) {
    const std::size_t e = text.find('\n', b);
    return text.substr(b, (e == std::string_view::npos ? text.size() : e) - b);
  };
  std::size_t b = at + 1;
  if (b < text.size() && blank(line_at(b))) b += line_at(b).size() + 1;
  if (b >= text.size()) return span;
  const std::string_view first = line_at(b);
  if (blank(first) || sentence::heading_level(first)) return span;
  const bool fenced = unicode::trim_start(first).starts_with("```");
  for (std::size_t n = 0; n < kIntroducedLines && b < text.size(); ++n) {
    const std::string_view line = line_at(b);
    const bool closes = fenced ? n > 0 && unicode::trim_start(line).starts_with("```")
                               : b + line.size() >= text.size() || blank(line_at(b + line.size() + 1));
    if (!fenced && (blank(line) || sentence::heading_level(line))) break;
    if (closes) return extract::span::make_span(text, span.start, b + line.size());
    b += line.size() + 1;
  }
  return span;
}

// A card is read at a glance: about 300 bytes at most, unless its one answering sentence is
// longer.
constexpr std::size_t kCardBytes = 300;

// Lines of a block rather than one sentence wrapped over lines: at least three lines, one of
// them before the last short (an option's name over its description, a list's item) or ending
// with ":" (a lead-in with what it introduces), where a wrapped sentence runs every line but its
// last to the margin.
bool block_lines(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  if (lines.size() < 3) return false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view t = unicode::trim(lines[i]);
    if (t.size() <= 40 || t.ends_with(':')) return true;
  }
  return false;
}

// How many of the question's content terms the text holds.
std::size_t terms_held(const std::set<std::string>& asked, std::string_view text) {
  std::set<std::string> held;
  for (std::string& t : words::content_terms(text)) {
    if (asked.contains(t)) held.insert(std::move(t));
  }
  return held.size();
}

// A block cut at line ends to the card's size: the lines from the first (or from the line holding
// most of the question's terms, when the first lines would not reach it) for as long as they
// fit, at least one line. A fenced block cut short keeps its closing fence.
std::string cut_block(std::string_view text, std::string_view question) {
  const std::vector<std::string> asked_list = words::content_terms(question);
  const std::set<std::string> asked(asked_list.begin(), asked_list.end());
  const std::vector<std::string_view> lines = text::split_lines(text);
  std::size_t best = 0, most = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = terms_held(asked, lines[i]);
    if (n > most) {
      most = n;
      best = i;
    }
  }
  std::size_t reach = 0;
  for (std::size_t i = 0; i <= best; ++i) reach += lines[i].size() + 1;
  const std::size_t from = reach <= kCardBytes + 1 ? 0 : best;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + lines[i].size();
    if (!out.empty() && grown > kCardBytes) break;
    if (!out.empty()) out.push_back('\n');
    out.append(lines[i]);
  }
  std::string_view kept = unicode::trim_end(out);
  std::string result(kept);
  std::size_t fences = 0;
  for (std::string_view line : text::split_lines(result)) fences += unicode::trim_start(line).starts_with("```") ? 1 : 0;
  if (fences % 2 == 1) result += "\n```";
  return result;
}

// The card of an answer text over the card's size: a block is cut at line ends; prose falls back
// to the answering sentence with at most the sentence completing it, then to that sentence alone.
std::string fit_card(std::string text, std::string_view passage, std::string_view question,
                     const CandidatePlace& candidate) {
  if (text.size() <= kCardBytes) return text;
  const std::string_view own = unicode::trim(candidate.text);
  const bool lead_in = own.ends_with(':');
  if (!lead_in && candidate.start <= candidate.end && candidate.end <= passage.size() && own.size() < text.size()) {
    const extract::span::AnswerSpan alone = extract::span::make_span(passage, candidate.start, candidate.end);
    std::string completed = with_completing_sentence(passage, question, alone).text;
    if (completed.size() <= kCardBytes) return completed;
    if (alone.text.size() <= kCardBytes || !block_lines(alone.text)) return alone.text;
    return cut_block(alone.text, question);
  }
  if (lead_in || is_bullet_list(text) || block_lines(text)) return cut_block(text, question);
  return text;
}

// The card's text held to kCardMaxBytes: cut after its last white space before the bound, or at
// the last character boundary when the first half holds none.
std::string_view held_to_card_bound(std::string_view text) {
  if (text.size() <= kCardMaxBytes) return text;
  std::size_t cut = kCardMaxBytes;
  while (cut > kCardMaxBytes / 2 && !unicode::is_ascii_white_space(static_cast<unsigned char>(text[cut]))) --cut;
  if (cut == kCardMaxBytes / 2) {
    cut = kCardMaxBytes;
    while (cut > 0 && !unicode::is_char_boundary(text, cut)) --cut;
  }
  return unicode::trim_end(text.substr(0, cut));
}

}  // namespace

std::string append_definitions(std::string_view answer, std::span<const std::string_view> others) {
  std::string out(answer);
  std::vector<std::string_view> seen;
  std::size_t added = 0;
  std::size_t pos = 0;
  while (pos < answer.size() && added < 2) {
    std::size_t next = pos;
    if (!text::is_word_char(unicode::decode_next(answer, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < answer.size()) {
      std::size_t after = pos;
      if (!text::is_word_char(unicode::decode_next(answer, after))) break;
      pos = after;
    }
    const std::string_view token = answer.substr(start, pos - start);
    std::size_t first = 0;
    const char32_t lead = unicode::decode_next(token, first);
    const bool letter = (lead < 0x80) ? ((lead | 0x20) >= U'a' && (lead | 0x20) <= U'z') : unicode::is_alphabetic(lead);
    if (token.size() < 2 || !letter) continue;
    if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
    seen.push_back(token);
    if (extract::code::constant_value_line(answer, token)) continue;
    for (std::string_view other : others) {
      if (auto line = extract::code::constant_value_line(other, token)) {
        out.push_back('\n');
        out.append(unicode::trim(*line));
        ++added;
        break;
      }
    }
  }
  return out;
}

std::optional<AnswerText> passage_answer(std::span<const AnswerPassage> passages, std::string_view question,
                                         const CandidatePlace& candidate) {
  // Passage ids need not be unique in a caller's list: the candidate's passage is the first with
  // its id that holds its text at its range, else the first with its id. A range that does not
  // fit the passage found (past its end or off a character boundary) shows the candidate's own
  // text instead of cutting a character of another passage in two.
  auto fits = [&](const AnswerPassage& p) {
    return candidate.start <= candidate.end && candidate.end <= p.text.size() &&
           unicode::is_char_boundary(p.text, candidate.start) && unicode::is_char_boundary(p.text, candidate.end);
  };
  auto it = std::find_if(passages.begin(), passages.end(), [&](const AnswerPassage& p) {
    return p.id == candidate.source_id && fits(p) &&
           std::string_view(p.text).substr(candidate.start, candidate.end - candidate.start).starts_with(candidate.text);
  });
  if (it == passages.end()) {
    it = std::find_if(passages.begin(), passages.end(),
                      [&](const AnswerPassage& p) { return p.id == candidate.source_id; });
  }
  if (it == passages.end()) return std::nullopt;
  const AnswerPassage& passage = *it;
  const std::size_t index = static_cast<std::size_t>(it - passages.begin());
  if (!fits(passage)) {
    const std::string clean = injection::strip_injected_sentences(candidate.text);
    const std::string_view trimmed = unicode::trim(clean);
    if (trimmed.empty()) return std::nullopt;
    return AnswerText{std::string(held_to_card_bound(trimmed)), index, nullptr};
  }
  extract::span::AnswerSpan span = extract::span::answer_span(passage.text, candidate.start, candidate.end);
  if (extract::span::asks_time_order(question)) span = extract::span::extend_with_sequel(passage.text, span);

  std::string text;
  const std::string_view lead = unicode::trim_start(candidate.text);
  if (is_code_path(passage.source_path)) {
    span = extract::span::attach_declaration(passage.text, span);
    text = append_definitions(span.text, same_file_texts(passages, index));
  } else if (candidate.text.find('\n') != std::string_view::npos) {
    // A sentence wrapped over lines is prose all the same; a list, table or code block is shown as
    // it is.
    const bool prose = !is_bullet_list(candidate.text) && !lead.starts_with('|') &&
                       candidate.text.find("```") == std::string_view::npos;
    text = prose ? with_completing_sentence(passage.text, question, with_introduced_block(passage.text, span)).text
                 : span.text;
    text = fit_card(std::move(text), passage.text, question, candidate);
  } else if (lead.starts_with('|')) {
    std::optional<std::string> label = row_label(passage, candidate);
    text = label ? std::move(*label) : span.text;
  } else {
    text = with_completing_sentence(passage.text, question, with_introduced_block(passage.text, span)).text;
    text = fit_card(std::move(text), passage.text, question, candidate);
  }
  const std::string clean = injection::strip_injected_sentences(text);
  const std::string_view trimmed = unicode::trim(clean);
  if (trimmed.empty()) return std::nullopt;
  return AnswerText{std::string(held_to_card_bound(trimmed)), index, nullptr};
}

std::optional<AnswerText> passage_answer_with_text(std::span<const AnswerPassage> passages, std::string_view question,
                                                   const CandidatePlace& candidate,
                                                   std::optional<std::string_view> replacement) {
  std::optional<AnswerText> answer = passage_answer(passages, question, candidate);
  if (!answer || !replacement) return answer;
  const std::string clean = injection::strip_injected_sentences(*replacement);
  answer->text = std::string(held_to_card_bound(unicode::trim(clean)));
  return answer;
}

}  // namespace velmorrith::instant_answer
