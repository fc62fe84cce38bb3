/*
 * Decides from word patterns whether a turn opens as a statement or narrates in the first person,
 * although it holds question-like words. is_statement_opener drops stutters and leading fillers,
 * then tries a few opening patterns on what remains. is_first_person_narration first wants a
 * narrating opening and no later clause that asks, then goes through the whole word list, where a
 * second-person word, a direct wh-question or a command rejects the turn. The helpers share no
 * state and work on views of the caller's words.
 */
#include "velmorrith/core-algo/policy/turn/statement_cues.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "policy/turn/detection_lists.hpp"
#include "extract/policy_text.hpp"
#include "policy/turn/statement_cues_lists.hpp"
#include "velmorrith/core-algo/policy/turn/question_shape.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::one_of;

// Reads r[0] and r[1], so r needs at least two words; is_statement_opener settles shorter input
// before it gets here.
bool continuation_part(Words r) {
  if (!is_auxiliary_verb(r[0])) return false;
  if (one_of(r[1], {"be", "to", "so", "because", "been", "also", "some", "just", "probably", "actually",
                    "definitely"})) {
    return true;
  }
  return one_of(r[0], {"may", "can", "will", "would", "could", "might", "shall", "should"}) && r[1] == "have";
}

// "what we did was migrate the data", "what he is doing".
bool clause_part(Words r) {
  if (r[0] != "what") return false;
  if (!one_of(r[1], {"i", "he", "we", "you", "she", "i'm", "they", "he's", "she's", "we're", "you're", "they're"})) {
    return false;
  }
  // These verbs and modals after the subject rule the pattern out, so "what you think is best"
  // gives false although "is best" would match below.
  if (r.size() >= 3 && one_of(r[2], {"say", "can", "feel", "mean", "said", "will", "think", "would", "could",
                                     "might", "should", "thought", "believe"})) {
    return false;
  }
  Words c = clause_before_if_or(r.subspan(2));
  // For "what we did was migrate the data" c starts with "did was migrate", and "was" before
  // "migrate" gives true. A verb that ends c has no follower and does not count.
  for (std::size_t i = 0; i + 1 < c.size(); ++i) {
    if ((c[i] == "is" || c[i] == "was") &&
        !one_of(c[i + 1], {"it", "he", "we", "she", "you", "that", "this", "they", "there"})) {
      return true;
    }
  }
  return false;
}

// "which is faster than Redis".
bool comparison_part(Words r) {
  if (r[0] != "which") return false;
  const bool than = std::find(r.begin(), r.end(), "than") != r.end();
  // An "or" anywhere offers a choice, which reads as a question and turns the match off even
  // beside "than".
  const bool alternative = std::find(r.begin(), r.end(), "or") != r.end();
  return than && !alternative;
}

bool set_phrase(Words r) {
  const std::size_t n = r.size();
  if (n >= 5 && r[0] == "how" && one_of(r[1], {"do", "can", "shall", "should"}) && r[2] == "i" && r[3] == "put" &&
      one_of(r[4], {"it", "this"})) {
    return true;
  }
  if (r[0] == "where" && one_of(r[1], {"there's", "there"})) return true;
  if (r[0] == "who" && r[1] == "knows") return true;
  return n == 3 && one_of(r[0], {"lets", "let's"}) && r[1] == "say" && r[2] == "that";
}

// The opening part O of the narration test.
bool narration_opening(Words r) {
  const std::size_t n = r.size();
  if (n == 0) return false;
  if (one_of(r[0], {"i", "we", "my", "our", "i'd", "i'm", "i've", "i'll", "we'd", "we're", "we've"})) return true;
  if (n >= 2 && one_of(r[0], {"in", "at"}) && one_of(r[1], {"my", "our"})) return true;
  if (n >= 2 && one_of(r[0], {"if", "once", "since", "after", "before", "because"}) &&
      one_of(r[1], {"i", "we", "i'd", "we'd"})) {
    return true;
  }
  if (n >= 3 && r[0] == "the" && one_of(r[1], {"question", "questions"}) && one_of(r[2], {"i", "we"})) {
    // "the question i had was" passes by its "was"; "the question i have is" does not, since "is"
    // ends the search for "ask".
    return has_was_or_were(r.subspan(3)) || mentions_asking(r.subspan(3));
  }
  const auto wh = std::find_if(r.begin(), r.end(), [](const std::string& w) { return is_wh_word(w); });
  if (wh != r.end()) {
    const auto j = static_cast<std::size_t>(wh - r.begin());
    // A first wh-word at position 0 or 1 is left to the tests below; from position 2 on it counts
    // if it opens a reported question.
    if (j >= 2 && is_reported_question(r, j)) return true;
  }
  if (n >= 2 && r[0] == "which" && one_of(r[1], {"meant", "means"})) return true;
  return is_wh_cleft(r) || is_past_time_clause(r) ||
         (n >= 2 && wh_opens_statement(r) &&
          one_of(r[1], {"i", "we", "i'd", "i'm", "we'd", "i've", "we're", "we've"}));
}

// Whether a clause after the first one starts with a request, a wh-word or "find".
bool later_clause_asks(std::string_view normalized) {
  // Looks at just the first token of each piece after the first one: "we run it at night, find the
  // cause" gives true through "find", while a request deeper inside a piece goes unnoticed.
  std::size_t from = 0;
  bool first = true;
  while (from <= normalized.size()) {
    std::size_t cut = normalized.find_first_of(",.;:", from);
    std::string_view piece =
        normalized.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (!first) {
      auto tokens = turn_policy::detail::raw_tokens(piece);
      if (!tokens.empty()) {
        std::string_view t = tokens.front();
        if (is_request_verb(t) || is_wh_word(t) || t == "find") return true;
      }
    }
    first = false;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return false;
}

}  // namespace

Words clause_before_if_or(Words words) {
  // The result is a prefix of the caller's view, not a copy: the whole of it without "if" or "or",
  // and empty when one of them comes first.
  std::size_t i = 0;
  while (i < words.size() && words[i] != "if" && words[i] != "or") ++i;
  return words.first(i);
}

bool mentions_asking(Words words) {
  for (const std::string& w : words) {
    // The first "is" or "are" ends the search, so "i ask is" gives true and "i have is what they
    // ask" gives false.
    if (w == "are" || w == "is") return false;
    if (w == "ask" || w == "asks") return true;
  }
  return false;
}

bool has_was_or_were(Words words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "was" || w == "were"; });
}

bool is_statement_opener(Words words) {
  // d owns the words that r views, so it must live until the last test has returned.
  const std::vector<std::string> d = drop_stutters(words);
  std::size_t k = 0;
  while (k < d.size() && in_list(lists::kStatementFillers, d[k])) ++k;
  const Words r = Words(d).subspan(k);
  if (r.empty()) return false;
  // The pattern tests read r[1], so a lone word is settled here.
  if (r.size() == 1) return is_auxiliary_verb(r[0]);
  return continuation_part(r) || clause_part(r) || comparison_part(r) || set_phrase(r);
}

bool is_first_person_narration(std::string_view normalized, Words words) {
  std::size_t k0 = 0;
  while (k0 < words.size() && is_common_filler(words[k0])) ++k0;
  const Words r = words.subspan(k0);

  bool opening = narration_opening(r);
  if (opening && later_clause_asks(normalized)) opening = false;
  if (!opening) return false;

  for (const std::string& w : words) {
    if (in_list(lists::kNarrationSecondPerson, w)) return false;
  }

  // A wh-word that opens the statement is stepped over; each later one must belong to a reported
  // question. k0 is added because k runs over words, not over r.
  const std::size_t k1 = wh_opens_statement(r) ? k0 + 1 : k0;
  for (std::size_t k = k1; k < words.size(); ++k) {
    if (is_wh_word(words[k]) && !is_reported_question(words, k)) return false;
  }

  // Starts at 1 or later because words[k - 1] is read.
  for (std::size_t k = std::max<std::size_t>(k1, 1); k < words.size(); ++k) {
    if (!is_request_verb(words[k]) && words[k] != "find") continue;
    const bool after_subject = in_list(lists::kSubjectAndModalWords, words[k - 1]);
    auto determiner = [](std::string_view w) {
      return one_of(w, {"a", "an", "my", "the", "our", "its", "this", "that"});
    };
    // A determiner one or two words back makes the verb a noun: in "the slow find", "the" stands
    // at k - 2. "i will find" passes by "will" in the subject and modal list.
    const bool after_determiner = determiner(words[k - 1]) || (k >= 2 && determiner(words[k - 2]));
    if (!after_subject && !after_determiner) return false;
  }
  return true;
}

}  // namespace velmorrith::detection
