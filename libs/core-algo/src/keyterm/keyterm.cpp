/*
 * Extracts scored key terms from free text. The text is cut into tokens, and a first pass collects
 * acronyms and runs of capitalized words as candidates. A second pass drops those without letters
 * or vowels, hash-like strings and repeats, then scores and sorts the rest. Tokens are views into
 * the text, while the terms returned own their strings.
 */
#include "velmorrith/core-algo/keyterm/keyterm.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::keyterm {
namespace {

constexpr std::array<std::string_view, 47> kStopWords = {
    "the", "this", "that", "these", "those", "how", "why",  "what", "when",    "where", "who", "which",
    "is",  "are",  "was",  "were",  "a",     "an",  "it",   "its",  "if",      "then",  "else", "and",
    "but", "or",   "not",  "no",    "yes",   "we",  "you",  "they", "he",      "she",   "our", "your",
    "their", "for", "with", "without", "on", "in",  "of",   "to",   "as",      "by",    "at"};
static_assert(kStopWords.size() == 47);

constexpr std::size_t kMaxAcronymLetters = 8;
constexpr std::size_t kMaxPhraseTokens = 4;
constexpr double kScoreCap = 20;
constexpr double kAcronymBonus = 3;
constexpr std::size_t kHashLike = 16;

bool token_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' || c == U'_';
  // U+00AA and U+00B2 are the first alphabetic and numeric characters past ASCII, so lower code
  // points skip the Unicode lookup.
  return (c >= 0xAA && unicode::is_alphabetic(c)) || (c >= 0xB2 && unicode::is_numeric(c));
}
bool letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return c >= 0xAA && unicode::is_alphabetic(c);
}
bool upper(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && unicode::is_uppercase(c)); }
bool lower(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && unicode::is_lowercase(c)); }

// Folds A-Z only, which is enough for the ASCII stop words; terms differing in the case of an
// accented letter stay distinct.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Token {
  std::string_view text;
  std::size_t start;
  std::size_t end() const { return start + text.size(); }
};

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < text.size()) {
    // decode_next moves pos past the character, so its start is saved first: a token begins there,
    // or ends just before it.
    std::size_t at = pos;
    bool k = token_char(unicode::decode_next(text, pos));
    if (k && !in) start = at, in = true;
    if (!k && in) out.push_back({text.substr(start, at - start), start}), in = false;
  }
  if (in) out.push_back({text.substr(start), start});
  return out;
}

bool phrase_word(std::string_view t) {
  return is_capitalized(t) && std::find(kStopWords.begin(), kStopWords.end(), ascii_lower(t)) == kStopWords.end();
}

}  // namespace

// Only letters are judged: "GPU-2" passes with three capitals, and "42" fails for having none.
// Letters of scripts without case fail too.
bool is_acronym(std::string_view s) {
  std::size_t letters = 0, pos = 0;
  while (pos < s.size()) {
    char32_t c = unicode::decode_next(s, pos);
    if (!letter(c)) continue;
    if (!upper(c)) return false;
    ++letters;
  }
  return letters >= 1 && letters <= kMaxAcronymLetters;
}

// Needs a capital first and a lower-case letter later, so "Disk" passes but "GPU", "X" and
// "iPhone" do not.
bool is_capitalized(std::string_view s) {
  std::size_t pos = 0;
  if (s.empty() || !upper(unicode::decode_next(s, pos)) || pos >= s.size()) return false;
  while (pos < s.size()) {
    if (lower(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

std::vector<KeyTerm> key_terms_from_notes(std::string_view text) {
  auto tokens = tokens_of(text);
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < tokens.size();) {
    if (is_acronym(tokens[i].text)) {
      candidates.emplace_back(tokens[i].text);
      ++i;
      continue;
    }
    if (!phrase_word(tokens[i].text)) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string phrase(tokens[i].text);
    while (j - i < kMaxPhraseTokens && j < tokens.size()) {
      // A line break or sentence end in the gap stops the phrase, but a comma does not: "Paris,
      // France" becomes "Paris France".
      std::string_view gap = text.substr(tokens[j - 1].end(), tokens[j].start - tokens[j - 1].end());
      if (gap.find_first_of("\n!.?") != std::string_view::npos || !phrase_word(tokens[j].text)) break;
      phrase += ' ';
      phrase += tokens[j].text;
      ++j;
    }
    candidates.push_back(std::move(phrase));
    // Resumes after the phrase, so no token is used twice; five capitalized words in a row give a
    // phrase of four and one of one.
    i = j;
  }
  std::vector<KeyTerm> kept;
  std::unordered_set<std::string> seen;
  for (std::string& c : candidates) {
    std::string low = ascii_lower(c);
    std::size_t letters = 0, vowels = 0, alnum = 0, pos = 0;
    while (pos < c.size()) {
      char32_t ch = unicode::decode_next(c, pos);
      if (letter(ch)) ++letters;
      if (ch == U'a' || ch == U'e' || ch == U'i' || ch == U'o' || ch == U'u' || ch == U'A' || ch == U'E' || ch == U'I' ||
          ch == U'O' || ch == U'U') {
        ++vowels;
      }
      if (unicode::is_alphanumeric(ch)) ++alnum;
    }
    // Only plain ASCII vowels count, so "GPU" stays and "TCP" is dropped.
    if (letters == 0 || vowels == 0) continue;
    // Catches identifiers such as "A1B2C3D4E5F60718"; a phrase of several words contains a space
    // and cannot match.
    bool hex_like = c.size() >= kHashLike && std::all_of(c.begin(), c.end(), [](char b) {
      return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F') || b == '-';
    });
    if (hex_like) continue;
    // Case variants count as repeats, and the spelling met first is kept.
    if (!seen.insert(low).second) continue;
    // "GPU" scores 3 + 3 = 6 and "Disk Cache" 9, as the space does not count. The score must be
    // computed before c is moved from.
    double score = std::min(static_cast<double>(alnum), kScoreCap) + (is_acronym(c) ? kAcronymBonus : 0.0);
    kept.push_back({std::move(c), score});
  }
  // The stable sort leaves terms that score_order ranks equal in text order.
  std::stable_sort(kept.begin(), kept.end(), score_order);
  return kept;
}

}  // namespace velmorrith::keyterm
