// Owner and role answers: whether the best-scored option replaces the current answer.

#include <string>
#include <string_view>

#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::instant_answer {
namespace {

// Case-insensitive, Unicode \b, lazy repetition; "^" is the start of the (trimmed) text only.
const regex::Regex& role_pattern() {
  static const regex::Regex p = regex::Regex::must(
      R"((?i)\b(?:(?:lead|leader|head|owner|manager|vendor|supplier|funder|sponsor|deputy|maker|author)s? (?:of|for)\b|'s (?:lead|leader|head|owner|manager|vendor|supplier|funder|sponsor|deputy|maker|author)\b|(?:person|team|company|vendor|one) (?:who|that) (?:leads|owns|runs|manages|makes|funds|supplies)\b))",
      {}, "static pattern compiles");
  return p;
}

// Group 1 holds a role of one to three words, as few as will match: "Who is the release manager
// for billing" gives "release manager".
const regex::Regex& role_question_pattern() {
  static const regex::Regex p = regex::Regex::must(
      R"((?i)^(?:who|what) (?:is|are|was|were) the ((?:[a-z-]+ ){0,2}?[a-z-]+) (?:for|of|at|on|in|that|who|behind)\b)",
      {}, "static pattern compiles");
  return p;
}

// Compares range and ordinal as well as text, since the same words can occur more than once in a
// passage.
bool line_is(const AnswerOption& o, const AnswerCandidate& c) {
  return o.line_source_id == c.source_id && o.line_text == c.text && o.line_start == c.start &&
         o.line_end == c.end && o.line_ordinal == c.ordinal;
}

bool context_is(const AnswerOption& o, const AnswerCandidate& c) {
  return o.context_source_id == c.source_id && o.context_text == c.text && o.context_start == c.start &&
         o.context_end == c.end && o.context_ordinal == c.ordinal;
}

// True for an empty first set, which is why role_fit() tests r.empty() before relying on it.
bool all_in(const WordSet& words, const WordSet& in) {
  for (const std::string& w : words) {
    if (!in.contains(w)) return false;
  }
  return true;
}

// The top candidate must be one half of the option, its line or its context. Then either the
// question matches the role pattern, or the top lacks part of the asked role and the other half
// holds all of it: for "release engineer", a top without "engineer" beside a half with both words.
bool role_fit(std::string_view question, const AnswerOption& o, const AnswerCandidate& top) {
  const bool line_top = line_is(o, top);
  const bool context_top = context_is(o, top);
  if (matches_role_pattern(question) && (line_top || context_top)) return true;
  const std::optional<std::string> role = role_question_phrase(question);
  if (!role) return false;
  const WordSet r = content_words(*role);
  if (!line_top && !context_top) return false;
  if (r.empty() || all_in(r, content_words(top.text))) return false;
  return all_in(r, content_words(line_top ? o.context_text : o.line_text));
}

// The nearest heading line above the candidate in its passage, without its marks.
std::optional<std::string> heading_above(std::span<const AnswerPassage> passages, const AnswerCandidate& top) {
  for (const AnswerPassage& p : passages) {
    if (p.id != top.source_id) continue;
    // The bound keeps substr from throwing when the candidate starts past the end of the passage.
    // Only the first passage with the candidate's id is searched.
    std::string_view before = std::string_view(p.text).substr(0, std::min(top.start, p.text.size()));
    while (true) {
      const std::size_t nl = before.rfind('\n');
      std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
      // Lines are split at "\n", so text with "\r\n" endings leaves a carriage return to drop
      // before the heading test.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (sentence::heading_level(line)) {
        std::string_view h = unicode::trim_start(line);
        while (h.starts_with('#')) h.remove_prefix(1);
        return std::string(unicode::trim(h));
      }
      if (nl == std::string_view::npos) return std::nullopt;
      before = before.substr(0, nl);
    }
  }
  return std::nullopt;
}

// Holds when the heading above the top candidate has bridge phrases for the question but none of
// its content words, the top itself has no bridge phrase, and the option holds a content word of
// the question.
bool heading_shift(std::span<const AnswerPassage> passages, std::string_view question, const AnswerOption& o,
                   const AnswerCandidate& top) {
  const std::optional<std::string> h = heading_above(passages, top);
  if (!h) return false;
  if (bridge::bridge_phrases(*h, question).empty()) return false;
  const WordSet q = content_words(question);
  const WordSet hw = content_words(*h);
  for (const std::string& w : hw) {
    if (q.contains(w)) return false;
  }
  if (!bridge::bridge_phrases(top.text, question).empty()) return false;
  const WordSet top_words = content_words(top.text);
  const WordSet option_words = content_words(o.text);
  for (const std::string& w : q) {
    if (option_words.contains(w) && !(top_words.contains(w) && hw.contains(w))) return true;
  }
  return false;
}

// A share of the text's length, so halves of different length compare: offset 30 is 0.75 of 40
// bytes but 0.25 of 120. A missing phrase gives 0, the same as one at the very start.
double phrase_position(std::string_view text, std::string_view phrase) {
  const std::size_t at = text.find(phrase);
  if (at == std::string_view::npos) return 0.0;
  return static_cast<double>(at) / static_cast<double>(text.empty() ? 1 : text.size());
}

}  // namespace

bool matches_role_pattern(std::string_view question) { return role_pattern().find(question).has_value(); }

std::optional<std::string> role_question_phrase(std::string_view question) {
  // Trimmed because the pattern is anchored at the start. The group must be read from this same
  // view, as its offsets refer to it.
  const std::string_view q = unicode::trim(question);
  const std::optional<regex::Match> m = role_question_pattern().find(q);
  if (!m || m->groups.size() < 2 || !m->groups[1].matched) return std::nullopt;
  return std::string(m->str(q, 1));
}

// Options and scores run in parallel, so differing lengths yield nothing. Nothing is also returned
// when the best option does not beat the current score or one of its halves gives no text.
std::optional<std::pair<AnswerText, double>> owner_answer(std::span<const AnswerPassage> passages,
                                                          std::string_view question,
                                                          std::vector<AnswerOption> options,
                                                          std::span<const double> scores, double current_score,
                                                          const AnswerCandidate& top) {
  if (options.empty() || scores.size() != options.size()) return std::nullopt;
  std::size_t b = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // Strictly less, so the earliest option wins a tie.
    if (text::ieee_total_order_less(scores[b], scores[i])) b = i;
  }
  const AnswerOption o = std::move(options[b]);
  options.clear();
  const double score = scores[b];

  // What the option must win by: nothing when it fits the asked role, otherwise an amount that
  // depends on whether it is bridged.
  double margin = role_fit(question, o, top) ? 0.0 : (o.bridged ? BRIDGED_MARGIN : OWNER_MARGIN);
  // Near the top of the scale the margin would shut out any score up to 1. With a current score of
  // 0.95 and a margin of 0.1, for example, an option would need more than 1.05; one tied to the
  // top candidate then only has to beat 0.95.
  if ((line_is(o, top) || context_is(o, top) || heading_shift(passages, question, o, top)) &&
      current_score + margin >= 1.0) {
    margin = 0.0;
  }
  // An equal score keeps the current answer.
  if (current_score + margin >= score) return std::nullopt;

  // These views point into o, which therefore has to live until both calls below are done.
  const std::optional<std::string_view> lead_label =
      o.lead_label ? std::optional<std::string_view>(*o.lead_label) : std::nullopt;
  const std::optional<std::string_view> context_label =
      o.context_label ? std::optional<std::string_view>(*o.context_label) : std::nullopt;
  std::optional<AnswerText> x = passage_answer_with_text(
      passages, question, CandidatePlace{o.line_source_id, o.line_text, o.line_start, o.line_end}, lead_label);
  std::optional<AnswerText> y = passage_answer_with_text(
      passages, question, CandidatePlace{o.context_source_id, o.context_text, o.context_start, o.context_end},
      context_label);
  if (!x || !y) return std::nullopt;
  const double p = phrase_position(x->text, o.phrase);
  const double s = phrase_position(y->text, o.phrase);
  AnswerText answer;
  // The half where the phrase comes relatively later leads and the other becomes its companion. On
  // a tie, as when neither holds the phrase, the context half leads.
  if (p > s) {
    answer = std::move(*x);
    answer.companion = std::make_unique<AnswerText>(std::move(*y));
  } else {
    answer = std::move(*y);
    answer.companion = std::make_unique<AnswerText>(std::move(*x));
  }
  return std::pair<AnswerText, double>(std::move(answer), score);
}

}  // namespace velmorrith::instant_answer
