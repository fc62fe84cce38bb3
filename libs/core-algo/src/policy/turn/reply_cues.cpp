// The reply test: after a question, the next words of the same line are often its answer
// rather than words that narrow it, on a telephone line above all, where both speakers share
// one source.

#include <algorithm>

#include "policy/turn/clarify_lists.hpp"
#include "extract/policy_text.hpp"
#include "policy/turn/reply_cues_lists.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::clarify {

using turn_policy::detail::in_list;

bool reads_as_reply(std::string_view utterance) {
  const Words w = words(utterance);
  std::size_t k = 0;
  while (k < w.size() && in_list(lists::kClarifyFillers, w[k])) ++k;
  if (k == w.size()) return false;
  const std::string& first = w[k];
  // A condition clause ("if we use Postgres", "when we deploy") narrows the question it follows.
  if (in_list(lists::kConditionOpeners, first) && k + 1 < w.size() &&
      !in_list(lists::kClarifyAuxiliaries, w[k + 1])) {
    return false;
  }
  if (in_list(lists::kReplySubjects, first)) {
    const bool speaker_meaning = std::any_of(std::begin(lists::kSpeakerMeaningMarkers),
                                             std::end(lists::kSpeakerMeaningMarkers),
                                             [&](std::string_view m) { return contains_phrase(w, m); });
    return !speaker_meaning;
  }
  if (in_list(lists::kAnswerOpeners, first)) return true;
  for (std::size_t i = k; i < w.size(); ++i) {
    if (in_list(lists::kWideningWords, w[i])) return true;
    if (i + 1 < w.size() && in_list(lists::kFocusWords, w[i]) && in_list(lists::kApproximations, w[i + 1])) {
      return true;
    }
  }
  return false;
}

}  // namespace velmorrith::clarify
