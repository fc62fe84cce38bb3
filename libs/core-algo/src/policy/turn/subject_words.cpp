// What a question asks about, word by word: two questions whose words mostly agree may still ask
// about different things ("What does the testing distribution contain?" against "What does the
// unstable distribution contain?"), which a sentence embedding hardly tells apart.

#include <algorithm>

#include "extract/policy_text.hpp"
#include "policy/turn/repeat_contrast_lists.hpp"
#include "policy/turn/subject_words_lists.hpp"
#include "policy/turn/turn_text_lists.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::clarify {
namespace {

using turn_policy::detail::in_list;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "2nd" -> "2", "21st" -> "21"; other words unchanged.
std::string_view without_ordinal_suffix(std::string_view w) {
  std::size_t d = 0;
  while (d < w.size() && is_digit(w[d])) ++d;
  if (d == 0 || w.size() != d + 2) return w;
  const std::string_view suffix = w.substr(d);
  if (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") return w.substr(0, d);
  return w;
}

bool is_negation(std::string_view w) {
  return in_list(lists::kSubjectNegations, w) || (w.size() >= 3 && w.ends_with("n't"));
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return k;
}

// One word in two forms: equal, one the other with at most two letters more at its end from a
// shared start of at least four ("install" and "installation", "test" and "testing"), or one
// the other behind a prefix of opposition ("stable" and "unstable").
bool same_root(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::size_t shorter = std::min(a.size(), b.size());
  const std::size_t k = common_prefix(a, b);
  if (k >= 4 && (k == shorter || k + 2 >= shorter)) return true;
  for (std::string_view p : lists::kOppositePrefixes) {
    if (a.size() >= p.size() + 4 && a.starts_with(p) && a.substr(p.size()) == b) return true;
    if (b.size() >= p.size() + 4 && b.starts_with(p) && b.substr(p.size()) == a) return true;
  }
  return false;
}

bool has_root(WordView words, std::string_view w) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& x) { return same_root(x, w); });
}

}  // namespace

Words subject_words(std::string_view text) {
  Words out;
  for (std::string& w : content_words(words(text))) {
    if (in_list(lists::kQuestionFrameWords, w) || in_list(turn_text::lists::kFunctionWords, w) || is_negation(w)) {
      continue;
    }
    std::string_view v = without_ordinal_suffix(w);
    for (const auto& n : repeat_contrast::lists::kNumberWords) {
      if (n.word == v) {
        v = n.token;
        break;
      }
    }
    out.emplace_back(v);
  }
  return out;
}

bool subject_words_differ(WordView a, WordView b) {
  const bool a_own = std::any_of(a.begin(), a.end(), [&](const std::string& w) { return !has_root(b, w); });
  if (!a_own) return false;
  return std::any_of(b.begin(), b.end(), [&](const std::string& w) { return !has_root(a, w); });
}

bool asks_about_other_subject(std::string_view earlier, std::string_view question) {
  return subject_words_differ(subject_words(earlier), subject_words(question));
}

bool names_own_subject(std::string_view question, std::string_view previous) {
  const Words q = subject_words(question);
  if (q.size() < 3) return false;
  const Words p = subject_words(previous);
  return std::none_of(q.begin(), q.end(), [&](const std::string& w) { return has_root(p, w); });
}

}  // namespace velmorrith::clarify
