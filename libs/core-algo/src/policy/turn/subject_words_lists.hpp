#pragma once
// Word lists of the subject comparison of two questions (lower-case, compared with words byte
// for byte).

#include <string_view>

namespace velmorrith::clarify::lists {

// Words that frame a question rather than name what it asks about ("can you tell me", "do you
// know", "I was wondering", "explain", "please"), and pronouns besides the content stop words.
// Two phrasings of one question may differ in these alone. The function words of the turn text
// tests (articles, prepositions, auxiliaries, wh-words, quantifiers) are left out as well.
inline constexpr std::string_view kQuestionFrameWords[] = {
    "tell",    "know",    "explain", "describe", "please",  "wonder",  "wondering", "wondered",
    "question", "curious", "want",   "wanted",   "let",     "let's",   "show",      "give",
    "go",      "going",   "able",    "possible", "anyone",  "someone", "somebody",  "here",
    "again",   "also",    "really",  "exactly",  "quickly", "briefly", "bit",       "little",
    "thing",   "idea",    "ask",     "asked",    "get",     "then",    "he",        "she",
    "him",     "us",      "i've",    "i'd",      "i'll",    "we've",   "we'd",      "we'll",
    "you've",  "you'd",   "you'll",  "up"};

// Negations: a polarity difference is the contrast test's to judge, not a change of subject.
// Besides these, every word that ends in "n't".
inline constexpr std::string_view kSubjectNegations[] = {
    "no",   "not",    "never", "cannot", "without", "dont",  "isnt",   "cant",    "wont",    "didnt",
    "arent", "wasnt", "hasnt", "doesnt", "werent",  "havent", "wouldnt", "couldnt", "shouldnt"};

// Prefixes that turn a word into its opposite or absence ("stable" and "unstable" name one
// property, which the contrast test weighs with the negation).
inline constexpr std::string_view kOppositePrefixes[] = {"un", "dis", "non", "in", "im"};

}  // namespace velmorrith::clarify::lists
