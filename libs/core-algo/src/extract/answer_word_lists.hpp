#pragma once
// Word lists of the subject check, the answer checks, the instant answer's word tests and the
// answer candidates and code words of the text tools. All lower-case; callers compare a
// lower-cased word with an entry byte for byte.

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

// Question words that never make a margin or distinctive word (compared exactly).
inline constexpr std::array<std::string_view, 35> kMarginStopWords = {
    "what",  "which", "when",  "where", "does",  "have",  "with",    "that",  "this", "there", "their", "they",
    "from",  "about", "many",  "much",  "long",  "often", "exact",   "exactly", "were", "will", "would", "could",
    "should", "into", "than",  "them",  "then",  "your",  "mine",    "only",  "also", "some",  "every"};

// ---- Words of the subject check's question-shape tests.
inline constexpr std::array<std::string_view, 10> kPriceWords = {
    "fee", "pay", "cost", "fees", "costs", "price", "priced", "prices", "charge", "charges"};
inline constexpr std::array<std::string_view, 26> kMoneyWords = {
    "usd",  "eur",  "gbp",   "inr",    "dollar", "dollars", "euro",  "euros",  "pound",
    "pounds", "rupee", "rupees", "cent", "cents", "free",   "cost",  "costs",  "price",
    "prices", "priced", "fee",  "fees",  "charge", "charged", "charges", "paid"};
inline constexpr std::array<std::string_view, 28> kCountWords = {
    "zero",   "none",  "one",    "single", "both",  "two",      "couple",   "three",   "four",   "five",
    "six",    "seven", "eight",  "nine",   "ten",   "eleven",   "twelve",   "dozen",   "dozens", "twenty",
    "thirty", "forty", "fifty",  "hundred", "hundreds", "thousand", "thousands", "million"};
inline constexpr std::array<std::string_view, 14> kYesNoOpeners = {
    "do", "is", "can", "may", "did", "are", "was", "has", "does", "were", "will", "have", "could", "should"};
// Words that a yes-or-no question's content word may not be.
inline constexpr std::array<std::string_view, 10> kYesNoNonContent = {
    "where", "which", "whose", "about", "there", "their", "would", "could", "often", "should"};
// Question words that never point to another section.
inline constexpr std::array<std::string_view, 24> kSectionStopWords = {
    "where", "which", "whose", "about", "there", "their", "would", "could", "often", "what", "when", "whom",
    "does",  "have",  "that",  "this",  "with",  "from",  "your",  "into",  "will",  "many", "much", "should"};
inline constexpr std::array<std::string_view, 4> kRelativeWords = {"this", "next", "last", "previous"};
inline constexpr std::array<std::string_view, 5> kPeriodWords = {"year", "week", "month", "sprint", "quarter"};
// Status words, with their class: 0 current, 1 target, 2 prior, 3 next.
struct StatusWord {
  std::string_view word;
  unsigned char cls;
};
inline constexpr std::array<StatusWord, 11> kStatusWords = {{{"current", 0},
                                                              {"present", 0},
                                                              {"currently", 0},
                                                              {"target", 1},
                                                              {"desired", 1},
                                                              {"expected", 1},
                                                              {"prior", 2},
                                                              {"former", 2},
                                                              {"previous", 2},
                                                              {"next", 3},
                                                              {"upcoming", 3}}};
// Words that are never a possessor (exact, case-sensitive).
inline constexpr std::array<std::string_view, 11> kNeverPossessors = {
    "It", "Who", "How", "Why", "What", "When", "That", "Here", "Where", "Which", "There"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  // The length and first byte settle most entries without a comparison call.
  for (std::string_view entry : list) {
    if (entry.size() == word.size() && (word.empty() || entry.front() == word.front()) && entry == word) return true;
  }
  return false;
}

}  // namespace velmorrith::answer_words
