/*
 * Constant word tables for testing a single word; there is no logic here, so the comparing is left
 * to the caller. Entries are bare lower-case ASCII words, so a word has to be lower-cased and
 * freed of punctuation first: neither "The" nor "the," equals an entry. The views point at string
 * literals, which live for the whole program.
 */
#pragma once
// Word lists of the lexical veto of the question cascade (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::detection::lists {

inline constexpr std::string_view kDeterminers[] = {"a",   "an",   "my",   "the",   "our",   "its",  "his",
                                                    "her", "this", "that", "their", "these", "those"};

// "that" and "this" stand in kDeterminers too, so membership in one list does not rule out the
// other.
inline constexpr std::string_view kInversionSubjects[] = {"i",   "we",   "it",   "he",   "you",
                                                          "she", "they", "that", "this", "there"};

inline constexpr std::string_view kTaskVerbs[] = {"fix",    "find",   "determine", "reverse", "imagine", "suppose",
                                                  "picture", "given", "merge",     "return",  "remove",  "rotate",
                                                  "detect", "assume", "complete",  "consider"};

inline constexpr std::string_view kTimeAndQuantityWords[] = {
    "about", "around", "roughly", "approximately", "almost", "nearly", "from",   "in",     "on",
    "at",    "by",     "with",    "after",         "before", "since",  "until",  "during", "via",
    "mostly", "two",   "three",   "four",          "five",   "six",    "seven",  "eight",  "nine",
    "ten",   "eleven", "twelve",  "twenty",        "thirty", "forty",  "fifty",  "hundred", "thousand"};

inline constexpr std::string_view kBeAndHaveForms[] = {"is", "are", "was", "has", "had", "were", "have"};

// "given" is in kTaskVerbs as well, and "signed" is listed although it is a regular form.
inline constexpr std::string_view kIrregularParticiples[] = {
    "done",  "set",  "sent", "told", "built", "made", "given", "taken", "written", "shown", "paid", "held", "kept",
    "run",   "gone", "known", "seen", "signed", "split", "shut", "put",  "cut",   "won",   "lost",  "bought", "sold"};

}  // namespace velmorrith::detection::lists
