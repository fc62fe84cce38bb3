/*
 * Filters out terms whose words the reference already covers, keeping the rest in their input
 * order; words are lower-cased before the exact comparison, so the reference must be lower-case.
 */
#include "velmorrith/core-algo/extract/word_filters.hpp"

#include <algorithm>

#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::answer_check {

std::vector<std::string> missing_terms_filter(std::vector<std::string> terms, const std::vector<std::string>& reference) {
  std::vector<std::string> kept;
  auto in_reference = [&](const std::string& w) { return std::find(reference.begin(), reference.end(), w) != reference.end(); };
  for (std::string& term : terms) {
    if (bridge::is_all_caps(term)) continue;
    auto words = velmorrith::words::hyphen_words_lower(term);
    // A new digit word keeps a term whose other words match: against {"plan"}, "plan 7" stays and
    // "plan b" goes.
    bool digit_news = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return !in_reference(w) && std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
    if (digit_news || std::none_of(words.begin(), words.end(), in_reference)) kept.push_back(std::move(term));
  }
  return kept;
}

}  // namespace velmorrith::answer_check
