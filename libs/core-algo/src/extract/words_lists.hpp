/*
 * Holds the fixed word tables behind the content-term cut and the relative-period test. Content
 * terms are lower-cased before lookup, so an entry with a capital would not match. The views refer
 * to string literals, which lets the static hash tables keep them without copying.
 */
#pragma once
// Tables of the content-term cut (lower-case, compared byte for byte).

#include <string_view>
#include <utility>

namespace velmorrith::words::lists {

using Pair = std::pair<std::string_view, std::string_view>;

// Practice keeps its own spelled-number table; these are the only number words content
// terms turn into digits (thirteen, seventy and the like stay words).
inline constexpr Pair kNumberWords[] = {
    {"zero", "0"},    {"one", "1"},     {"two", "2"},        {"three", "3"},    {"four", "4"},     {"five", "5"},
    {"six", "6"},     {"seven", "7"},   {"eight", "8"},      {"nine", "9"},     {"ten", "10"},     {"eleven", "11"},
    {"twelve", "12"}, {"fifteen", "15"}, {"twenty", "20"},   {"thirty", "30"},  {"forty", "40"},   {"fifty", "50"},
    {"sixty", "60"},  {"hundred", "100"}, {"thousand", "1000"}};

// The targets are singular because stemming follows: "mins" maps to "minute", and "minutes" loses
// its "s" and meets it there.
inline constexpr Pair kUnitAbbreviations[] = {
    {"min", "minute"}, {"mins", "minute"},      {"sec", "second"},  {"secs", "second"},   {"hr", "hour"},
    {"hrs", "hour"},   {"ms", "millisecond"}, {"mb", "megabyte"}, {"gb", "gigabyte"}, {"kb", "kilobyte"}};

// Words are checked against this list after mapping, so an entry that also has a mapping, such as
// "one", does not remove that word; its mapped form would have to be listed.
inline constexpr std::string_view kTermStopWords[] = {
    "the",   "this",  "that",    "these", "those",  "how",   "why",   "what",  "when",   "where", "who",
    "which", "is",    "are",     "was",   "were",   "be",    "been",  "being", "a",      "an",    "it",
    "its",   "if",    "then",    "else",  "and",    "but",   "or",    "not",   "no",     "yes",   "we",
    "you",   "they",  "he",      "she",   "our",    "your",  "their", "for",   "with",   "without", "on",
    "in",    "of",    "to",      "as",    "by",     "at",    "from",  "into",  "about",  "has",   "have",
    "had",   "do",    "does",    "did",   "can",    "could", "will",  "would", "should", "may",   "might",
    "must",  "also",  "so",      "than",  "there",  "here",  "all",   "any",   "each",   "some",  "such",
    "very",  "just",  "more",    "most",  "only",   "one",   "them",  "his",   "her",    "i",     "me",
    "my",    "us",    "out",     "up",    "over",   "under", "after", "before", "because", "while"};

// The order of the two words counts: "last sprint" is a relative period, "sprint last" is not.
inline constexpr std::string_view kRelativeWords[] = {"this", "next", "last", "previous"};
inline constexpr std::string_view kPeriodWords[] = {"year", "week", "month", "sprint", "quarter"};

}  // namespace velmorrith::words::lists
