/*
 * Judges short texts by their words: whether a question is a bare keyword query, whether a text
 * opens with a pronoun, whether a word fits part of a name, and which tokens look like
 * identifiers. The public functions share no state and do not call one another. Comparisons with
 * the word lists are exact, so words are lowered before the lookup.
 */
#include "velmorrith/core-algo/extract/answer_words.hpp"

#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::sentence {
namespace {

namespace kit = extract::kit;

constexpr std::array<std::string_view, 36> kQuestionWords = {
    "what", "when", "where", "which",   "who",      "whom", "whose", "why",  "how",     "is",   "are",  "was",
    "were", "do",   "does",  "did",     "can",      "could", "may",  "will", "should",  "has",  "have", "would",
    "tell", "list", "explain", "describe", "give",  "show", "name",  "walk", "compare", "and",  "so",   "given"};
static_assert(kQuestionWords.size() == 36);

constexpr std::array<std::string_view, 9> kPronouns = {"it", "he", "its", "she", "his", "her", "they", "them", "their"};

bool five_byte_prefix(std::string_view w, std::string_view& out) {
  // Five characters can take more than five bytes, so the cut is allowed only where byte 5 starts
  // a character. A word of five two-byte letters fails, since byte 5 falls inside its third
  // letter.
  if (unicode::char_count(w) < 5 || w.size() < 5 || !unicode::is_char_boundary(w, 5)) return false;
  out = w.substr(0, 5);
  return true;
}

// Whether `word` can be cut into pieces that are prefixes of parts[k], parts[k+1], ... with at
// least one piece before the last.
bool acronym_from(std::string_view word, std::span<const std::string> parts, std::size_t k, bool had_piece) {
  if (k >= parts.size()) return false;
  // Stopping short of the full length leaves at least one byte for the next part. With parts
  // "united" and "states", "us" is cut into "u" and "s". The pieces must use consecutive parts,
  // but parts after the last piece may stay unused.
  for (std::size_t len = 1; len < word.size(); ++len) {
    if (parts[k].starts_with(word.substr(0, len)) && acronym_from(word.substr(len), parts, k + 1, true)) return true;
  }
  return had_piece && parts[k].starts_with(word);
}

}  // namespace

bool is_keyword_query(std::string_view question) {
  auto words = kit::alnum_runs(question);
  if (words.empty()) return false;
  if (unicode::count_words(question) > 5) return false;
  if (std::any_of(question.begin(), question.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; })) return false;
  return !kit::one_of(unicode::to_lower(words.front()), kQuestionWords);
}

bool starts_with_pronoun(std::string_view text) {
  auto words = velmorrith::words::alnum_words_lower(text);
  return !words.empty() && kit::one_of(words.front(), kPronouns);
}

bool matches_name_part(std::string_view word, std::span<const std::string> parts) {
  std::string word_stem = name_parts::light_stem(word);
  std::string_view word5;
  bool word_has5 = five_byte_prefix(word, word5);
  for (const std::string& part : parts) {
    if (part == word) return true;
    if (name_parts::light_stem(part) == word_stem) return true;
    std::string_view part5;
    // "analysis" and "analytics" meet here through "analy", though neither is a prefix of the
    // other.
    if (word_has5 && five_byte_prefix(part, part5) && part5 == word5) return true;
    // This works in one direction: "data" matches the longer part "database", but not the reverse.
    if (word.size() >= 4 && part.size() > word.size() && part.starts_with(word)) return true;
  }
  // Only lower-case ASCII letters qualify, so a word passed in upper case never matches as an
  // acronym.
  bool acronym_shape = word.size() >= 2 && word.size() <= 5 &&
                       std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!acronym_shape || parts.empty()) return false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (acronym_from(word, parts, k, false)) return true;
  }
  return false;
}

std::vector<std::vector<std::int64_t>> coverage_point_lists(std::span<const std::string> texts,
                                                            const CoverageClauses& clauses,
                                                            const CoveragePointMatches& matches) {
  std::vector<std::vector<std::int64_t>> out;
  out.reserve(texts.size());
  // One list is added per text, even an empty one, so the result at index i belongs to texts[i].
  for (const std::string& t : texts) out.push_back(matches(clauses(t)));
  return out;
}

std::vector<CodedName> coded_names(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto part = [&](char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; };
  std::vector<CodedName> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!part(text[i])) {
      ++i;
      continue;
    }
    std::size_t b = i;
    while (i < text.size() && part(text[i])) ++i;
    std::size_t e = i;
    while (b < e && !alnum(text[b])) ++b;
    while (e > b && !alnum(text[e - 1])) --e;
    // The ends are trimmed first, so "_foo" becomes "foo" and is not coded. A run of punctuation
    // alone shrinks to nothing and is dropped.
    bool coded = false;
    for (std::size_t k = b; k < e && !coded; ++k) {
      // An underscore is enough by itself, but "-" and "." must stand between two letters or
      // digits: "v1.2" counts, "a--b" does not.
      coded = text[k] == '_' ||
              ((text[k] == '-' || text[k] == '.') && k > b && k + 1 < e && alnum(text[k - 1]) && alnum(text[k + 1]));
    }
    if (!coded) continue;
    std::string name(text.substr(b, e - b));
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // Lowering ASCII letters keeps the length, so the offsets b and e still delimit the same name
    // in the original text.
    out.push_back({std::move(name), b, e});
  }
  return out;
}

}  // namespace velmorrith::sentence
