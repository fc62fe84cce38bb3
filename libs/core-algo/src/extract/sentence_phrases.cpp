// Short bare-term phrases and the sentences of a retrieved passage.

#include <array>
#include <algorithm>
#include <cctype>

#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/table_rows.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::sentence {
namespace {

// Openers of questions and requests: a phrase that starts with one is not a bare term.
constexpr std::array<std::string_view, 36> kShortPhraseOpeners = {
    "what", "when",  "where",   "which",    "who",  "whom", "whose", "why",  "how",  "is",     "are",  "was",
    "were", "do",    "does",    "did",      "can",  "could", "may",  "will", "should", "has",  "have", "would",
    "tell", "list",  "explain", "describe", "give", "show", "name",  "walk", "compare", "and",  "so",   "given"};

}  // namespace

// Accepts plain ASCII text of at most five words whose first alphanumeric run is not a listed
// opener. Text with no letter or digit is refused, which includes empty text.
bool is_short_phrase(std::string_view text) {
  // The scans below work byte by byte, so anything holding a multi-byte character is turned away
  // first.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  if (unicode::count_words(text) > 5) return false;
  std::size_t b = 0;
  while (b < text.size() && !std::isalnum(static_cast<unsigned char>(text[b]))) ++b;
  if (b == text.size()) return false;
  // The run stops at the first other character, so "What's new" yields "What", is lowered to
  // "what" and is refused, while "(retry limit)" yields "retry" and passes.
  std::size_t e = b;
  while (e < text.size() && std::isalnum(static_cast<unsigned char>(text[e]))) ++e;
  std::string first(text.substr(b, e - b));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kShortPhraseOpeners.begin(), kShortPhraseOpeners.end(), first) == kShortPhraseOpeners.end();
}

// The passage id becomes the source of each span, and the offsets count bytes of passage.text.
std::vector<SentenceSpan> passage_sentences(const instant_answer::AnswerPassage& passage) {
  return split_sentences(passage.id, passage.text);
}

}  // namespace velmorrith::sentence
