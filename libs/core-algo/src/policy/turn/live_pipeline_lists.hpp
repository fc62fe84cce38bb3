/*
 * Constant tables read by the question splitting and rewriting in live_pipeline.cpp. kSeparators,
 * kTopicLeadFillers and kTopicShiftOpeners are matched as stretches of text, so their spaces and
 * commas count. The other tables are tested against single trimmed words, which the code
 * lower-cases first except for kNeverNames.
 */
#pragma once
// Word lists of the answer path's question rewrites (lower-case unless said otherwise,
// compared byte for byte).

#include <string_view>

namespace velmorrith::live_pipeline::lists {

// Where a lead-in may end, in the order they are searched.
inline constexpr std::string_view kSeparators[] = {", ", ": ", ". ", "! "};

inline constexpr std::string_view kClauseFillers[] = {"so",  "um",   "uh",   "ok",   "and", "now",
                                                      "but", "okay", "then", "well", "like"};

inline constexpr std::string_view kQuestionOpeners[] = {
    "what",  "when",  "whom", "were", "does", "will", "have", "is",  "do",  "which", "where",  "whose",
    "could", "would", "how",  "who",  "why",  "are",  "was",  "did", "can", "has",   "should"};

// Such a word opens a question only when the next one is in kWhAfterPreposition, as in "for whom".
inline constexpr std::string_view kPrepositions[] = {"on", "in",    "at",     "for",   "from", "to",
                                                     "by", "with",  "until",  "during", "since", "of"};

inline constexpr std::string_view kWhAfterPreposition[] = {"who",   "how",  "why",  "which", "whose",
                                                           "where", "what", "whom", "when"};

// A clause holding one of these leans on its lead-in.
inline constexpr std::string_view kClausePronouns[] = {"it",   "he",   "its",   "she",   "his",   "her",  "they",
                                                       "them", "that", "this", "their", "those", "these"};

// Capitalised words that are never names (compared case-sensitively).
inline constexpr std::string_view kNeverNames[] = {"I", "I'm", "I'd", "I'll", "I've"};

// Stripped from the front of a topic-shift sentence in this order, each as often as it repeats.
inline constexpr std::string_view kTopicLeadFillers[] = {"okay, ", "so, ", "so ", "and ", "now, "};

// Compared once the lead fillers are gone, and a space has to follow. "now on to" can still match
// because only "now, " with its comma is stripped; an opener starting with "so " or "and " could
// never match.
inline constexpr std::string_view kTopicShiftOpeners[] = {
    "quick one on",     "a quick one on",  "moving on to",      "moving to",
    "switching over to", "switching to",   "now thinking about", "thinking about",
    "now on to",        "turning to",      "now turning to",    "let's talk about",
    "let's turn to",    "let's move on to", "i want to ask you about", "i want to ask about",
    "a question about", "a quick question about", "next, about"};

// Removed from the end of the topic until a word outside the list comes up: "the billing plan for
// a minute" shrinks to "the billing plan". Number words count too, so "phase two" becomes "phase".
inline constexpr std::string_view kTrailingTopicFillers[] = {
    "for",  "a",     "an",   "the",   "minute", "minutes", "moment", "second", "bit",   "or",      "two",    "here",
    "now",  "if",    "that", "that's", "is",    "it's",    "okay",   "ok",     "alright", "with",  "you",    "before",
    "we",   "move",  "on",   "to",    "next",   "part",    "this",   "one",    "do",    "not",     "don't",  "mind",
    "please", "then", "and", "how",   "it",     "works",   "quickly", "briefly", "real", "quick"};

// Left out when the topic's words are counted against the limit of eight, but kept in the topic
// itself.
inline constexpr std::string_view kArticles[] = {"a", "an", "the"};

// content_words drops words of fewer than four characters before it looks here, so short words
// need no entry.
inline constexpr std::string_view kContentStopWords[] = {
    "about", "after", "again", "also",  "already", "been",  "being",  "from",   "have",  "here",
    "into",  "just",  "like",  "more",  "most",    "much",  "only",   "over",   "really", "some",
    "such",  "than",  "that",  "their", "them",    "then",  "there",  "these",  "they",  "this",
    "those", "very",  "were",  "what",  "when",    "where", "which",  "while",  "will",  "with",
    "would", "your",  "you're", "we've", "it's",   "i'm",   "i've",   "i'll",   "let's", "okay"};

inline constexpr std::string_view kDemonstratives[] = {"this", "that", "these", "those"};

// Compared with the whole word, without removing a plural "s", so singular and plural each need an
// entry of their own. A final "'s" is cut off before the test.
inline constexpr std::string_view kTopicNouns[] = {
    "team",     "teams",     "plan",     "plans",     "product",  "products", "region",   "regions",  "outage",
    "outages",  "incident",  "incidents", "webinar",  "webinars", "session",  "sessions", "workspace", "workspaces",
    "company",  "project",   "projects", "release",   "releases", "process",  "feature",  "features", "service",
    "services", "tool",      "meeting",  "meetings",  "beta",     "program",  "programme", "customer", "customers",
    "partner",  "partners",  "tier",     "group",     "groups",   "page",     "pages",    "policy",   "role",
    "roles",    "office",    "event",    "events",    "course",   "courses",  "exam",     "migration", "launch"};

}  // namespace velmorrith::live_pipeline::lists
