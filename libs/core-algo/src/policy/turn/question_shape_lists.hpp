#pragma once
// Word lists of the question shape tests (lower-case, compared byte for byte). The smaller
// lists of single rules stay with their rules in question_shape.cpp.

#include <string_view>

namespace velmorrith::detection::lists {

// Skipped before the first content word of has_question_shape.
inline constexpr std::string_view kShapeLeadFillers[] = {
    "so",   "ok",   "um",   "uh",   "or",   "oh",   "mm",   "ah",   "no",    "eh",
    "yes",  "and",  "but",  "hmm",  "now",  "hey",  "yeah", "well", "okay",  "then",
    "sure", "wait", "just", "like", "right", "first", "sorry", "honestly", "actually", "basically"};

// A word after one of these starts a clause.
inline constexpr std::string_view kClauseFillers[] = {
    "or",   "oh",   "mm",  "ah",   "no",   "um",   "uh",   "so",   "eh",    "but",  "hmm",     "and",
    "now",  "hey",  "wait", "just", "okay", "well", "yeah", "like", "then", "sorry", "actually"};

inline constexpr std::string_view kNegatedAuxiliaries[] = {
    "isn't", "aren't", "don't",     "doesn't",   "didn't", "won't",   "wouldn't",
    "can't", "couldn't", "shouldn't", "wasn't", "weren't", "haven't", "hasn't"};

}  // namespace velmorrith::detection::lists
