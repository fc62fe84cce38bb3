#pragma once
// Word lists of question splitting (lower-case, compared byte for byte). The question openers
// here are this splitter's own and differ from the openers of the turn text tests.

#include <string_view>

namespace velmorrith::split_questions::lists {

// Skipped at the start of the first question.
inline constexpr std::string_view kFirstLeadWords[] = {"okay", "ok", "so", "and", "alright", "right", "now", "well"};

// Skipped at the start of each further question.
inline constexpr std::string_view kLaterLeadWords[] = {"and",  "also", "plus", "separately", "then", "oh",
                                                       "so",   "but",  "secondly", "second", "next"};

inline constexpr std::string_view kQuestionOpeners[] = {
    "who", "what", "when", "where", "why", "how", "which", "whose", "whom", "is", "are", "was", "were", "do",
    "does", "did", "can", "could", "will", "would", "should", "shall", "has", "have", "had", "may", "might", "am"};

}  // namespace velmorrith::split_questions::lists
