/*
 * Supplies two phrase tables for spotting questions that expect no answer. Entries carry their own
 * punctuation and straight apostrophes, and these must occur in the text exactly as written.
 */
#pragma once
// Rhetorical openers and phrases, matched as substrings of the lower-cased text, in this order.

#include <string_view>

namespace velmorrith::detection::lists {

// Despite the name, an entry may sit at the end of a sentence: ", right?" needs both its comma and
// its question mark, so "is that right?" does not contain it.
inline constexpr std::string_view kRhetoricalOpeners[] = {
    "who wouldn't",    "who would not",      "who doesn't",      "who does not",    "isn't it",
    "isn't that",      "aren't they",        "don't you think",  "wouldn't you",    "after all",
    "why bother",      "what's the point",   "how hard can",     "who cares",       "who knew",
    ", right?",        "doesn't it?",        "don't they?",      "isn't it?",       ", you know?",
    ", honestly?",     "anyway?",            "why would anyone", "why does anyone", "why do we even",
    "why even",        "who even",           "do we really need", "does anyone really", "does anyone actually",
    "who reads",       "why is it always"};

// Some phrases extend an opener: text with "how hard can it be" also contains "how hard can". With
// no word boundary, "go figure" is found inside "go figure out" as well.
inline constexpr std::string_view kRhetoricalPhrases[] = {
    "could possibly go wrong", "what's the worst that could happen", "what is the worst that could happen",
    "how hard could it be",    "how hard can it be",                 "who would have thought",
    "who would've thought",    "who would have guessed",             "wouldn't it be nice",
    "wouldn't that be nice",   "wouldn't it be great",               "isn't that the dream",
    "who doesn't love",        "who does not love",                  "can you believe",
    "what's not to love",      "who could forget",                   "what else is new",
    "go figure",               "makes sense, right",                 "makes sense, doesn't it"};

}  // namespace velmorrith::detection::lists
