/*
 * Decides by word rules how an utterance relates to an earlier one: whether it restates,
 * clarifies, completes, repeats or refers back to it. Most tests first cut the text into
 * lower-cased words, and those that compare topics reduce these further to content words, without
 * stop words, possessives and final "s". Both sides of a comparison have to go through the same
 * reduction, since words are matched exactly. The functions keep no state between calls; the
 * merging ones return new text or nullopt when the utterance does not qualify.
 */
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

#include <algorithm>

#include "policy/turn/clarify_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith {

using turn_policy::detail::in_list;
using turn_policy::detail::is_alnum;
using turn_policy::detail::last_char;
using turn_policy::detail::lower;

// The ten-character minimum is counted after trimming, in characters rather than bytes. A closing
// backtick or parenthesis ends a sentence as well as the usual marks.
bool ends_like_sentence(std::string_view text, bool forced) {
  if (forced) return true;
  std::string_view t = unicode::trim(text);
  if (unicode::char_count(t) < 10) return false;
  char32_t c = last_char(t);
  return c == U'.' || c == U'!' || c == U'?' || c == U'`' || c == U')';
}

// Looks at the very last character without trimming, so a trailing space gives false; callers trim
// first.
bool ends_with_any(std::string_view text, char32_t c1, char32_t c2, char32_t c3) {
  if (text.empty()) return false;
  char32_t c = last_char(text);
  return c == c1 || c == c2 || c == c3;
}

// Each curly apostrophe shrinks from three bytes to one, so offsets in the result do not carry
// over to the input.
std::string detection::replace_curly_apostrophes(std::string_view text) {
  static constexpr std::string_view kCurly = "\u2019";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(kCurly, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.push_back('\'');
    from = at + kCurly.size();
  }
  out.append(text.substr(from));
  return out;
}

namespace clarify {
namespace {

bool in_stop_words(std::string_view w) { return in_list(lists::kContentStopWords, w); }

// Covers the hiragana and katakana letters; the katakana middle dot and the long-vowel mark lie
// just past the second range.
bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x309F) || (c >= 0x30A1 && c <= 0x30FA); }

bool has_kana(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (is_kana(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

bool contains_word(WordView words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Removes a trailing run of the given ASCII characters.
std::string_view strip_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Removes trailing spaces, commas, hyphens and white space.
std::string_view strip_trailing_joiners(std::string_view s) {
  // Decodes backwards a whole character at a time, so multi-byte white space is removed in one
  // piece.
  while (!s.empty()) {
    std::size_t pos = s.size();
    char32_t c = unicode::decode_prev(s, pos);
    if (c == U',' || c == U'-' || c == U' ' || unicode::is_white_space(c)) {
      s = s.substr(0, pos);
    } else {
      break;
    }
  }
  return s;
}

// Removes every final "s", so "class" becomes "cla". The result is only a key for comparing with
// words cut the same way, not text to show.
std::string_view strip_all_trailing_s(std::string_view w) {
  while (!w.empty() && w.back() == 's') w.remove_suffix(1);
  return w;
}

// The content form of one word: empty when it is dropped.
std::string content_form(std::string_view word) {
  std::string_view w = strip_possessive(word);
  // The stop-word test runs before the final "s" is cut, so list entries are met in their full
  // spelling. Words under four bytes keep their "s": "keys" becomes "key" but "gas" stays.
  if (in_stop_words(w)) return {};
  if (w.size() >= 4) w = strip_all_trailing_s(w);
  return std::string(w);
}

}  // namespace

// Pieces that are nothing but edge characters disappear, so word counts taken from the result do
// not include them and no entry is empty.
Words words(std::string_view text) {
  Words out;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view w = text::trim_word_edges(piece);
    if (w.empty()) continue;
    std::string l = lower(w);
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// Expects a lower-case "s" after a straight apostrophe; a curly one is left in place.
std::string_view strip_possessive(std::string_view word) {
  while (word.ends_with("'s")) word.remove_suffix(2);
  return word;
}

// Order and repeats are kept; fold_acronyms relies on the order.
Words content_words(WordView words) {
  Words out;
  for (const std::string& w : words) {
    std::string c = content_form(w);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Matches whole words in sequence, so "on" is not found in "upon". The phrase must use single
// spaces, as a double one would produce an empty piece that equals no word from words().
bool contains_phrase(WordView words, std::string_view phrase) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t sp = phrase.find(' ', from);
    if (sp == std::string_view::npos) {
      pieces.push_back(phrase.substr(from));
      break;
    }
    pieces.push_back(phrase.substr(from, sp - from));
    from = sp + 1;
  }
  if (pieces.size() > words.size()) return false;
  for (std::size_t i = 0; i + pieces.size() <= words.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (words[i + k] != pieces[k]) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Fillers are skipped wherever they stand, not only at the front, and the result holds at most
// three words.
Words first_non_fillers(WordView words) {
  Words out;
  for (const std::string& w : words) {
    if (in_list(lists::kClarifyFillers, w)) continue;
    out.push_back(w);
    if (out.size() == 3) break;
  }
  return out;
}

bool has_pronoun(WordView words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return in_list(lists::kPersonalPronouns, w); });
}

bool has_auxiliary(WordView words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return in_list(lists::kClarifyAuxiliaries, w); });
}

// True when all content after a restatement cue already occurs in the previous text. If the
// previous text is "Is the rollout on Friday?" and the cue is followed by "the rollout", nothing
// new was said; "the rollout budget" would add "budget" and fail.
bool restates_previous(std::string_view utterance, std::string_view previous) {
  const Words w = words(utterance);
  if (w.empty() || w.size() > 20) return false;
  std::string_view cue;
  for (std::string_view c : lists::kRestatementCues) {
    if (contains_phrase(w, c)) {
      cue = c;
      break;
    }
  }
  if (cue.empty()) return false;
  const std::string l = lower(utterance);
  std::size_t at = l.find(cue);
  // The cue was matched word by word but is looked up here as one string. If punctuation or extra
  // spaces split it, the lookup fails and the empty tail ends in false.
  std::string_view tail = at == std::string::npos ? std::string_view{} : std::string_view(l).substr(at + cue.size());
  const Words tc = content_words(words(tail));
  const Words pc = content_words(words(previous));
  // Needed because all_of is true for an empty range: a cue with no content after it would
  // otherwise count as a restatement.
  if (tc.empty() || pc.empty()) return false;
  return std::all_of(tc.begin(), tc.end(), [&](const std::string& t) { return contains_word(pc, t); });
}

// The phrase must be lower-case. Nullopt means it was not cut, while an empty string means the
// phrase was the whole text.
std::optional<std::string> strip_lead_phrase(std::string_view text, std::string_view phrase) {
  const std::string l = lower(text);
  if (!std::string_view(l).starts_with(phrase)) return std::nullopt;
  // The cut is made in the text as spoken at the offset found in the lower-cased copy.
  if (phrase.size() > text.size() || !unicode::is_char_boundary(text, phrase.size())) return std::nullopt;
  std::string_view rest = text.substr(phrase.size());
  // The phrase has to end at a word end, so "so" is not cut from "some".
  if (!rest.empty() && is_alnum(turn_policy::detail::first_char(rest))) return std::nullopt;
  while (!rest.empty()) {
    std::size_t pos = 0;
    char32_t c = unicode::decode_next(rest, pos);
    if (c == U' ' || c == U',' || c == U'-' || c == U':' || unicode::is_white_space(c)) {
      rest.remove_prefix(pos);
    } else {
      break;
    }
  }
  return std::string(rest);
}

// Returns the cleaned clarification, or nullopt when the utterance is no clarification or adds
// nothing to the previous text. The quick mode accepts more kinds of opening and longer
// qualifiers.
std::optional<std::string> merge_clarification(std::string_view utterance, std::string_view previous, bool quick) {
  const Words w = words(utterance);
  const std::size_t n = w.size();
  // A condition opener followed directly by an auxiliary is not taken as a condition. A real
  // condition skips the two question tests below, so it may carry a question mark. The test for
  // two words protects the reads of w[0] and w[1].
  const bool condition = quick && n >= 2 && in_list(lists::kConditionOpeners, w[0]) &&
                         !in_list(lists::kClarifyAuxiliaries, w[1]);
  if (n == 0 || n > 16) return std::nullopt;
  if (!condition) {
    if (turn_text::reads_as_question(utterance)) return std::nullopt;
    if (utterance.find('?') != std::string_view::npos) return std::nullopt;
  }
  const Words t = first_non_fillers(w);
  if (t.empty()) return std::nullopt;
  // Only the first three non-filler words can signal a change of topic; the same words later in
  // the utterance do not matter.
  for (const std::string& x : t) {
    if (in_list(lists::kTopicChangeWords, x)) return std::nullopt;
  }
  bool marker = false;
  for (std::string_view m : lists::kClarificationMarkers) {
    if (contains_phrase(w, m)) {
      marker = true;
      break;
    }
  }
  const bool qualifier = in_list(lists::kQualifierOpeners, t[0]) && !has_pronoun(w);
  // Outside quick mode a bare qualifier may have at most 8 words, while a marker is accepted up to
  // the general limit of 16. A pronoun anywhere rules out the qualifier path.
  const bool accepted = quick ? (marker || in_list(lists::kConditionOpeners, t[0]) || qualifier)
                              : (marker || (qualifier && n <= 8));
  if (!accepted) return std::nullopt;

  // Cleaning: lead-in phrases off the front and trailing markers off the end, pass after pass.
  std::string s(unicode::trim(strip_trailing(unicode::trim(utterance), ",.!;")));
  // Removing one phrase can expose another, so passes repeat until one changes nothing. A pass
  // only shortens the text, which guarantees an end.
  while (true) {
    const std::string before = s;
    for (std::string_view lead : lists::kLeadInPhrases) {
      if (auto rest = strip_lead_phrase(s, lead)) s = std::move(*rest);
    }
    for (std::string_view tail : lists::kTrailingMarkers) {
      // Lower-cased anew for each tail, because an earlier tail in the same pass may have
      // shortened the text.
      const std::string l = lower(s);
      if (!std::string_view(l).ends_with(tail) || tail.size() > s.size()) continue;
      const std::size_t cut = s.size() - tail.size();
      // The match was found in the lower-cased copy, whose byte length can differ, so the cut in
      // the original must not land inside a character.
      if (!unicode::is_char_boundary(s, cut)) continue;
      std::string_view head = std::string_view(s).substr(0, cut);
      if (cut > 0 && is_alnum(last_char(head))) continue;
      // With "i mean" as the tail, "staging, i mean" leaves "staging, " after the cut, and the
      // comma and space go here. Closing punctuation and white space follow.
      head = strip_trailing_joiners(head);
      head = strip_trailing(head, ",.!;");
      head = unicode::trim_end(head);
      s = std::string(head);
    }
    if (s == before) break;
  }

  // The first word keeps its capital unless it is one that only starts the sentence.
  std::string result;
  // The two offsets enclose the first white-space character, which may take several bytes. It is
  // replaced by a plain space when the parts are joined again.
  std::size_t split = std::string::npos;
  std::size_t split_end = std::string::npos;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t here = pos;
    if (unicode::is_white_space(unicode::decode_next(s, pos))) {
      split = here;
      split_end = pos;
      break;
    }
  }
  std::string first = split == std::string::npos ? s : s.substr(0, split);
  // Edge punctuation is left out of the lookup key but kept in the text, so an opener with a comma
  // after it is still recognised.
  const std::string key(turn_policy::detail::trim_non_alnum(lower(first)));
  if (in_list(lists::kLowercaseOpeners, key) && !first.empty()) {
    std::size_t pos = 0;
    char32_t c = unicode::decode_next(first, pos);
    std::string one;
    unicode::append_utf8(one, c);
    // Only the first character changes; capitals later in the word survive.
    first = lower(one) + first.substr(pos);
  }
  result = first;
  if (split != std::string::npos) {
    result.push_back(' ');
    result.append(s.substr(split_end));
  }

  // The clarification must bring at least one content word that the previous text lacks. If the
  // previous text has no content words, anything with content is accepted.
  const Words cr = content_words(words(result));
  const Words cp = content_words(words(previous));
  if (cr.empty()) return std::nullopt;
  if (cp.empty()) return result;
  for (const std::string& x : cr) {
    if (!contains_word(cp, x)) return result;
  }
  return std::nullopt;
}

// Leading fillers, lead words and "all right" are stepped over, and the first word after them
// decides. Whatever follows the pleasantry is not examined.
bool is_pleasantry(std::string_view text) {
  const Words w = words(text);
  std::size_t k = 0;
  while (k < w.size()) {
    if (in_list(lists::kClarifyFillers, w[k]) || in_list(lists::kPleasantryLeadWords, w[k])) {
      ++k;
    } else if (w[k] == "all" && k + 1 < w.size() && w[k + 1] == "right") {
      k += 2;
    } else {
      break;
    }
  }
  // Nothing but fillers is not a pleasantry; this also covers empty text and protects the read of
  // w[k].
  if (k == w.size()) return false;
  if (in_list(lists::kPleasantryWords, w[k])) return true;
  const WordView rest = WordView(w).subspan(k);
  for (std::string_view phrase : lists::kPleasantryPhrases) {
    // The window is exactly as long as the phrase, which turns contains_phrase into a test of the
    // beginning.
    const auto pieces = static_cast<std::size_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1;
    if (pieces <= rest.size() && contains_phrase(rest.first(pieces), phrase)) return true;
  }
  return false;
}

// Joins the utterance to a previous text that broke off, or returns nullopt when they do not
// belong together. When the checks pass, "Show the report." and "for March" become "Show the
// report for March."
std::optional<std::string> self_correction(std::string_view utterance, std::string_view previous) {
  std::string_view p = unicode::trim(previous);
  if (p.ends_with('?')) return std::nullopt;
  // A previous question closed by "." or "!" is unfinished only when it breaks off after a
  // function word ("What's the deadline for."); "Where do you work." is finished, and the next
  // sentence ("Downtown mostly.") is its answer, not its end.
  if ((p.ends_with('.') || p.ends_with('!')) &&
      turn_text::trailing_clause(unicode::trim_end(strip_trailing(p, ".!,")))) {
    return std::nullopt;
  }
  // The following rules count words between white space, which Japanese text normally does not
  // use.
  if (has_kana(p) || has_kana(utterance)) return std::nullopt;
  const Words w = words(utterance);
  if (w.empty() || w.size() > 12) return std::nullopt;
  const std::string& first = w[0];
  if (in_list(lists::kPersonalPronouns, first) || in_list(lists::kClarifyFillers, first) ||
      in_list(lists::kTopicChangeWords, first) || in_list(lists::kConditionOpeners, first)) {
    return std::nullopt;
  }
  // An utterance that opens like a new question continues the old one only if it supplies the
  // missing auxiliary: it must start with one, and the previous text must start with a question
  // word and have none after it.
  if (in_list(lists::kNewQuestionOpeners, first)) {
    const Words pw = words(p);
    if (pw.empty() || !in_list(lists::kSelfCorrectionWh, pw[0])) return std::nullopt;
    if (!in_list(lists::kClarifyAuxiliaries, first)) return std::nullopt;
    if (has_auxiliary(WordView(pw).subspan(1))) return std::nullopt;
  }
  std::string_view base = unicode::trim_end(strip_trailing(p, ".!,"));
  std::string corr(unicode::trim(utterance));
  if (base.empty() || corr.empty()) return std::nullopt;
  // The join keeps the utterance's own closing mark and adds a full stop only when there is none.
  if (!ends_with_any(corr, U'?', U'.', U'!')) corr.push_back('.');
  std::string out(base);
  out.push_back(' ');
  out.append(corr);
  return out;
}

// ---- relations

Words acronyms(std::string_view text) {
  // Takes tokens of two to five capitals A to Z after trimming, so "(SLA)" yields "sla" and "APIs"
  // yields nothing. The input must still have its original case.
  Words out;
  for (std::string_view token : unicode::split_white_space(text)) {
    std::string_view t = turn_policy::detail::trim_non_alnum(token);
    if (t.size() < 2 || t.size() > 5) continue;
    if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    out.push_back(lower(t));
  }
  return out;
}

// Applies the token rule of acronyms() but stops at the first hit and builds no list.
bool has_acronym(std::string_view text) {
  // An acronym needs two ASCII capitals in a row; most texts have none.
  bool pair = false;
  for (std::size_t i = 0; i + 1 < text.size() && !pair; ++i) {
    pair = text[i] >= 'A' && text[i] <= 'Z' && text[i + 1] >= 'A' && text[i + 1] <= 'Z';
  }
  if (!pair) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The next white-space-separated token.
    std::size_t start = pos;
    while (start < text.size()) {
      std::size_t next = start;
      if (!unicode::is_white_space(unicode::decode_next(text, next))) break;
      start = next;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      if (unicode::is_white_space(unicode::decode_next(text, next))) break;
      end = next;
    }
    pos = end;
    // No token was found, so only white space was left at the end of the text.
    if (end == start) break;
    std::string_view t = turn_policy::detail::trim_non_alnum(text.substr(start, end - start));
    if (t.size() >= 2 && t.size() <= 5 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return true;
    }
  }
  return false;
}

// Replaces the first run of words whose initials spell the acronym: with "sla", the words service,
// level, agreement become the single word "sla". The list is taken by value, so the caller's words
// stay unchanged, and each later acronym sees the result of earlier folds.
Words fold_acronyms(Words words, WordView acronyms) {
  for (const std::string& acronym : acronyms) {
    const std::size_t len = acronym.size();
    if (len > words.size()) continue;
    for (std::size_t i = 0; i + len <= words.size(); ++i) {
      bool spelled = true;
      for (std::size_t k = 0; k < len; ++k) {
        if (words[i + k].empty() || words[i + k][0] != acronym[k]) {
          spelled = false;
          break;
        }
      }
      if (!spelled) continue;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i + len));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), acronym);
      break;
    }
  }
  return words;
}

// The acronyms come from the raw text, because words() would lower-case them away.
QuestionForm question_form(std::string_view text) { return {acronyms(text), content_words(words(text))}; }

bool same_question(std::string_view a, std::string_view b) { return same_question(question_form(a), question_form(b)); }

namespace {

Words sorted_unique(Words w) {
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

std::size_t letters_of(WordView acronyms) {
  std::size_t n = 0;
  for (const std::string& a : acronyms) n += a.size();
  return n;
}

}  // namespace

// Each side is folded with the other side's acronyms and the distinct words are compared. "SLA
// uptime" and "service level agreement uptime" both end as sla and uptime. Without an acronym on
// either side the answer is false, even for equal texts.
bool same_question(const QuestionForm& a, const QuestionForm& b) {
  if (a.acronyms.empty() && b.acronyms.empty()) return false;
  // Folding k acronyms of L letters in all removes at most L words and adds at most k, so the
  // distinct counts must be able to meet before the folds are worth making.
  const Words ua = sorted_unique(a.content);
  const Words ub = sorted_unique(b.content);
  // The letter counts are crossed because each side shrinks by the acronyms of the other. In the
  // example above, 4 words less 3 letters leave 1, which is not more than 2, so the folds go
  // ahead.
  const auto la = static_cast<std::ptrdiff_t>(letters_of(b.acronyms));
  const auto lb = static_cast<std::ptrdiff_t>(letters_of(a.acronyms));
  const auto na = static_cast<std::ptrdiff_t>(ua.size());
  const auto nb = static_cast<std::ptrdiff_t>(ub.size());
  if (na - la > nb + static_cast<std::ptrdiff_t>(a.acronyms.size()) ||
      nb - lb > na + static_cast<std::ptrdiff_t>(b.acronyms.size())) {
    return false;
  }
  // Folding needs the spoken word order, so sorting may only come afterwards.
  const Words ca = sorted_unique(fold_acronyms(a.content, b.acronyms));
  const Words cb = sorted_unique(fold_acronyms(b.content, a.acronyms));
  return !ca.empty() && ca == cb;
}

// Looks only at the opening, after any lead words. A single ordinal or closing word is enough,
// while phrases such as "moving on" or "let's switch" need two words.
bool has_sequence_marker(std::string_view text) {
  const Words all = words(text);
  std::size_t start = 0;
  while (start < all.size() && in_list(lists::kSequenceLeadWords, all[start])) ++start;
  const std::size_t count = std::min<std::size_t>(3, all.size() - start);
  if (count == 0) return false;
  // Positions past the end read as an empty view, which equals none of the words tested.
  auto t = [&](std::size_t i) -> std::string_view { return i < count ? std::string_view(all[start + i]) : std::string_view{}; };
  static constexpr std::string_view kOneWord[] = {"next", "first", "second", "third", "fourth", "fifth", "finally", "lastly"};
  if (in_list(kOneWord, t(0))) return true;
  if (count < 2) return false;
  if ((t(0) == "last" || t(0) == "final") && (t(1) == "item" || t(1) == "topic" || t(1) == "point")) return true;
  if ((t(0) == "moving" && t(1) == "on") || (t(0) == "turning" && t(1) == "on") || (t(0) == "on" && t(1) == "to")) return true;
  static constexpr std::string_view kLetsVerbs[] = {"move", "turn", "talk", "switch", "go"};
  return (t(0) == "let's" || t(0) == "lets") && in_list(kLetsVerbs, t(1));
}

namespace {

bool is_back_reference_drop(std::string_view w) {
  return in_stop_words(w) || in_list(lists::kBackReferenceExtraDrops, w);
}

// Unlike content_words, this keeps final "s"; back_reference_score removes it on both sides when
// it compares.
Words terms_of(std::string_view piece) {
  Words out;
  for (std::string& w : words(piece)) {
    if (!is_back_reference_drop(w)) out.push_back(std::move(w));
  }
  return out;
}

// Either end of the text counts as a boundary.
bool boundary_ok(std::string_view l, std::size_t at, std::size_t end) {
  if (at > 0) {
    std::size_t pos = at;
    if (is_alnum(unicode::decode_prev(l, pos))) return false;
  }
  if (end < l.size()) {
    std::size_t pos = end;
    if (is_alnum(unicode::decode_next(l, pos))) return false;
  }
  return true;
}

}  // namespace

// Collects what a back reference is about. Cues are tried in list order, all occurrences of one
// cue are gathered, and the first cue that yields a term ends the search. Nullopt means no cue was
// found or none had usable words near it.
std::optional<Words> back_reference_terms(std::string_view text) {
  const std::string l = lower(text);
  const std::string_view lv(l);
  Words out;
  for (std::string_view cue : lists::kBackReferenceCues) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = lv.find(cue, from);
      if (at == std::string_view::npos) break;
      const std::size_t end = at + cue.size();
      if (!boundary_ok(lv, at, end)) {
        // Moves on by a single byte, as a valid occurrence may overlap the rejected one.
        from = at + 1;
        continue;
      }
      std::size_t stop = lv.find_first_of("?,.", end);
      if (stop == std::string_view::npos) stop = lv.size();
      Words terms = terms_of(lv.substr(end, stop - end));
      // For these cues the topic may stand before the cue instead. The words are then taken from
      // the last "?", "," or "." up to the cue, or from the start of the text.
      if (terms.empty() && in_list(lists::kLookBackCues, cue)) {
        std::size_t begin = at == 0 ? std::string_view::npos : lv.substr(0, at).find_last_of("?,.");
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        terms = terms_of(lv.substr(begin, at - begin));
      }
      for (std::string& t : terms) out.push_back(std::move(t));
      from = end;
    }
    if (!out.empty()) break;
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

// The share of terms found in the text, from 0 to 1. For the terms budget and deadline, "The
// budgets grew" contains one of two and scores 0.5. Empty terms give 0, which also avoids a
// division by zero.
double back_reference_score(std::string_view text, WordView terms) {
  if (terms.empty()) return 0.0;
  Words c = words(text);
  if (c.empty()) return 0.0;
  std::vector<std::string_view> stems;
  stems.reserve(c.size());
  for (const std::string& w : c) stems.push_back(strip_all_trailing_s(strip_possessive(w)));
  std::size_t found = 0;
  for (const std::string& term : terms) {
    std::string_view t = strip_all_trailing_s(term);
    if (std::find(stems.begin(), stems.end(), t) != stems.end()) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(terms.size());
}

// The shared word must be something other than "why" itself, or any two questions that use it
// could be linked.
bool why_links(std::string_view utterance, std::string_view other) {
  const Words w = words(utterance);
  if (w.empty() || w[0] != "why") return false;
  const Words uc = content_words(w);
  const Words oc = content_words(words(other));
  for (const std::string& x : uc) {
    if (x != "why" && contains_word(oc, x)) return true;
  }
  return false;
}

// Only the two words after a demonstrative are tried, so "that big rollout" reaches "rollout" but
// a noun further on is missed. Utterances of ten words or more are not considered.
bool demonstrative_links(std::string_view utterance, std::string_view other) {
  const Words w = words(utterance);
  if (w.size() >= 10) return false;
  const Words oc = content_words(words(other));
  for (std::size_t j = 0; j < w.size(); ++j) {
    if (!in_list(lists::kDemonstratives, w[j])) continue;
    for (std::size_t k = j + 1; k < w.size() && k <= j + 2; ++k) {
      // The same reduction as in content_words, so that a plural here can meet a singular in the
      // other text.
      std::string form = content_form(w[k]);
      if (!form.empty() && contains_word(oc, form)) return true;
    }
  }
  return false;
}

// At least two words must precede "then"; a bare "okay then" does not count.
bool ends_with_then(std::string_view text) {
  const Words w = words(text);
  return w.size() >= 3 && w.back() == "then";
}

// Only the length, the first word and the last word matter: "why is that" qualifies, "what about
// the budget" does not.
bool is_elliptical_follow_up(std::string_view text) {
  const Words w = words(text);
  if (w.size() < 2 || w.size() > 4) return false;
  static constexpr std::string_view kFirst[] = {"who", "why", "how", "what", "when", "where", "which"};
  static constexpr std::string_view kLast[] = {"it", "that", "this", "them"};
  return in_list(kFirst, w.front()) && in_list(kLast, w.back());
}

// A plain prefix test without a word boundary, so an opener also matches as the beginning of a
// longer word unless its entry ends in a space.
bool is_self_reference(std::string_view text) {
  const std::string l = lower(unicode::trim_start(text));
  for (std::string_view opener : lists::kSelfReferenceOpeners) {
    if (std::string_view(l).starts_with(opener)) return true;
  }
  return false;
}

}  // namespace clarify
}  // namespace velmorrith
