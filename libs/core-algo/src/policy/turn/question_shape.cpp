/*
 * Decides whether an utterance without a question mark is still put together like a question.
 * has_question_shape cuts the text into lower-cased words, notes where clause punctuation stood,
 * drops repeats and false starts, and hands the result to ShapeRules, which tries its rules until
 * one holds. Those rules look for inverted auxiliaries, wh-openings, stock phrases and closing
 * tags. The functions after it work on a bare word list, so they see neither punctuation nor
 * capitals and expect lower-cased words.
 */
#include "velmorrith/core-algo/policy/turn/question_shape.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "policy/turn/detection_lists.hpp"
#include "extract/policy_text.hpp"
#include "policy/turn/question_shape_lists.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::one_of;

// Subject forms that block a wh-question and make a wh-opening a statement.
constexpr std::string_view kSubjectForms[] = {"i",    "we",   "he",    "it",   "she",   "i'd",   "i'm",
                                              "they", "we'd", "we're", "i've", "we've", "they'd"};

// Subjects that an inverted auxiliary may take.
constexpr std::string_view kGeneralSubjects[] = {"i",      "we",      "he",       "you",     "she",
                                                 "they",   "anyone",  "people",   "anybody", "someone",
                                                 "everyone", "somebody", "everybody"};

bool is_negated_auxiliary(std::string_view w) { return in_list(lists::kNegatedAuxiliaries, w); }

bool is_clause_punct(char32_t c) { return c == U'!' || c == U',' || c == U'.' || c == U':' || c == U';'; }

bool is_wh_not_which(std::string_view w) { return w != "which" && is_wh_word(w); }

struct ShapeWords {
  std::vector<std::string> words;
  std::vector<bool> boundary;  // clause punctuation stood before the word
};

// Punctuation is read from the last character of the raw token, before trimming removes it, and is
// stored on the word that follows. In "well, is it" the comma puts a boundary on "is".
ShapeWords prepare(std::string_view text) {
  ShapeWords raw;
  bool pending = false;
  for (std::string_view token : unicode::split_white_space(text)) {
    std::string_view trimmed = text::trim_alnum_apostrophe(token);
    const bool punct = is_clause_punct(turn_policy::detail::last_char(token));
    if (trimmed.empty()) {
      if (punct) pending = true;
      continue;
    }
    raw.words.push_back(turn_policy::detail::lower(trimmed));
    raw.boundary.push_back(pending);
    pending = punct;
  }

  // Collapse repeats and false starts; a kept word inherits the boundary of its dropped run.
  ShapeWords out;
  bool run_flag = false;
  const std::size_t n = raw.words.size();
  for (std::size_t i = 0; i < n; ++i) {
    run_flag = run_flag || raw.boundary[i];
    if (i + 1 < n) {
      const std::string& w = raw.words[i];
      const std::string& next = raw.words[i + 1];
      // Drops a word when the next one repeats or extends it: "th the the plan" becomes "the
      // plan". "a" and "i" are exempt from the extension test, since they begin many ordinary
      // words.
      if (next == w || (w.size() < next.size() && next.starts_with(w) && w != "a" && w != "i")) continue;
    }
    out.words.push_back(std::move(raw.words[i]));
    out.boundary.push_back(run_flag);
    run_flag = false;
  }
  return out;
}

class ShapeRules {
 public:
  // Keeps references to the word lists and a view of the text, so both must outlive the object.
  // start_ ends on the first word that is no lead filler, or at n_ when there is none.
  ShapeRules(const ShapeWords& sw, std::string_view text, bool statement_flag)
      : w_(sw.words), boundary_(sw.boundary), n_(sw.words.size()), text_(text), flag_(statement_flag) {
    start_ = 0;
    while (start_ < n_ && in_list(lists::kShapeLeadFillers, w_[start_])) ++start_;
  }

  bool any() const {
    return clause_question() || inverted_triple() || invitation() || embedded_wh() || trailing_right() ||
           negative_with_tag() || stock_phrase() || negated_tag() || trailing_or();
  }

 private:
  bool clause_start(std::size_t i) const {
    if (i < start_) return false;
    if (i == start_) return true;
    return in_list(lists::kClauseFillers, w_[i - 1]) || boundary_[i];
  }

  // Some j in [from + 2, min(n - 2, from + 4)] with wh_question_at(from, j).
  bool wh_question_near(std::size_t i) const {
    // Starts two words on, as the callers handle an auxiliary right after the wh-word themselves.
    // "what kind of car do you drive" is found at j = 4, the last offset tried.
    for (std::size_t j = i + 2; j <= i + 4 && j + 2 <= n_; ++j) {
      if (wh_question_at(w_, i, j)) return true;
    }
    return false;
  }

  // After wh-words other than "which", an auxiliary is enough whatever follows it. "which" has to
  // pass the stricter test, so "which one do you want" qualifies but "which is fine" does not.
  bool clause_question_at(std::size_t i) const {
    if (aux_question_at(w_, i)) return true;
    if (is_wh_not_which(w_[i]) && i + 1 < n_ && is_auxiliary_verb(w_[i + 1])) return true;
    return is_wh_word(w_[i]) && wh_question_near(i);
  }

  // A clause that opens with an inversion or a wh-question. The opening clause counts
  // only when the utterance does not open like a statement.
  bool clause_question() const {
    if (!flag_ && start_ < n_ && clause_question_at(start_)) return true;
    for (std::size_t i = start_ + 1; i < n_; ++i) {
      if (clause_start(i) && clause_question_at(i)) return true;
    }
    return false;
  }

  // "is there any", "do you think".
  bool inverted_triple() const {
    for (std::size_t i = 0; i + 2 < n_; ++i) {
      if (one_of(w_[i], {"is", "are"}) && w_[i + 1] == "there" &&
          one_of(w_[i + 2], {"any", "anyone", "anybody", "anything"})) {
        return true;
      }
      if (one_of(w_[i], {"do", "did", "can", "will", "could", "would"}) && w_[i + 1] == "you" &&
          one_of(w_[i + 2], {"see", "have", "want", "mean", "need", "think", "agree", "remember"})) {
        return true;
      }
    }
    return false;
  }

  // "any questions" at a clause start.
  bool invitation() const {
    for (std::size_t i = start_; i + 1 < n_; ++i) {
      if (clause_start(i) && w_[i] == "any" &&
          one_of(w_[i + 1], {"ideas", "other", "question", "questions", "comments", "thoughts", "concerns",
                             "objections", "preferences", "suggestions"})) {
        return true;
      }
    }
    return false;
  }

  bool word_search_phrase(std::size_t p) const {
    auto at = [&](std::size_t k) -> std::string_view { return p + k < n_ ? std::string_view(w_[p + k]) : ""; };
    const std::string_view a = at(0), b = at(1), c = at(2), d = at(3);
    if (a == "what" && b == "do" && c == "you" && one_of(d, {"say", "call"})) return true;
    if (a == "what" && one_of(b, {"is", "was"}) && c == "it" && one_of(d, {"again", "called"})) return true;
    if (one_of(a, {"whats", "what's"}) && b == "it" && c == "called") return true;
    if (a == "what" && one_of(b, {"is", "was"}) && c == "the" && d == "word") return true;
    if (a == "how" && b == "do" && c == "you" && one_of(d, {"call", "say"})) return true;
    return false;
  }

  // Rejects a wh-question that is reported or part of a word search. Reads w_[p - 1], so p must be
  // at least 1; embedded_wh ensures this by starting at start_ + 1. The word just before p, such
  // as "know", is checked first, then speech verbs in the five words before p.
  bool discarded(std::size_t p) const {
    if (word_search_phrase(p)) return true;
    if (one_of(w_[p - 1], {"is", "see", "was", "know", "knew", "idea", "sure", "tell", "knows", "thats", "wonder",
                           "matter", "that's", "remember", "understand"})) {
      return true;
    }
    const std::size_t from = p >= 5 ? p - 5 : 0;
    for (std::size_t q = from; q < p; ++q) {
      if (one_of(w_[q], {"said", "says", "goes", "went", "text", "texts", "saying", "texted"})) return true;
    }
    for (std::size_t q = from + 1; q < p; ++q) {
      if (w_[q] == "like" &&
          one_of(w_[q - 1], {"is", "me", "was", "i'm", "were", "he's", "she's", "we're", "they're"})) {
        return true;
      }
    }
    return is_reported_question(w_, p);
  }

  // A wh-question put to the listener inside the utterance.
  bool embedded_wh() const {
    // Unlike clause_question, this accepts a wh-word with no clause break before it, so it asks
    // for more: no sign of reported speech, and a second-person word within the next six.
    for (std::size_t p = start_ + 1; p < n_; ++p) {
      if (!is_wh_word(w_[p])) continue;
      const bool candidate = (p + 1 < n_ && aux_question_at(w_, p + 1)) || wh_question_near(p);
      if (!candidate || discarded(p)) continue;
      for (std::size_t k = p + 1; k <= std::min(p + 6, n_ - 1); ++k) {
        if (is_second_person(w_[k])) return true;
      }
    }
    return false;
  }

  // "..., right".
  bool trailing_right() const {
    // A do or get form among the five words before "right" makes it an adverb, as in "did you get
    // that right", and some neighbours form fixed phrases such as "turn right". "we ship it friday
    // right" passes both tests.
    if (n_ < 4 || w_[n_ - 1] != "right") return false;
    for (std::size_t k = n_ >= 6 ? n_ - 6 : 0; k <= n_ - 2; ++k) {
      if (one_of(w_[k], {"do", "did", "does", "done", "doing", "get", "got", "gets", "getting"})) return false;
    }
    return !one_of(w_[n_ - 2], {"is",   "oh",   "be",    "so",    "go",     "all",     "was",     "are",
                                "the",  "and",  "not",   "it's",  "he's",   "were",    "yeah",    "turn",
                                "left", "okay", "just",  "thats", "she's",  "quite",   "right",   "that's",
                                "you're", "they're", "exactly", "alright"});
  }

  // A negative statement with a positive tag ("it's not ready, is it").
  bool negative_with_tag() const {
    if (n_ < 4) return false;
    bool negative = false;
    for (const std::string& x : w_) {
      if (x == "never" || x == "not" || (x.size() >= 3 && x.ends_with("n't"))) {
        negative = true;
        break;
      }
    }
    if (!negative) return false;
    const std::string_view a = w_[n_ - 2], b = w_[n_ - 1];
    if (!one_of(a, {"is", "do", "was", "are", "did", "can", "has", "were", "does", "will", "have", "could",
                    "would"})) {
      return false;
    }
    if (!one_of(b, {"it", "we", "he", "you", "she", "they", "there"})) return false;
    // Here "do it" is a verb with its object, as in "that's not how they do it", so it is no tag.
    if (b == "it" && one_of(a, {"do", "did", "does"})) return false;
    // A subject or modal before the auxiliary makes it part of the main clause: "not sure they
    // could have it" has "could" before "have" and is refused.
    return !one_of(w_[n_ - 3], {"i", "we", "he", "to", "you", "she", "can", "they", "will", "must", "could",
                                "would", "might", "can't", "won't", "don't", "should", "didn't"});
  }

  // "did you know", "have you seen", "what about you", "what if".
  bool stock_phrase() const {
    for (std::size_t k = 0; k + 2 < n_; ++k) {
      const std::string_view a = w_[k], b = w_[k + 1], c = w_[k + 2];
      if (one_of(a, {"do", "did"}) && b == "you" &&
          one_of(c, {"know", "ever", "like", "hear", "play", "watch", "remember"})) {
        return true;
      }
      if (a == "have" && b == "you" && !(k > 0 && w_[k - 1] == "what") &&
          one_of(c, {"met", "had", "got", "seen", "ever", "been", "read", "done", "heard", "tried", "played",
                     "watched", "visited"})) {
        return true;
      }
      if (one_of(a, {"what", "how"}) && b == "about" && one_of(c, {"you", "your", "yours", "yourself"})) return true;
      if (a == "what" && b == "of" && one_of(c, {"you", "yourself"})) return true;
      if (clause_start(k) && a == "what") {
        if (b == "if") return true;
        if (one_of(b, {"happened", "happens"}) && one_of(c, {"to", "with", "next", "then", "there", "after"})) {
          return true;
        }
      }
    }
    return false;
  }

  // "..., isn't it".
  bool negated_tag() const {
    return n_ >= 4 && one_of(w_[n_ - 1], {"i", "it", "we", "he", "you", "she", "they", "there"}) &&
           is_negated_auxiliary(w_[n_ - 2]);
  }

  // A trailing "or", unless the utterance is written wholly in capitals.
  bool trailing_or() const {
    if (n_ < 4 || w_[n_ - 1] != "or") return false;
    // The words in w_ are lower-cased, so the capitals test has to read the original text.
    std::size_t pos = 0;
    while (pos < text_.size()) {
      if (unicode::is_lowercase(unicode::decode_next(text_, pos))) return true;
    }
    return false;
  }

  const std::vector<std::string>& w_;
  const std::vector<bool>& boundary_;
  std::size_t n_;
  std::string_view text_;
  bool flag_;
  std::size_t start_ = 0;
};

}  // namespace

// Returns false when a question mark is present, so false does not mean that the text is no
// question. Empty text gives no words, and the length checks of the rules then fail.
bool has_question_shape(std::string_view text, bool statement_flag) {
  if (text.find('?') != std::string_view::npos) return false;
  const ShapeWords sw = prepare(text);
  return ShapeRules(sw, text, statement_flag).any();
}

// True when an auxiliary at i is followed by a subject it can invert with. The subjects depend on
// the verb: "do it now" is refused because "it" is not accepted after do, does or did, while
// "isn't it ready" passes. "you know" after other auxiliaries is taken as a filler, but "did you
// know" stands. With no word after i the result is false.
bool aux_question_at(Words words, std::size_t i) {
  if (i + 1 >= words.size()) return false;
  const std::string_view a = words[i];
  if (!is_auxiliary_verb(a) && !is_negated_auxiliary(a)) return false;
  const std::string_view b = words[i + 1];
  const bool you_know = b == "you" && i + 2 < words.size() && words[i + 2] == "know";
  if (one_of(a, {"have", "has", "had"})) {
    return one_of(b, {"i", "we", "you", "they", "anyone", "anybody"}) && !you_know;
  }
  if (one_of(a, {"do", "does", "did"})) return in_list(kGeneralSubjects, b);
  if (you_know) return false;
  return in_list(kGeneralSubjects, b) || one_of(b, {"it", "this", "that", "your", "there", "these", "those"});
}

// The caller makes sure that words[i] is a wh-word and that j lies after i. Words between them
// must not look like a subject or verb of their own: "what i meant is it" fails on "i", since the
// wh-word then opens a clause rather than the question.
bool wh_question_at(Words words, std::size_t i, std::size_t j) {
  if (!aux_question_at(words, j)) return false;
  if (j == i + 1) return true;
  for (std::size_t k = i + 1; k < j; ++k) {
    const std::string_view w = words[k];
    if (in_list(kSubjectForms, w) || is_second_person(w) || is_auxiliary_verb(w) || is_negated_auxiliary(w) ||
        is_past_tense(w) ||
        one_of(w, {"that", "this", "goes", "there", "means", "works", "makes", "comes", "happens", "matters"})) {
      return false;
    }
  }
  return true;
}

// Order matters for "which is": with a third word it is settled in its own branch, and the cleft
// and time tests are not reached. "which is why" returns true at once, as does "what i mean"
// through kSubjectForms.
bool wh_opens_statement(Words words) {
  const std::size_t n = words.size();
  if (n >= 2 && is_wh_word(words[0]) && in_list(kSubjectForms, words[1])) return true;
  if (n >= 3 && words[0] == "which" && words[1] == "is") {
    if (one_of(words[2], {"why", "how", "when", "what", "where"})) return true;
    return is_which_continuation(words);
  }
  if (n >= 2 && words[0] == "which" && one_of(words[1], {"means", "meant"})) return true;
  if (is_wh_cleft(words) || is_past_time_clause(words) || is_which_continuation(words)) return true;
  if (n >= 2 && words[0] == "when") {
    return is_second_person(words[1]) ||
           one_of(words[1], {"all", "people", "someone", "everyone", "somebody", "everybody"});
  }
  if (n >= 2 && words[0] == "what") return one_of(words[1], {"a", "an"});
  return false;
}

// "which is fine by me" carries on an earlier statement and returns true. A determiner or pronoun
// in third place, a superlative or a choice word points to a real question: "which is faster go or
// rust" fails on "or".
bool is_which_continuation(Words words) {
  if (words.size() < 3 || words[0] != "which") return false;
  if (!one_of(words[1], {"is", "was", "are", "were"})) return false;
  if (one_of(words[2], {"a", "an", "my", "it", "the", "all", "one", "our", "your", "this", "that", "their", "these",
                        "those", "there"})) {
    return false;
  }
  if (has_superlative(words)) return false;
  return !has_choice_word(words);
}

// The length limit keeps short words such as "test" and "guest" out, while "fastest" counts. It
// also drops "best", which has_choice_word lists instead.
bool has_superlative(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w.size() >= 6 && w.ends_with("est"); });
}

bool has_choice_word(Words words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return is_second_person(w) ||
           one_of(w, {"or", "best", "more", "less", "worst", "worse", "better", "prefer", "favorite", "favourite"});
  });
}

}  // namespace velmorrith::detection
