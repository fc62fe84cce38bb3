/*
 * Separates a question from the words that lead into it and rewrites it so that it can stand
 * without them. split_question_clause finds the last clause that opens like a question;
 * strip_lead_in, carry_topic and detect_topic_shift start from its result, accept different kinds
 * of lead-in and return nothing when their conditions fail. compose_context_query puts a topic in
 * place of a demonstrative, is_self_contained checks whether the lead-in holds hint words that the
 * clause lacks, and build_search_query cuts the lead-in out of a query. No state is kept between
 * calls.
 */
#include "velmorrith/core-algo/policy/turn/live_pipeline.hpp"

#include <algorithm>
#include <unordered_set>

#include "policy/turn/live_pipeline_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::live_pipeline {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::is_alnum;
using turn_policy::detail::is_letter;
using turn_policy::detail::join_words;
using turn_policy::detail::lower;
using turn_policy::detail::raw_tokens;

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text cut at every single space, empty pieces kept.
std::vector<std::string_view> space_pieces(std::string_view s) {
  // At least one piece comes back, an empty one for empty text. "a  b" gives "a", "" and "b", so
  // joining the pieces with single spaces restores the original spacing.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t sp = s.find(' ', from);
    if (sp == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, sp - from));
    from = sp + 1;
  }
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t pos = 0;
  unicode::decode_next(s, pos);
  return unicode::to_upper(s.substr(0, pos)) + std::string(s.substr(pos));
}

std::vector<std::string> clause_words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view t : raw_tokens(s)) {
    const std::string_view w = text::trim_alnum_apostrophe(t);
    if (!w.empty()) out.push_back(lower(w));
  }
  return out;
}

// The candidate clause after a separator, its leading clause fillers ("and", "so", ...) and
// the commas and spaces after each removed.
std::string_view strip_clause_fillers(std::string_view candidate) {
  while (true) {
    // The tokens are taken afresh in each round because candidate has moved on. "and so, what is
    // left?" loses "and ", then "so, ", and stops at "what".
    const auto tokens = raw_tokens(candidate);
    if (tokens.empty()) return candidate;
    const std::string_view token = tokens.front();
    if (!in_list(lists::kClauseFillers, lower(text::trim_non_alnum(token)))) return candidate;
    candidate.remove_prefix(static_cast<std::size_t>(token.data() - candidate.data()) + token.size());
    while (!candidate.empty() && (candidate.front() == ',' || candidate.front() == ' ')) candidate.remove_prefix(1);
  }
}

// Needs at least one word, since words[0] is read unchecked; split_question_clause skips empty
// clauses first. A preposition counts only with a question word right behind it: "in which region"
// opens a question, "in the region" does not.
bool opens_question(const std::vector<std::string>& words) {
  if (in_list(lists::kQuestionOpeners, words[0])) return true;
  return words.size() >= 2 && in_list(lists::kPrepositions, words[0]) && in_list(lists::kWhAfterPreposition, words[1]);
}

// The lower-cased text built one character at a time, with the start of every character of
// the original recorded at its place in the lower-cased copy; a character whose lower-case form
// is longer or shorter (İ, the Kelvin sign) shifts the two apart.
struct LoweredText {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset in text, offset in original)
};

LoweredText lower_mapped(std::string_view s) {
  LoweredText out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    unicode::decode_next(s, pos);
    // Both offsets are recorded before the lower-case form is appended, so they mark where the
    // character begins. A Kelvin sign takes three bytes and its lower-case "k" one, so the
    // character after a leading one is stored as (1, 3).
    out.starts.emplace_back(out.text.size(), at);
    out.text += unicode::to_lower(s.substr(at, pos - at));
  }
  out.starts.emplace_back(out.text.size(), s.size());
  return out;
}

// The offset in the original of the character that starts at `lowered` in the lower-cased
// copy; nothing when `lowered` falls inside one character's lower-case form.
std::optional<std::size_t> original_offset(const LoweredText& l, std::size_t lowered) {
  const auto it = std::lower_bound(l.starts.begin(), l.starts.end(), std::pair(lowered, std::size_t{0}));
  if (it == l.starts.end() || it->first != lowered) return std::nullopt;
  return it->second;
}

// Topic words trimmed for the filler and article tests.
std::string topic_key(std::string_view word) { return lower(text::trim_alnum_apostrophe(word)); }

std::string_view trim_commas_semicolons(std::string_view w) {
  while (!w.empty() && (w.front() == ',' || w.front() == ';')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == ',' || w.back() == ';')) w.remove_suffix(1);
  return w;
}

// The announced topic of sentence `s` after one of the topic-shift openers, spelled as in `s`.
std::optional<std::string> topic_of(std::string_view s) {
  // Matching runs on the lower-cased copy while the topic is cut from s, so names keep their
  // capitals. "Okay, so moving on to the Berlin office now" loses "okay, " and "so ", matches
  // "moving on to", drops the final "now" and gives "the Berlin office".
  const LoweredText low = lower_mapped(s);
  std::string_view r = low.text;
  std::size_t pos = 0;
  while (pos < r.size()) {
    std::size_t next = pos;
    if (is_alnum(unicode::decode_next(r, next))) break;
    pos = next;
  }
  r.remove_prefix(pos);
  for (std::string_view filler : lists::kTopicLeadFillers) {
    while (r.starts_with(filler)) r.remove_prefix(filler.size());
  }
  std::string_view opener;
  for (std::string_view o : lists::kTopicShiftOpeners) {
    // A space has to follow the opener, so "turning tomorrow" does not match "turning to". If
    // several fit, the longest wins.
    if (o.size() > opener.size() && r.size() > o.size() && r.starts_with(o) && r[o.size()] == ' ') opener = o;
  }
  if (opener.empty()) return std::nullopt;
  const std::size_t cut = low.text.size() - r.size() + opener.size();
  const std::optional<std::size_t> at = original_offset(low, cut);
  if (!at) return std::nullopt;

  std::vector<std::string_view> words = raw_tokens(s.substr(*at));
  while (!words.empty() && in_list(lists::kTrailingTopicFillers, topic_key(words.back()))) words.pop_back();
  std::size_t counted = 0;
  for (std::string_view w : words) {
    if (!in_list(lists::kArticles, topic_key(w))) ++counted;
  }
  // One to eight words besides articles make a topic; an empty remainder or a longer run of words
  // gives none.
  if (counted == 0 || counted >= 9) return std::nullopt;
  std::vector<std::string_view> trimmed;
  for (std::string_view w : words) trimmed.push_back(trim_commas_semicolons(w));
  return join_words(trimmed);
}

}  // namespace

// Searches backwards from the last separator for a clause that opens like a question. "We rolled
// out the new billing last week, so how do we handle refunds?" gives the question "How do we
// handle refunds?" and the lead-in "We rolled out the new billing last week"; the comma makes
// sentence_break false. Text that does not end in "?" or has fewer than 12 words gives nothing.
std::optional<QuestionSplit> split_question_clause(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || t.back() != '?') return std::nullopt;
  if (unicode::count_words(t) < 12) return std::nullopt;

  std::vector<std::size_t> positions;
  for (std::string_view sep : lists::kSeparators) {
    for (std::size_t p = t.find(sep); p != std::string_view::npos; p = t.find(sep, p + sep.size())) {
      positions.push_back(p);
    }
  }
  // The positions were gathered one separator at a time, so they need sorting before the search
  // can run from the end of the text.
  std::sort(positions.begin(), positions.end());

  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const std::size_t p = *it;
    // Each entry of kSeparators is two bytes long, so p + 2 is the first byte after it; the test
    // for ", " below depends on the same length.
    const std::string_view candidate = strip_clause_fillers(unicode::trim_start(t.substr(p + 2)));
    std::vector<std::string> words = clause_words(candidate);
    if (words.empty() || !opens_question(words)) continue;
    // The first accepted separator ends the search, even when its clause is then refused.
    if (words.size() < 4) return std::nullopt;
    // The last character is left out of the search because it is the closing "?" of the text
    // itself. The candidate has yielded words, so it is not empty and size() - 1 cannot wrap.
    if (candidate.find(", ") != std::string_view::npos &&
        candidate.substr(0, candidate.size() - 1).find('?') != std::string_view::npos) {
      return std::nullopt;  // two questions in one clause
    }
    return QuestionSplit{upper_first(candidate), std::move(words), t.substr(0, p), t.substr(p, 2) != ", "};
  }
  return std::nullopt;
}

// A capital that merely begins a sentence says nothing, so the first word and words after ".", "!"
// or ":" are passed over. "We met the Berlin team. They like Berlin's plan" yields "Berlin" once:
// "They" follows a full stop, and "Berlin's" loses its ending before the duplicate test.
std::vector<std::string> capitalised_terms(std::string_view lead_in) {
  const std::vector<std::string_view> words = raw_tokens(lead_in);
  std::vector<std::string> out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view previous = words[i - 1];
    if (previous.ends_with('.') || previous.ends_with('!') || previous.ends_with(':')) continue;
    std::string_view w = text::trim_alnum_apostrophe(words[i]);
    if (w.size() > 1 && w.ends_with("'s")) w.remove_suffix(2);
    if (w.empty()) continue;
    std::size_t pos = 0;
    const char32_t first = unicode::decode_next(w, pos);
    if (!is_letter(first) || !unicode::is_uppercase(first) || in_list(lists::kNeverNames, w)) continue;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
  }
  return out;
}

// A digit, a question mark or a likely name in the lead-in is information that would be lost, so
// each of them refuses the cut. So does a pronoun in the clause, which may point back to the
// dropped words.
std::optional<std::string> strip_lead_in(std::string_view text) {
  std::optional<QuestionSplit> split = split_question_clause(text);
  if (!split) return std::nullopt;
  const std::string_view lead = split->lead_in;
  if (has_ascii_digit(lead) || lead.find('?') != std::string_view::npos || !capitalised_terms(lead).empty()) {
    return std::nullopt;
  }
  for (const std::string& w : split->words) {
    if (in_list(lists::kClausePronouns, w)) return std::nullopt;
  }
  return std::move(split->question);
}

// Pairs the question as asked with a copy whose pronouns give way to the lead-in's names. "We just
// opened the Berlin office. How many people work in it?" gives "How many people work in Berlin?"
// as the second member. A lead-in ended by a comma is refused, and so is a question with no
// pronoun to replace.
std::optional<std::pair<std::string, std::string>> carry_topic(std::string_view text) {
  std::optional<QuestionSplit> split = split_question_clause(text);
  if (!split || !split->sentence_break) return std::nullopt;
  const std::string_view lead = split->lead_in;
  if (has_ascii_digit(lead) || lead.find('?') != std::string_view::npos) return std::nullopt;
  const std::vector<std::string> terms = capitalised_terms(lead);
  if (terms.empty()) return std::nullopt;
  const std::string name = join_words(terms);

  std::vector<std::string> pieces;
  bool replaced = false;
  for (std::string_view piece : space_pieces(split->question)) {
    const std::string_view core = text::trim_non_alnum(piece);
    const std::string key = lower(core);
    const std::string_view before = piece.substr(0, static_cast<std::size_t>(core.data() - piece.data()));
    const std::string_view after = piece.substr(before.size() + core.size());
    if (key == "it" || key == "they" || key == "them") {
      pieces.push_back(std::string(before) + name + std::string(after));
      replaced = true;
    } else if (key == "its" || key == "their") {
      pieces.push_back(std::string(before) + name + "'s" + std::string(after));
      replaced = true;
    } else {
      pieces.emplace_back(piece);
    }
  }
  if (!replaced) return std::nullopt;
  return std::pair(std::move(split->question), join_words(pieces));
}

std::optional<std::pair<std::string, std::string>> detect_topic_shift(std::string_view text) {
  std::optional<QuestionSplit> split = split_question_clause(text);
  if (!split || !split->sentence_break || split->lead_in.find('?') != std::string_view::npos) return std::nullopt;
  // The lead-in's last sentence that is not blank.
  std::string_view lead = split->lead_in;
  std::string_view sentence;
  while (true) {
    // Each pass drops the last terminator and what follows it, so the loop ends even for a lead-in
    // of punctuation alone: what remains is blank, has no terminator left and gives nothing.
    const std::size_t cut = lead.find_last_of(".!:");
    const std::string_view piece = unicode::trim(cut == std::string_view::npos ? lead : lead.substr(cut + 1));
    if (!piece.empty()) {
      sentence = piece;
      break;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    lead = lead.substr(0, cut);
  }
  std::optional<std::string> topic = topic_of(sentence);
  if (!topic) return std::nullopt;
  return std::pair(std::move(split->question), std::move(*topic));
}

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  const auto word_char = [](char32_t c) { return c == U'\'' || is_alnum(c); };
  for (std::string_view w : turn_policy::detail::runs_of(text, word_char)) {
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (unicode::char_count(w) < 4) continue;
    std::string l = lower(w);
    if (!in_list(lists::kContentStopWords, l)) out.push_back(std::move(l));
  }
  return out;
}

bool is_self_contained(std::string_view text, std::string_view clause, std::span<const std::string_view> hints) {
  const std::string_view t = unicode::trim(text);
  const std::string_view c = unicode::trim(clause);
  std::string_view lead;
  // The lead-in is found by length alone, with the clause taken to be the tail of the text. A
  // clause longer than the text leaves the lead-in empty, and a cut inside a character makes the
  // whole text the lead-in.
  if (t.size() >= c.size()) {
    const std::size_t cut = t.size() - c.size();
    lead = unicode::is_char_boundary(t, cut) ? t.substr(0, cut) : t;
  }
  std::unordered_set<std::string> hint_words;
  words::words_of_texts(hints, hint_words, content_words);
  if (hint_words.empty()) return true;
  // From here on this set hides the function clause_words.
  std::unordered_set<std::string> clause_words;
  words::words_of_texts(std::span(&c, 1), clause_words, content_words);
  for (const std::string& w : content_words(lead)) {
    if (!clause_words.contains(w) && hint_words.contains(w)) return false;
  }
  return true;
}

// Walks back one character at a time to the last letter or digit. "Plans?" gives "plans" and "?";
// punctuation alone gives an empty core. Punctuation in front stays in the core.
std::pair<std::string, std::string> split_trailing_punctuation(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0) {
    std::size_t at = end;
    if (is_alnum(unicode::decode_prev(word, at))) break;
    end = at;
  }
  return {lower(word.substr(0, end)), std::string(word.substr(end))};
}

// Replaces the first demonstrative that fits a pattern. With the topic "billing plans", "How do
// those plans work?" becomes "How do billing plans work?", because both nouns reduce to "plan";
// with the topic "billing", "Who owns this feature?" becomes "Who owns billing feature?" through
// kTopicNouns. If none fits, nothing is returned.
std::optional<std::string> compose_context_query(std::string_view clause, std::string_view topic) {
  const std::vector<std::string_view> topic_words = raw_tokens(topic);
  if (topic_words.empty()) return std::nullopt;
  std::string topic_stem = split_trailing_punctuation(topic_words.back()).first;
  if (topic_stem.ends_with('s')) topic_stem.pop_back();

  const std::vector<std::string_view> w = space_pieces(clause);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto [core, trail] = split_trailing_punctuation(w[i]);
    if (!in_list(lists::kDemonstratives, core)) continue;
    std::string replacement;
    std::size_t replaced = 1;
    if (i + 1 == w.size()) {
      // "which one of those?": the topic stands in for a final "of these" / "of those".
      if (i == 0 || w[i - 1] != "of" || (core != "these" && core != "those")) continue;
      replacement = std::string(topic) + trail;
    } else {
      if (!trail.empty()) continue;
      auto [next_core, next_trail] = split_trailing_punctuation(w[i + 1]);
      std::string possessive;
      // The possessive ending has to go before the plural "s": cutting only the "s" from "plan's"
      // would leave "plan'", which differs from the stem "plan".
      if (next_core.size() >= 2 && next_core.ends_with("'s")) {
        next_core.resize(next_core.size() - 2);
        possessive = "'s";
      }
      std::string_view next_stem = next_core;
      if (next_stem.ends_with('s')) next_stem.remove_suffix(1);
      if (next_stem == topic_stem) {
        replacement = std::string(topic) + possessive + next_trail;
      } else if (in_list(lists::kTopicNouns, next_core)) {
        replacement = std::string(topic) + " " + std::string(w[i + 1]);
      } else {
        continue;
      }
      replaced = 2;
    }
    std::vector<std::string_view> out(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
    // out holds a view of replacement, so the words are joined before that string goes out of
    // scope.
    out.push_back(replacement);
    out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(i + replaced), w.end());
    return join_words(out);
  }
  return std::nullopt;
}

// Cuts the first occurrence of the lead-in out of q. With spoken "Okay so, who owns billing?" and
// clause "who owns billing?", the lead-in is "Okay so, ", its last space included, so no gap stays
// behind. q comes back unchanged when the lead-in is blank, is not found in q or cannot be cut off
// by length.
std::string build_search_query(std::string_view q, std::string_view spoken, std::string_view clause) {
  const std::string_view t = unicode::trim(spoken);
  const std::string_view c = unicode::trim(clause);
  if (t.size() < c.size() || !unicode::is_char_boundary(t, t.size() - c.size())) return std::string(q);
  const std::string_view lead = t.substr(0, t.size() - c.size());
  if (unicode::trim(lead).empty()) return std::string(q);
  const std::size_t at = q.find(lead);
  if (at == std::string_view::npos) return std::string(q);
  return std::string(q.substr(0, at)) + std::string(q.substr(at + lead.size()));
}

}  // namespace velmorrith::live_pipeline
