/*
 * Tests the wording of a turn: whether its end can close a clause, whether it reads as a question,
 * and whether its final period is to become a question mark. The three entry points are
 * independent and keep no state; they split at white space, trim and lower-case words, and look
 * them up in the lists. trailing_clause works back from the last words, while the other two go by
 * punctuation and the opening word.
 */
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"

#include <vector>

#include "extract/policy_text.hpp"
#include "policy/turn/turn_text_lists.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_text {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::lower;

// White-space pieces trimmed of everything but letters, digits and "'", lower-cased, empty
// pieces dropped.
std::vector<std::string> clause_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view w = text::trim_alnum_apostrophe(piece);
    if (!w.empty()) words.push_back(lower(w));
  }
  return words;
}

bool is_wh_word(std::string_view word) {
  // Cuts at the first apostrophe, so "what's" is looked up as "what"; without one, find returns
  // npos and the whole word is used.
  return in_list(lists::kWhWords, word.substr(0, word.find('\'')));
}

bool in_set(std::string_view w, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (e == w) return true;
  }
  return false;
}

}  // namespace

bool trailing_clause(std::string_view text) {
  const std::vector<std::string> w = clause_words(text);
  const std::size_t n = w.size();
  if (n == 0) return false;
  const std::string& L = w[n - 1];
  // A last word outside the function words settles it: "can you fix it" is true, since "it" is not
  // in that list. The endings handled below need three words, for P and Q.
  if (!in_list(lists::kFunctionWords, L)) return true;
  if (n < 3) return false;
  const std::string& P = w[n - 2];
  const std::string& Q = w[n - 3];

  bool has_wh = false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (is_wh_word(w[i])) {
      has_wh = true;
      break;
    }
  }

  // The nearest wh-word before P, searched backwards from Q, with at most three in-between
  // words, none of them a pronoun or auxiliary.
  bool close_wh = false;
  // For "what kind of thing is that" P is "is" at 4 and "what" is at 0, so between is 4 - 0 - 1 =
  // 3, still close enough. The nearest wh-word decides alone; one farther back is not tried.
  for (std::size_t j = n - 2; j-- > 0;) {
    if (!is_wh_word(w[j])) continue;
    const std::size_t between = (n - 2) - j - 1;
    if (between <= 3) {
      close_wh = true;
      for (std::size_t k = j + 1; k < n - 2; ++k) {
        if (in_list(lists::kWhGapWords, w[k])) {
          close_wh = false;
          break;
        }
      }
    }
    break;
  }

  if (L == "why" || L == "how") return in_set(P, {"or", "and", "but"});

  if (in_set(L, {"that", "this", "these", "those"})) {
    if (in_list(lists::kClausePrepositions, P)) return true;
    if (in_set(P, {"do", "did", "does", "done", "doing"})) return true;
    return close_wh && in_set(P, {"is", "was", "are", "were"});
  }

  if (L == "like") {
    if (P == "i'd") return false;
    // "the one i like" is complete, but in "what would you like" Q is "would" and the verb still
    // awaits its object.
    if (in_set(P, {"i", "you", "we", "they"})) return !in_list(lists::kWouldForms, Q);
    if (in_set(P, {"she", "him", "he", "it", "me", "us", "them"}) && in_list(lists::kWouldForms, Q)) return false;
    // "what does it look like", "what is the weather like"
    std::size_t what = n;
    for (std::size_t k = n - 1; k-- > 0;) {
      if (w[k] == "what" || w[k].starts_with("what'")) {
        what = k;
        break;
      }
    }
    if (what == n) return false;
    for (std::size_t k = what; k <= n - 2; ++k) {
      if (in_set(w[k], {"or", "and", "but"})) return false;
    }
    return !in_list(lists::kFunctionWords, P);
  }

  if (in_list(lists::kClausePrepositions, L)) {
    if (!has_wh) return false;
    if (in_list(lists::kClausePronouns, P)) return true;
    // "which server is it on" passes the line above by "it"; "what are you working on" passes here
    // by "working" after "you".
    return P.size() >= 5 && P.ends_with("ing") && in_list(lists::kClausePronouns, Q);
  }
  return false;
}

bool reads_as_question(std::string_view text) {
  // When there is a "?", the last one decides alone: "is it up? thanks" is true, "is it up? yes"
  // is false, and the opening word is not consulted.
  const std::size_t q = text.rfind('?');
  if (q != std::string_view::npos) {
    for (std::string_view piece : unicode::split_white_space(text.substr(q + 1))) {
      std::string_view w = turn_policy::detail::trim_non_alnum(piece);
      if (w.empty()) continue;
      if (!in_list(lists::kCourtesyTailWords, lower(w))) return false;
    }
    return true;
  }
  std::string_view t = unicode::trim_end(text);
  if (t.empty()) return false;
  while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
  const std::size_t cut = t.find_last_of(".!");
  std::string_view last_sentence = cut == std::string_view::npos ? t : t.substr(cut + 1);
  for (std::string_view piece : unicode::split_white_space(last_sentence)) {
    std::string_view w = text::trim_alnum_apostrophe(piece);
    if (w.empty()) continue;
    std::string word = lower(w);
    if (in_list(lists::kLeadFillerWords, word)) continue;
    return in_list(lists::kQuestionOpeners, word);
  }
  return false;
}

std::string mark_question(std::string_view text) {
  std::string_view t = unicode::trim_end(text);
  auto pieces = unicode::split_white_space(t);
  bool opener = false;
  if (!pieces.empty()) {
    opener = in_list(lists::kQuestionOpeners, lower(text::trim_alnum_apostrophe(pieces.front())));
  }
  // "what is it." becomes "what is it?", but an ending of two or more periods stays, and so does a
  // text without a final period. Fillers are not skipped here, so "so what is it." stays too.
  if (opener && t.ends_with('.') && !(t.size() >= 2 && t[t.size() - 2] == '.')) {
    std::string out(t.substr(0, t.size() - 1));
    out.push_back('?');
    return out;
  }
  return std::string(t);
}

}  // namespace velmorrith::turn_text
