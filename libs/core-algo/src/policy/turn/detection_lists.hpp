/*
 * Holds the vocabulary that the question detector tests single words against. detection_words.cpp
 * wraps most of these arrays in one-line predicates, while the reporting verbs and cleft subjects
 * are read inside the clause tests there. Each array takes its length from its initialiser, so
 * adding a word needs no other change here, but it widens every test that reads the list.
 */
#pragma once
// The word lists that every stage of the question detector shares (lower-case, compared byte
// for byte). Lists used by one stage only live with that stage.

#include <string_view>

namespace velmorrith::detection::lists {

// Bare forms only: "isn't" or "don't" does not match, because a contraction is a different string.
inline constexpr std::string_view kAuxiliaryVerbs[] = {
    "is", "are", "was", "were", "do", "does", "did", "can", "could", "will",
    "would", "should", "shall", "has", "have", "had", "may", "might", "am"};

// is_wh_cleft also starts from this list, so a new word here widens that test too.
inline constexpr std::string_view kWhWords[] = {"who",  "why",   "how",   "what", "when",
                                                "whom", "where", "which", "whose"};

// Base forms, with both spellings where they differ ("analyze", "analyse"); "explains" does not
// match.
inline constexpr std::string_view kRequestVerbs[] = {
    "explain",   "describe",  "walk",      "tell",     "talk",       "compare",     "contrast",
    "define",    "give",      "list",      "name",     "outline",    "elaborate",   "clarify",
    "summarize", "summarise", "discuss",   "share",    "show",       "design",      "implement",
    "write",     "detail",    "break",     "sketch",   "illustrate", "demonstrate", "justify",
    "evaluate",  "analyze",   "analyse",   "estimate", "identify",   "propose",     "recommend",
    "suggest",   "review",    "debug",     "optimize", "optimise",   "calculate",   "derive",
    "prove",     "solve",     "code",      "draw",     "differentiate", "distinguish", "teach",
    "help"};

// Each of these must also stand in kOpeningFillers below; nothing in the code ties the two arrays
// together.
inline constexpr std::string_view kCommonFillers[] = {"so",   "ok",    "um",    "uh",       "yes",      "and",
                                                      "yeah", "well",  "okay",  "then",     "sure",     "right",
                                                      "first", "honestly", "actually", "basically"};

// The common fillers and eleven more.
inline constexpr std::string_view kOpeningFillers[] = {
    "so",   "ok",   "um",   "uh",   "yes",   "and",      "yeah",     "well",      "okay",
    "then", "sure", "right", "first", "honestly", "actually", "basically", "like", "alright",
    "next", "one",  "question", "now", "oh", "mm", "hmm", "eh", "sorry"};

// Past forms that the "-ed" rule of is_past_tense misses. "led" needs its entry because that rule
// wants more than three letters.
inline constexpr std::string_view kIrregularPast[] = {"got",  "led",  "ran",  "won",  "went",  "made",
                                                      "took", "lost", "fell", "came", "broke"};

// Contractions are separate entries with a straight apostrophe; a curly one differs in bytes and
// does not match.
inline constexpr std::string_view kSecondPerson[] = {"you",    "your",   "you'd",  "yours",
                                                     "you're", "you've", "you'll", "yourself"};

// Reporting verbs of is_reported_question.
inline constexpr std::string_view kReportingVerbs[] = {"ask", "asks", "asked", "asking", "wondered"};

// Subject pronouns that is_wh_cleft steps over.
inline constexpr std::string_view kCleftSubjects[] = {"i",    "we",   "he",    "it",   "she",  "i'd",  "i'm",
                                                      "they", "we'd", "we're", "i've", "we've", "they'd"};

}  // namespace velmorrith::detection::lists
