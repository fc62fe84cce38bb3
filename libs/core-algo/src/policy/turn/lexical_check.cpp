// The last stage of the question cascade: a word-level second look at an utterance the
// embedding classifier called a question, vetoing that verdict when the words open like a
// statement or a report.

#include <algorithm>
#include <string>
#include <vector>

#include "policy/turn/detection_lists.hpp"
#include "policy/turn/lexical_check_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::detail::in_list;

bool all_ascii_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_participle(std::string_view w) { return w.ends_with("ed") || in_list(lists::kIrregularParticiples, w); }

}  // namespace

bool lexical_question_check(std::string_view text) {
  if (text.find('?') != std::string_view::npos) return false;
  const std::vector<std::string> w = word_list(turn_policy::detail::lower(text));
  const std::size_t n = w.size();
  std::size_t k = 0;
  while (k < n && is_opening_filler(w[k])) ++k;
  const std::size_t r = n - k;
  if (r == 0) return clarify::has_sequence_marker(text);

  for (std::size_t i = k; i < n; ++i) {
    if (is_wh_word(w[i]) || w[i] == "whether" || w[i] == "if") return false;
  }

  const std::string& first = w[k];
  const bool determiner_opener = in_list(lists::kDeterminers, first);
  bool inversion = false;
  for (std::size_t i = k; i + 1 < n && !inversion; ++i) {
    inversion = is_auxiliary_verb(w[i]) && in_list(lists::kInversionSubjects, w[i + 1]);
  }
  const bool request_opener =
      is_request_verb(first) || in_list(lists::kTaskVerbs, first) || is_auxiliary_verb(first);
  const bool report_opener = in_list(lists::kTimeAndQuantityWords, first) || all_ascii_digits(first);

  // The order of these decisions matters: a passive report ("2019 was released") wins even
  // over an inversion further on, and a report opener yields to an inversion.
  if (report_opener && r >= 3 && !request_opener && in_list(lists::kBeAndHaveForms, w[k + 1]) &&
      is_participle(w[k + 2])) {
    return true;
  }
  if (determiner_opener) return true;
  if (report_opener) return !(inversion || request_opener);
  if (inversion || request_opener) return false;
  return clarify::has_sequence_marker(text);
}

}  // namespace velmorrith::detection
