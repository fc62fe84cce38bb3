/*
 * Splits a text holding several questions into separate strings, or returns it whole as a single
 * element. The text is cut after each question mark, and question_tail then decides whether a
 * piece can stand alone, using lead_word to normalise its opening words. Pieces that cannot are
 * joined to the question before them.
 */
#include "velmorrith/core-algo/policy/turn/split_questions.hpp"

#include <algorithm>

#include "extract/policy_text.hpp"
#include "policy/turn/split_questions_lists.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::split_questions {
namespace {

using turn_policy::detail::in_list;

constexpr std::string_view kRightQuote = "\u2019";

}  // namespace

std::string lead_word(std::string_view word) {
  std::string w = turn_policy::detail::lower(text::trim_alnum_quotes(word));
  // npos is the largest value, so min picks the earlier quote, or npos when neither occurs.
  // "What's" becomes "what".
  std::size_t cut = std::min(w.find('\''), w.find(kRightQuote));
  if (cut != std::string::npos) w.resize(cut);
  return w;
}

// Skips lead words and returns the rest from the opener on. The result holds views, so the text
// behind piece must outlive it.
std::optional<std::vector<std::string_view>> question_tail(std::string_view piece, LeadWords lead) {
  const turn_policy::detail::WordSpan leads =
      lead == LeadWords::First ? turn_policy::detail::WordSpan(lists::kFirstLeadWords)
                               : turn_policy::detail::WordSpan(lists::kLaterLeadWords);
  auto words = unicode::split_white_space(piece);
  std::size_t i = 0;
  std::string head;
  for (; i < words.size(); ++i) {
    head = lead_word(words[i]);
    if (!in_list(leads, head)) break;
  }
  if (i == words.size()) return std::nullopt;
  // The opener needs at least two words after it, so "why not?" is refused.
  if (!in_list(lists::kQuestionOpeners, head) || words.size() - i < 3) return std::nullopt;
  return std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

std::vector<std::string> split_questions(std::string_view text) {
  std::string_view t = unicode::trim(text);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t q = t.find('?'); q != std::string_view::npos; q = t.find('?', from)) {
    pieces.push_back(unicode::trim(t.substr(from, q + 1 - from)));
    from = q + 1;
  }
  // Words after the last question mark also stop the split, and the caller gets the original text
  // untrimmed.
  if (pieces.size() < 2 || !unicode::trim(t.substr(from)).empty()) return {std::string(text)};

  std::vector<std::string> questions;
  questions.emplace_back(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // With pieces A, B and C where only C stands alone, the result is "A B" and "C".
    if (question_tail(pieces[i], LeadWords::Later)) {
      questions.emplace_back(pieces[i]);
    } else {
      questions.back().push_back(' ');
      questions.back().append(pieces[i]);
    }
  }
  // The first piece is checked last, against its own lead words and with any joined pieces
  // included. If it fails, the whole split is dropped.
  if (questions.size() >= 2 && question_tail(questions.front(), LeadWords::First)) return questions;
  return {std::string(text)};
}

}  // namespace velmorrith::split_questions
