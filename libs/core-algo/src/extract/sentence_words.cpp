// Phrase and word filters of the sentence scorer.

#include "velmorrith/core-algo/extract/contrast.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::sentence {

std::vector<std::string> rare_phrases(std::vector<std::string> phrases, std::span<const std::string_view> passages) {
  std::vector<std::string> kept;
  for (std::string& phrase : phrases) {
    std::size_t count = 0;
    for (std::string_view p : passages) count += contrast::contains_whole_phrase(p, phrase) ? 1 : 0;
    // Keeps a phrase found in at most half of the passages: of five, two hits pass (4 <= 5) and
    // three do not (6 > 5). With no passages every phrase is kept.
    if (2 * count <= passages.size()) kept.push_back(std::move(phrase));
  }
  return kept;
}

namespace {

// Cuts the key at non-alphanumeric characters and compares whole pieces, case included, so "art"
// is found in "art-house" but not in "party". Empty pieces are skipped, so an empty word never
// matches.
bool key_has_word(std::string_view key, std::string_view word) {
  std::size_t start = 0;
  for (std::size_t p = 0; p < key.size();) {
    const std::size_t at = p;
    if (unicode::is_alphanumeric(unicode::decode_next(key, p))) continue;
    if (at > start && key.substr(start, at - start) == word) return true;
    start = p;
  }
  // The last piece has no separator after it, so the loop cannot have compared it.
  return key.size() > start && key.substr(start) == word;
}

}  // namespace

std::vector<std::string_view> texts_with_word(std::span<const KeyedText> texts, std::string_view word) {
  std::vector<std::string_view> out;
  for (const KeyedText& t : texts) {
    if (key_has_word(t.key, word)) out.push_back(t.text);
  }
  return out;
}

}  // namespace velmorrith::sentence
