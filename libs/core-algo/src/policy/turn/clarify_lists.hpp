#pragma once
// Word lists of the clarification, self-correction and relation tests (lower-case, compared
// with words byte for byte).

#include <string_view>

namespace velmorrith::clarify::lists {

// Words that carry no meaning for the word comparisons. "of" stands twice; that changes nothing.
inline constexpr std::string_view kContentStopWords[] = {
    "a", "an", "the", "of", "in", "on", "at", "to", "for", "and", "or", "is", "are", "was", "were",
    "do", "does", "did", "you", "i", "it", "that", "this", "would", "how", "what", "with", "be",
    "we", "our", "your", "so", "sorry", "mean", "meant", "should", "say", "said", "specifically",
    "particular", "particularly", "by", "way", "just", "only", "not", "one", "ones", "thinking",
    "asking", "about", "of", "course", "i'm", "we're", "if", "when", "there", "their", "them",
    "they", "my", "me", "can", "could", "oh", "well", "um", "uh", "yeah", "actually", "have",
    "has", "had"};

inline constexpr std::string_view kClarifyFillers[] = {"oh",   "um",   "uh",   "so",    "no",
                                                       "er",   "ah",   "ok",   "and",   "well",
                                                       "yeah", "okay", "sorry", "right", "actually"};

inline constexpr std::string_view kConditionOpeners[] = {
    "if",    "say",    "when",   "once",    "while",   "since",    "where",    "given",
    "after", "unless", "before", "because", "knowing", "whenever", "assuming", "considering"};

inline constexpr std::string_view kClarifyAuxiliaries[] = {
    "is",    "are",  "was", "were", "do",  "does",  "did",   "can",  "could", "will",
    "would", "should", "shall", "has", "have", "had", "may", "might", "must", "am"};

inline constexpr std::string_view kPersonalPronouns[] = {"i",   "we",   "he",   "it",    "you",    "she",
                                                         "i'm", "they", "we're", "you're", "they're"};

inline constexpr std::string_view kTopicChangeWords[] = {
    "next",   "move",   "lets",    "cool",    "nice",    "good",     "let's",
    "thank",  "great",  "moving",  "thanks",  "anyway",  "switch",   "change",
    "another", "perfect", "awesome", "anyways", "changing", "switching", "interesting"};

inline constexpr std::string_view kQualifierOpeners[] = {
    "for",    "on",     "in",     "at",     "if",     "with",    "from",     "just",
    "only",   "when",   "under",  "given",  "after",  "before",  "during",   "within",
    "across", "mainly", "mostly", "without", "assuming", "especially"};

inline constexpr std::string_view kClarificationMarkers[] = {
    "i mean",          "i meant",           "i should say",       "i should have said",
    "specifically",    "in particular",     "particularly",       "especially",
    "i'm thinking of", "i am thinking of",  "i was thinking of",  "i'm asking about",
    "i was asking about", "by the way",     "to be clear",        "to clarify",
    "keep in mind",    "bear in mind",      "assume",             "assuming",
    "given",           "rather than",       "instead of",         "not the",
    "not staging",     "not production",    "only",               "just the",
    "without"};

// Stripped from the front of a clarification, in this order.
inline constexpr std::string_view kLeadInPhrases[] = {
    "sorry",            "oh",                "well",              "um",
    "uh",               "so",                "no",                "yeah",
    "actually",         "and",               "er",                "ah",
    "right",            "okay",              "ok",                "i mean",
    "i meant",          "what i mean is",    "what i meant is",   "what i meant was",
    "i'm thinking of",  "i am thinking of",  "i was thinking of", "i'm asking about",
    "i am asking about", "i was asking about", "to be clear",     "to clarify",
    "just to clarify",  "more specifically", "specifically",      "in particular",
    "particularly",     "especially"};

// Stripped from the end of a clarification, in this order.
inline constexpr std::string_view kTrailingMarkers[] = {"i mean",       "i meant",       "i should say",
                                                        "i should have said", "by the way", "of course",
                                                        "specifically", "in particular", "in that case"};

// First words whose capital goes: the qualifier and condition openers, the personal pronouns and
// a few more, each once.
inline constexpr std::string_view kLowercaseOpeners[] = {
    // qualifier openers
    "for", "on", "in", "at", "if", "with", "from", "just", "only", "when", "under", "given",
    "after", "before", "during", "within", "across", "mainly", "mostly", "without", "assuming",
    "especially",
    // condition openers not listed above
    "say", "once", "while", "since", "where", "unless", "because", "knowing", "whenever",
    "considering",
    // personal pronouns
    "i", "we", "he", "it", "you", "she", "i'm", "they", "we're", "you're", "they're",
    // the rest
    "a", "an", "the", "not", "our", "keep", "bear", "it's", "that", "this", "your", "those",
    "these", "remote", "assume", "rather", "instead"};

inline constexpr std::string_view kNewQuestionOpeners[] = {
    "what", "what's", "whats", "how",   "how's",  "why",      "when",    "where", "which", "who",
    "who's", "whom",  "whose", "is",    "are",    "was",      "were",    "do",    "does",  "did",
    "can",  "could",  "will",  "would", "should", "shall",    "has",     "have",  "had",   "may",
    "might", "must",  "tell",  "describe", "explain", "walk", "give",    "share", "talk",  "please"};

// Tried in this order.
inline constexpr std::string_view kRestatementCues[] = {"i was asking",    "i'm asking",       "i am asking",
                                                        "i asked",         "my question was",  "the question was",
                                                        "what i asked",    "i was wondering"};

inline constexpr std::string_view kSelfCorrectionWh[] = {"how",  "who",   "why",   "what",
                                                         "when", "which", "whose", "where"};

// ---- greetings and goodbyes, which never clarify, correct or restate a question

// Skipped at the start besides the clarify fillers ("all right" is skipped as a pair).
inline constexpr std::string_view kPleasantryLeadWords[] = {"alright", "yes", "yep", "hmm", "mm"};

// A first word that greets or takes leave.
inline constexpr std::string_view kPleasantryWords[] = {"hi",     "hello",   "hey",      "bye",
                                                        "bye-bye", "byebye", "goodbye", "good-bye",
                                                        "cheers"};

// Opening runs of words that greet, thank or take leave.
inline constexpr std::string_view kPleasantryPhrases[] = {
    "good morning",  "good afternoon",    "good evening",     "good night",   "take care",
    "see you",       "see ya",            "talk to you later", "talk to you soon", "talk soon",
    "nice talking",  "nice to talk",      "nice to meet",     "nice meeting", "good talking",
    "great talking", "pleased to meet",   "have a good",      "have a nice",  "have a great",
    "you too",       "same to you",       "thanks",           "thank you"};

// ---- relations

// Skipped at the start by the sequence-marker test.
inline constexpr std::string_view kSequenceLeadWords[] = {"ok",    "so",    "now",   "and",    "okay",
                                                          "good",  "right", "great", "alright"};

inline constexpr std::string_view kDemonstratives[] = {"the", "that", "this", "those", "these"};

// Tried in this order.
inline constexpr std::string_view kBackReferenceCues[] = {
    "you mentioned",   "you said",        "you brought up", "you talked about", "you were saying",
    "you referred to", "going back to",   "coming back to", "back to",          "returning to"};

// Cues that may also look back at the words before them.
inline constexpr std::string_view kLookBackCues[] = {"you said", "you mentioned", "you brought up",
                                                     "you talked about"};

// Dropped from back-reference terms besides the content stop words.
inline constexpr std::string_view kBackReferenceExtraDrops[] = {
    "bit",  "part", "those", "these", "thing",  "point",  "ok",
    "okay", "now",  "tell",  "more",  "before", "earlier", "previously"};

inline constexpr std::string_view kSelfReferenceOpeners[] = {"like i said", "as i said", "like i mentioned",
                                                             "as i mentioned", "as i was saying"};

}  // namespace velmorrith::clarify::lists
