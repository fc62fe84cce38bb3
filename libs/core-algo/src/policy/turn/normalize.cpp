/*
 * Decides whether a question leans on the one before it and, if so, puts the earlier question in
 * front of it as context. Text in capitals is first brought to sentence case by fix_all_caps,
 * because a later test reads capitals as a sign of names. follow_up_cue tries its cues in a fixed
 * order, starting with looks_like_follow_up. rewrite_obvious_follow_up acts on that first test
 * alone, while rewrite_follow_up acts on any cue. No state is kept between calls.
 */
#include "velmorrith/core-algo/policy/turn/normalize.hpp"

#include <vector>

#include "policy/turn/normalize_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::normalize {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::is_alnum;
using turn_policy::detail::is_letter;
using turn_policy::detail::lower;

// Fills both flags from the letters of the text; the return value only repeats any_lower, and
// fix_all_caps reads the flags instead. Letters without case set neither flag.
bool has_lower_and_no_upper_check(std::string_view text, bool& any_lower, bool& any_upper) {
  any_lower = any_upper = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = unicode::decode_next(text, pos);
    if (!is_letter(c)) continue;
    if (unicode::is_lowercase(c)) any_lower = true;
    if (unicode::is_uppercase(c)) any_upper = true;
  }
  return any_lower;
}

bool is_single_letter(std::string_view w) {
  if (w.empty()) return false;
  std::size_t pos = 0;
  char32_t c = unicode::decode_next(w, pos);
  return pos == w.size() && is_letter(c);
}

std::string sentence_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // True while the next letter has to become a capital. White space leaves it set, but a digit or
  // a quotation mark clears it, so "ok. 3 items" becomes "Ok. 3 items".
  bool flag = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t here = pos;
    char32_t c = unicode::decode_next(text, pos);
    if (is_letter(c)) {
      if (flag) {
        std::string one;
        unicode::append_utf8(one, c);
        const std::string up = unicode::to_upper(one);
        std::size_t first = 0;
        unicode::decode_next(up, first);
        out.append(up.substr(0, first));
        flag = false;
        continue;
      }
      out.append(text.substr(here, pos - here));
      continue;
    }
    if (c == U'.' || c == U'!' || c == U'?') {
      flag = true;
    } else if (!unicode::is_white_space(c)) {
      flag = false;
    }
    out.append(text.substr(here, pos - here));
  }
  return out;
}

// The question trimmed, without trailing ",", ".", "!" and "?", lower-cased.
std::string lowered_core(std::string_view q) {
  std::string_view t = unicode::trim(q);
  while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
  return lower(t);
}

bool is_letter_digit_hyphen(char32_t c) { return is_alnum(c) || c == U'-'; }
bool is_letter_digit_hyphen_apostrophe(char32_t c) { return is_alnum(c) || c == U'-' || c == U'\''; }

// White-space words trimmed of everything but letters, digits, hyphens and apostrophes, without
// a final "'s", empty words dropped.
std::vector<std::string> short_words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view piece : unicode::split_white_space(s)) {
    std::string_view w = turn_policy::detail::trim_if(piece, [](char32_t c) { return !is_letter_digit_hyphen_apostrophe(c); });
    // Turns "it's" into "it" and "what's" into "what", so that such contractions match the same
    // list entries as the bare words.
    if (w.ends_with("'s")) w.remove_suffix(2);
    if (!w.empty()) out.emplace_back(w);
  }
  return out;
}

std::string follow_up_rewrite(std::string_view q, std::string_view p) {
  std::string out = "In the context of the previous question \"";
  out.append(p);
  out.append("\", ");
  out.append(q);
  return out;
}

bool starts_upper(std::string_view w) {
  if (w.empty()) return false;
  std::size_t pos = 0;
  return unicode::is_uppercase(unicode::decode_next(w, pos));
}

// Expects lower-cased words. "one" right after an opening "last" or "next" does not count, "each"
// and "both" count only at the end or before "of", and "that" and "this" only where they stand
// alone for something: "did that change prices" fires, "explain this clause in detail" does not.
bool demonstrative_or_pronoun_fires(const std::vector<std::string>& lw) {
  for (std::size_t i = 0; i < lw.size(); ++i) {
    const std::string& w = lw[i];
    if (in_list(lists::kReferringWords, w)) {
      if (!(w == "one" && i == 1 && (lw[0] == "last" || lw[0] == "next"))) return true;
      continue;
    }
    if (w == "each" || w == "both") {
      if (i + 1 == lw.size() || lw[i + 1] == "of") return true;
      continue;
    }
    if (w == "that" || w == "this") {
      if (i == 1 && in_list(lists::kAuxiliariesBeforeDemonstrative, lw[0])) return true;
      if (i + 1 == lw.size()) return true;
      if (i > 0 && in_list(lists::kWordsBeforeDemonstrative, lw[i - 1])) return true;
    }
  }
  return false;
}

}  // namespace

// Text with a lower-case letter in it comes back unchanged. "WHAT DOES THE A P I RETURN?" becomes
// "What does the API return?": neighbouring single letters are joined into one upper-case word,
// and the rest is lower-cased and then given its sentence capitals.
std::string fix_all_caps(std::string_view text) {
  bool any_lower = false, any_upper = false;
  has_lower_and_no_upper_check(text, any_lower, any_upper);
  if (any_lower || !any_upper) return std::string(text);
  const std::string l = lower(text);
  std::vector<std::string_view> words;
  std::size_t from = 0;
  while (true) {
    std::size_t sp = l.find(' ', from);
    if (sp == std::string::npos) {
      words.push_back(std::string_view(l).substr(from));
      break;
    }
    words.push_back(std::string_view(l).substr(from, sp - from));
    from = sp + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size();) {
    std::string_view w = words[i];
    // Tested before the pronoun below, so an "i" next to another single letter joins the run
    // instead of becoming the word "I".
    if (is_single_letter(w) && i + 1 < words.size() && is_single_letter(words[i + 1])) {
      std::string run;
      while (i < words.size() && is_single_letter(words[i])) run.append(unicode::to_upper(words[i++]));
      out.push_back(std::move(run));
      continue;
    }
    if (w == "i") {
      out.emplace_back("I");
    } else if (w.starts_with("i'") || w.starts_with("i\u2019")) {
      out.push_back("I" + std::string(w.substr(1)));
    } else {
      out.emplace_back(w);
    }
    ++i;
  }
  return sentence_case(turn_policy::detail::join_words(out));
}

bool looks_like_follow_up(std::string_view question) {
  const std::string l = lowered_core(question);
  const auto ws = unicode::split_white_space(l);
  if (!ws.empty() && in_list(lists::kLeadingCueWords, ws[0])) return true;
  for (std::string_view phrase : lists::kCuePhrases) {
    if (l.find(phrase) != std::string::npos) return true;
  }
  std::vector<std::string_view> hw;
  for (std::string_view piece : ws) {
    hw.push_back(turn_policy::detail::trim_if(piece, [](char32_t c) { return !is_letter_digit_hyphen(c); }));
  }
  for (std::size_t i = 0; i + 1 < hw.size(); ++i) {
    // "the second option" and a closing "the second" refer back, whereas "the second quarter" does
    // not.
    if (hw[i] != "the" || !in_list(lists::kOrdinals, hw[i + 1])) continue;
    if (i + 2 == hw.size() || in_list(lists::kReferentNouns, hw[i + 2])) return true;
  }
  if (in_list(lists::kWholeTextCues, l)) return true;
  const auto sw = short_words(l);
  // Questions of one to three words are judged by their first word. "why not annual?" passes; "how
  // is billing?" holds an auxiliary, which makes it complete enough to stand by itself.
  if (!sw.empty() && sw.size() <= 3) {
    if (sw.size() == 3) {
      for (const std::string& w : sw) {
        if (in_list(lists::kThreeWordAuxiliaries, w)) return false;
      }
    }
    return in_list(lists::kShortQuestionOpeners, sw[0]);
  }
  return false;
}

std::string rewrite_obvious_follow_up(std::string_view question, std::optional<std::string_view> previous) {
  const std::string fixed = fix_all_caps(question);
  const std::string q(unicode::trim(fixed));
  if (q.empty()) return q;
  // Only an absent previous question stops the rewrite here; an empty one would still be quoted.
  if (!previous) return q;
  const std::string p = fix_all_caps(*previous);
  return looks_like_follow_up(q) ? follow_up_rewrite(q, p) : q;
}

FollowUpCue follow_up_cue(std::string_view question) {
  const std::string fixed = fix_all_caps(question);
  const std::string q(unicode::trim(fixed));
  if (q.empty()) return FollowUpCue::None;
  if (looks_like_follow_up(q)) return FollowUpCue::Plain;
  const auto lw = short_words(lowered_core(q));
  if (!lw.empty()) {
    if (in_list(lists::kConnectiveOpeners, lw[0])) return FollowUpCue::Connective;
    if (lw.size() >= 2 && in_list(lists::kConnectivePairs, lw[0] + " " + lw[1])) return FollowUpCue::Connective;
  }
  const auto cw = short_words(q);
  // A capitalised word after the first, other than "I", suggests that the question names its own
  // subject, so its pronouns are not taken as references: "Is it cheaper in Berlin" gives None.
  // The words are taken from q because those in lw have lost their capitals.
  for (std::size_t i = 1; i < cw.size(); ++i) {
    if (cw[i] != "I" && starts_upper(cw[i])) return FollowUpCue::None;
  }
  return demonstrative_or_pronoun_fires(lw) ? FollowUpCue::Reference : FollowUpCue::None;
}

std::string rewrite_follow_up(std::string_view question, std::optional<std::string_view> previous) {
  const std::string fixed = fix_all_caps(question);
  const std::string q(unicode::trim(fixed));
  if (q.empty()) return q;
  if (!previous) return q;
  if (follow_up_cue(q) == FollowUpCue::None) return q;
  return follow_up_rewrite(q, fix_all_caps(*previous));
}

}  // namespace velmorrith::normalize
