// The answer text taken from one passage, and the definition lines added to a code answer.

#include <algorithm>

#include "velmorrith/core-algo/extract/code_units.hpp"
#include "velmorrith/core-algo/extract/injection.hpp"
#include "velmorrith/core-algo/extract/span.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/instant_answer.hpp"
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
    return AnswerText{std::string(trimmed), index, nullptr};
  }
  extract::span::AnswerSpan span = extract::span::answer_span(passage.text, candidate.start, candidate.end);
  if (extract::span::asks_time_order(question)) span = extract::span::extend_with_sequel(passage.text, span);

  std::string text;
  const std::string_view lead = unicode::trim_start(candidate.text);
  if (is_code_path(passage.source_path)) {
    span = extract::span::attach_declaration(passage.text, span);
    text = append_definitions(span.text, same_file_texts(passages, index));
  } else if (candidate.text.find('\n') != std::string_view::npos) {
    text = span.text;
  } else if (lead.starts_with('|')) {
    std::optional<std::string> label = row_label(passage, candidate);
    text = label ? std::move(*label) : span.text;
  } else {
    text = span.text;
  }
  const std::string clean = injection::strip_injected_sentences(text);
  const std::string_view trimmed = unicode::trim(clean);
  if (trimmed.empty()) return std::nullopt;
  return AnswerText{std::string(trimmed), index, nullptr};
}

std::optional<AnswerText> passage_answer_with_text(std::span<const AnswerPassage> passages, std::string_view question,
                                                   const CandidatePlace& candidate,
                                                   std::optional<std::string_view> replacement) {
  std::optional<AnswerText> answer = passage_answer(passages, question, candidate);
  if (!answer || !replacement) return answer;
  answer->text = std::string(unicode::trim(injection::strip_injected_sentences(*replacement)));
  return answer;
}

}  // namespace velmorrith::instant_answer
