/*
 * Constant word tables behind the cue tests in normalize.cpp. kCuePhrases is searched for anywhere
 * in the text and kWholeTextCues has to equal the whole of it, while the others are compared with
 * single words or, for kConnectivePairs, with two words joined by one space.
 */
#pragma once
// Word lists of the follow-up rewriting (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::normalize::lists {

// Compared with the first white-space piece as it stands, so "that's" or "it," does not count
// here.
inline constexpr std::string_view kLeadingCueWords[] = {"those", "that", "this", "they", "it"};
inline constexpr std::string_view kCuePhrases[] = {"the previous", "that point", "that part", "the other one"};
// "the previous" needs no entry, since kCuePhrases finds it first.
inline constexpr std::string_view kOrdinals[] = {"last", "next", "first", "second", "third"};
inline constexpr std::string_view kReferentNouns[] = {
    "one",   "way",    "bit",    "ones",   "part",   "step",    "idea",     "item",     "point",   "thing",
    "points", "option", "answer", "method", "choice", "example", "approach", "solution", "question"};
inline constexpr std::string_view kWholeTextCues[] = {"go on", "and then", "why is that", "what about that"};
// One of these in a three-word question stops it from counting as a short follow-up.
inline constexpr std::string_view kThreeWordAuxiliaries[] = {"is",  "do",   "are",  "did",   "was",
                                                             "can", "does", "were", "would", "should"};
inline constexpr std::string_view kShortQuestionOpeners[] = {
    "so",   "vs",    "why",  "how",    "and",    "for",    "only",    "then",    "such",     "like",    "even",
    "when", "which", "never", "where", "really", "versus", "always",  "meaning", "whereas", "compared"};
inline constexpr std::string_view kConnectiveOpeners[] = {"and", "but", "also"};
inline constexpr std::string_view kConnectivePairs[] = {"what about", "how about"};
// "it's" matches as well, because it reaches this test as "it".
inline constexpr std::string_view kReferringWords[] = {"it",    "its",   "they", "them", "their",
                                                       "those", "these", "one",  "ones"};
inline constexpr std::string_view kAuxiliariesBeforeDemonstrative[] = {
    "is",   "can",   "did",   "was",    "will",   "does",   "would",
    "could", "isn't", "won't", "should", "wasn't", "doesn't", "wouldn't"};
inline constexpr std::string_view kWordsBeforeDemonstrative[] = {
    "in",  "of",   "on",   "is",    "to",    "at",    "by",     "for",    "was",    "did",
    "from", "with", "does", "about", "isn't", "don't", "wasn't", "aren't", "didn't", "doesn't"};

}  // namespace velmorrith::normalize::lists
