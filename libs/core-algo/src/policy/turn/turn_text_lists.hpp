/*
 * Supplies the tables behind trailing_clause, reads_as_question and mark_question. A lookup
 * matches a whole word, so a form that is not listed does not count, and moving a word between
 * tables changes which branch of those tests it reaches.
 */
#pragma once
// Word lists of the turn text tests. Lower-case; compared byte for byte with lower-cased words.
// The period abbreviations are with is_complete_turn, in velmorrith/support/turn_end.hpp.

#include <string_view>

namespace velmorrith::turn_text::lists {

// Contracted negatives need their own entries, because the word is looked up with its apostrophe
// kept.
inline constexpr std::string_view kQuestionOpeners[] = {
    "what", "how", "why", "when", "where", "which", "who", "whom", "whose", "is", "are", "was", "were",
    "am", "do", "does", "did", "can", "could", "would", "should", "will", "shall", "may", "might", "must",
    "have", "has", "had", "isn't", "aren't", "don't", "doesn't", "didn't", "can't", "couldn't", "wouldn't",
    "shouldn't", "won't"};

// A text that ends outside this list counts as complete in trailing_clause, so adding a word makes
// that test stricter. subject_words also drops these words when it compares two questions.
inline constexpr std::string_view kFunctionWords[] = {
    "a", "an", "the", "of", "in", "on", "at", "to", "for", "from", "with", "by", "about", "into", "onto",
    "between", "than", "like", "as", "over", "under", "through", "without", "within", "after", "before",
    "during", "via", "per", "and", "or", "but", "nor", "if", "because", "so", "that", "when", "while",
    "whether", "although", "though", "unless", "until", "is", "are", "was", "were", "be", "been", "being",
    "am", "do", "does", "did", "can", "could", "would", "should", "will", "shall", "may", "might", "must",
    "have", "has", "had", "what", "how", "why", "where", "which", "who", "whom", "whose", "my", "your",
    "our", "their", "his", "her", "its", "this", "these", "those", "very", "more", "most", "not", "some",
    "any", "each", "every"};

// Words that may follow the last "?" without undoing the question.
inline constexpr std::string_view kCourtesyTailWords[] = {"um", "uh", "ok", "okay", "right", "please", "thanks"};

// Skipped, however many there are, before the opening word of the last sentence is judged.
inline constexpr std::string_view kLeadFillerWords[] = {"so",   "ok",   "um",   "uh",   "and",
                                                        "but",  "okay", "well", "then", "right"};

// Compared with the part before an apostrophe, so "who's" needs no entry.
inline constexpr std::string_view kWhWords[] = {"how",  "why",   "who",   "what", "when",
                                                "whom", "where", "which", "whose"};

// Stand before a closing preposition, as in "which one is it on".
inline constexpr std::string_view kClausePronouns[] = {"i", "we", "he", "it", "me", "us",
                                                       "you", "she", "him", "they", "them"};

// Each of these is also in kFunctionWords; otherwise trailing_clause would return true before it
// reached the preposition test. "like" as a last word has its own branch, and counts here as the
// word before "that" or "this".
inline constexpr std::string_view kClausePrepositions[] = {
    "of",   "in",    "on",    "at",    "to",     "by",     "as",     "for",     "via",
    "per",  "from",  "with",  "into",  "onto",   "than",   "like",   "over",    "about",
    "under", "after", "within", "before", "during", "between", "through", "without"};

// One of these between the wh-word and the verb breaks their link: "what do you think is that"
// fails on "do".
inline constexpr std::string_view kWhGapWords[] = {
    "i",    "we",   "he",   "it",   "me",   "us",   "is",    "am",    "be",    "do",    "you",
    "she",  "him",  "was",  "are",  "did",  "can",  "may",   "has",   "had",   "they",  "them",
    "were", "been", "does", "will", "must", "have", "could", "would", "shall", "might", "should"};

// Tested as the word before the pronoun, as "would" in "would you like".
inline constexpr std::string_view kWouldForms[] = {"i'd", "we'd", "would", "you'd", "they'd"};

}  // namespace velmorrith::turn_text::lists
