#pragma once
// Word lists of the subject check, the answer checks and the instant answer's word tests. All
// lower-case; callers compare a lower-cased word with an entry byte for byte.

#include <algorithm>
#include <array>
#include <string_view>

namespace velmorrith::answer_words {

// Words after which a name is contrasted with, not asked about ("taller than Brindle").
inline constexpr std::array<std::string_view, 10> kContrastWords = {
    "than", "after", "since", "before", "unlike", "except", "besides", "instead", "replaced", "replacing"};

// Capitalised for grammar, never for a name.
inline constexpr std::array<std::string_view, 19> kMonthAndDayNames = {
    "january", "february", "march",     "april",    "may",    "june",     "july",
    "august",  "september", "october",  "november", "december", "monday", "tuesday",
    "wednesday", "thursday", "friday",  "saturday", "sunday"};

// Words that stand before a noun without naming anything ("the", "our", "which").
inline constexpr std::array<std::string_view, 41> kDeterminerWords = {
    "the", "a",  "an", "this", "that", "these", "those", "each", "every", "all",  "any",
    "some", "our", "your", "their", "its", "his", "her", "my", "no",   "new",  "one",
    "in",  "on", "at", "for", "of",   "to",   "by",   "with", "and", "or",   "but",
    "if",  "when", "how", "what", "who", "which", "where", "why"};

// Question words that never carry the question's topic; the topic-word test and the rare-word
// filter share this one list.
inline constexpr std::array<std::string_view, 70> kQuestionStopWords = {
    "what",  "when",  "whom",  "does",  "have",   "that", "this",  "with", "from",  "your",
    "into",  "will",  "many",  "much",  "were",   "where", "which", "whose", "about", "there",
    "their", "would", "could", "often", "should", "can",  "may",   "did",  "are",   "was",
    "has",   "do",    "is",    "the",   "and",    "for",  "how",   "who",  "why",   "our",
    "its",   "any",   "you",   "not",   "but",    "had",  "get",   "out",  "per",   "all",
    "doing", "been",  "being", "they",  "them",   "then", "than",  "um",   "uh",    "like",
    "just",  "okay",  "yeah",  "so",    "tell",   "know", "mean",  "kind", "sort",  "please"};

// Words of time, place and quantity relations: never a topic of their own.
inline constexpr std::array<std::string_view, 29> kRelationWords = {
    "before", "after", "during", "within", "until", "since", "without", "between", "under", "over",
    "above",  "below", "across", "through", "down", "into",  "onto",    "upon",    "around", "near",
    "every",  "each",  "some",   "other",  "only",  "also",  "still",   "ever",    "never"};

// Words the sufficiency coverage never counts.
inline constexpr std::array<std::string_view, 76> kSufficiencyStopWords = {
    "a",     "about", "after", "an",    "and",    "any",     "are",  "as",    "at",   "be",
    "before", "by",   "can",   "current", "did",  "do",      "doc",  "does",  "each", "ever",
    "exact", "exactly", "for", "from",  "get",    "has",     "have", "how",   "i",    "if",
    "in",    "is",    "it",    "its",   "many",   "me",      "much", "my",    "of",   "often",
    "on",    "or",    "our",   "per",   "set",    "should",  "so",   "that",  "the",  "their",
    "them",  "then",  "there", "these", "this",   "to",      "today", "up",   "us",   "use",
    "uses",  "was",   "we",    "were",  "what",   "when",    "where", "which", "who", "whom",
    "why",   "will",  "with",  "would", "you",    "your"};

// Words the instant answer's content-word overlap never counts.
inline constexpr std::array<std::string_view, 55> kContentStopWords = {
    "a",    "about", "after", "an",   "and",  "any",    "are",  "at",    "be",    "before", "by",
    "can",  "could", "did",   "do",   "does", "for",    "from", "has",   "have",  "how",    "i",
    "if",   "in",    "into",  "is",   "it",   "its",    "me",   "my",    "not",   "of",     "on",
    "or",   "our",   "should", "that", "the", "this",   "to",   "us",    "was",   "we",     "were",
    "what", "when",  "where", "which", "who", "why",    "will", "with",  "would", "you",    "your"};

// File extensions (after ASCII lower-casing) of source code.
inline constexpr std::array<std::string_view, 20> kCodeExtensions = {
    "c",   "h",   "rs",  "go",  "py",  "ts",  "js",  "kt",   "cc",    "cs",
    "rb",  "tsx", "jsx", "mjs", "cpp", "hpp", "php", "java", "swift", "scala"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace velmorrith::answer_words
