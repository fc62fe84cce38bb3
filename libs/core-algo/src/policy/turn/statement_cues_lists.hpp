#pragma once
// Word lists of the statement and narration cues (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::detection::lists {

// Skipped at the start by is_statement_opener.
inline constexpr std::string_view kStatementFillers[] = {
    "so",   "ok",   "um",   "uh",   "oh",   "mm",    "eh",    "or",     "ah",      "no",       "yes",      "and",
    "one",  "now",  "hmm",  "but",  "hey",  "yeah",  "well",  "okay",   "then",    "sure",     "like",     "next",
    "wait", "just", "right", "first", "sorry", "alright", "honestly", "actually", "question", "basically"};

// Words before a request verb that make it part of a narration ("I will explain").
inline constexpr std::string_view kSubjectAndModalWords[] = {
    "i",     "we",   "they", "he",   "she",   "would", "will",  "to",       "and",     "can",
    "could", "should", "must", "might", "then", "also", "just", "i'd",      "we'd",    "i'll",
    "we'll", "first", "probably", "usually", "always", "never", "did", "do"};

// Second-person words of the narration test (not the detector's shared list: no "you'll").
inline constexpr std::string_view kNarrationSecondPerson[] = {"you",    "your",   "you'd",   "yours",
                                                              "you're", "you've", "yourself"};

}  // namespace velmorrith::detection::lists
