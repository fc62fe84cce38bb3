// Word filters of local sufficiency, fact pieces and the conflicting-passage test, and the
// digit-comma cleaner of sentence support.

#include <algorithm>
#include <cmath>
#include <limits>

#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/answer/local_sufficiency.hpp"
#include "velmorrith/core-algo/policy/answer/sentence_support.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith {

namespace local_sufficiency {

std::vector<std::string> question_words(std::vector<std::string> words) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (std::string& w : words) {
    if (unicode::char_count(w) < 2 || answer_words::in(answer_words::kSufficiencyStopWords, w)) continue;
    if (!seen.insert(w).second) continue;
    kept.push_back(std::move(w));
  }
  return kept;
}

void identifier_words(std::string_view text, std::unordered_set<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t at = p;
    if (text::is_word_char(unicode::decode_next(text, p))) continue;
    if (at > start) out.insert(unicode::to_lower(text.substr(start, at - start)));
    start = p;
  }
  if (text.size() > start) out.insert(unicode::to_lower(text.substr(start)));
}

}  // namespace local_sufficiency

namespace conflict {

std::vector<std::string_view> fact_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t at = p;
    const char32_t c = unicode::decode_next(text, p);
    if (c != U'=' && !unicode::is_white_space(c)) continue;
    if (at > start) out.push_back(text.substr(start, at - start));
    start = p;
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

bool contradicting_passage(std::span<const SourcedText> passages, const SourcedText& answer,
                           std::span<const Fact> answer_facts, bool supersedes, const FactReaders& readers) {
  // Values this close are one value written twice (30 and 30.0).
  constexpr double kSameValue = std::numeric_limits<double>::epsilon();
  for (const SourcedText& passage : passages) {
    if (passage.source == answer.source) continue;
    if (supersedes && readers.is_superseded(passage.text)) continue;
    for (const Fact& f : readers.extract_facts(passage)) {
      for (const Fact& a : answer_facts) {
        if (a.key == f.key && std::abs(a.value - f.value) > kSameValue) return true;
      }
    }
  }
  return false;
}

}  // namespace conflict

namespace sentence_support {

std::string drop_digit_commas(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The neighbours are the characters next to the comma; a byte test is enough, since no byte
    // of a multi-byte character is an ASCII digit.
    if (text[i] == ',' && i > 0 && i + 1 < text.size() && digit(text[i - 1]) && digit(text[i + 1])) continue;
    out += text[i];
  }
  return out;
}

}  // namespace sentence_support
}  // namespace velmorrith
