/*
 * Supplies the words by which directed.cpp tells a personal question from one about a system. Two
 * lists form the cue gate, the topic stems reject a text outright, and the rest are read while
 * asks_about_work scans each "you" and "your" with its neighbours. A word's effect depends on the
 * list and the position tested, so the same word may stand in several lists: "your plan" is
 * accepted as a system noun, while "do you plan" is rejected as a preference.
 */
#pragma once
// Word lists of the directed-at-user test (lower-case, compared byte for byte).

#include <string_view>

namespace velmorrith::directed::lists {

// The same eight words as kSecondPerson of the question detector, kept separately; a change to one
// does not reach the other.
inline constexpr std::string_view kYouWords[] = {"you",    "your",   "yours",  "you'd",
                                                 "you've", "you're", "you'll", "yourself"};

// Matched as plain substrings of the lower-case text, so each entry also matches inside a longer
// sentence. They open the gate for prompts that address the listener without saying "you", such as
// "describe a time when a release failed".
inline constexpr std::string_view kBehaviouralPhrases[] = {"tell me about a time",      "describe a time",
                                                           "a situation where",         "a situation when",
                                                           "give an example of a",      "give me an example of a time"};

// Stems matched at the start of a word; a stem of several words matches a run of words.
inline constexpr std::string_view kPersonalTopics[] = {
    "stress",      "pressure",     "conflict",      "disagree",    "argument",     "manager",     "boss",
    "supervisor",  "coworker",     "co-worker",     "colleague",   "teammate",     "peer",        "stakeholder",
    "feedback",    "critici",      "mistake",       "fail",        "weakness",     "strength",    "motivat",
    "career",      "hire",         "hiring",        "salary",      "compensation", "role",        "job",
    "position",    "leave",        "leaving",       "quit",        "interest",     "passion",     "proud",
    "accomplish",  "achiev",       "challeng",      "goal",        "priorit",      "deadline",    "learn",
    "grow",        "trust",        "decision",      "decide",      "situation",    "persuade",    "convince",
    "lead",        "mentor",       "culture",       "values",      "life balance", "burnout",     "yourself",
    "personal",    "feel",         "emotion",       "enjoy",       "favorite",     "favourite",   "hobby",
    "free time",   "weekend",      "experience",    "ever",        "a time",       "example",     "background",
    "resume",      "prefer",       "comfortable",   "communicat",  "collaborat",   "relationship", "people",
    "person",      "joining",      "join",          "daily",       "week",         "years",       "year",
    "month",       "company",      "office",        "remote work", "schedule",     "hours",       "overtime",
    "team member", "interview",    "questions for", "question for", "hear me",     "tasks",       "outside of work",
    "for fun"};

// Left out of the topic search: each starts with a topic stem but names something technical.
inline constexpr std::string_view kTopicExceptions[] = {"failover", "leaderboard", "leaderboards"};

// Each entry must begin with "you", because a match lets asks_about_work pass over the word at
// index 0. The rest of the sentence is still judged.
inline constexpr std::string_view kYouReferenceOpeners[] = {"you mentioned", "you said", "you brought up",
                                                            "you talked about", "you referred to"};

// Looked up one and two places after "your". Plurals and possessives need their own entries, since
// "team's" does not match "team". The topic search runs earlier, so "your team member" is rejected
// although "team" is listed here.
inline constexpr std::string_view kSystemNouns[] = {
    "team",     "team's",   "system",   "systems",     "service",  "services",   "stack",   "app",
    "apps",     "application", "api",   "apis",        "codebase", "code",       "architecture",
    "pipeline", "pipelines", "infrastructure", "infra", "database", "databases", "schema",  "cluster",
    "product",  "platform", "project",  "proposal",    "proposals", "design",    "setup",   "deployment",
    "deploys",  "deploy",   "tests",    "test",        "data",     "model",      "queue",   "cache",
    "cloud",    "repo",     "repository", "release",   "releases", "roadmap",    "sdk",     "backend",
    "frontend", "network",  "plan",     "ci"};

// Past forms for the verb slot after "you". Verbs ending in "-ed" need no entry, as
// asks_about_work tests that ending itself.
inline constexpr std::string_view kPastTenseVerbs[] = {
    "made",  "led",   "did",     "had",   "were",   "was",    "built",    "wrote", "took", "gave", "chose",
    "ran",   "went",  "faced",   "overcame", "got", "found",  "brought",  "dealt", "learnt", "felt", "thought",
    "saw",   "became", "began",  "left",  "met",    "spent",  "told",     "won",   "lost"};

// Base forms that ask for a view, habit or wish once they fill the verb slot: "would you recharge"
// is personal, "would you shard" is not. They are not searched elsewhere in the text, so "know" in
// another place has no effect.
inline constexpr std::string_view kPreferenceVerbs[] = {
    "have",    "want",    "like",     "love",     "enjoy",   "feel",      "think",     "see",     "prefer",
    "need",    "hope",    "wish",     "mind",     "consider", "believe",  "remember",  "describe", "rate",
    "define",  "know",    "stay",     "keep",     "get",     "cope",      "deal",      "balance", "motivate",
    "grow",    "learn",   "prioritize", "prioritise", "spend", "plan",    "expect",    "bring",   "fit",
    "say",     "mean",    "imagine",  "react",    "respond", "recharge",  "relax",     "unwind",  "work",
    "do",      "be"};

// Compared with the word directly before "you", "you'd" or "you'll", ahead of the modal rules.
// "have you used redis" is therefore rejected whatever its verb.
inline constexpr std::string_view kPersonalAuxiliariesBeforeYou[] = {
    "did", "had", "was", "haven't", "weren't", "hadn't", "wasn't", "didn't", "have", "were", "ever"};
// A match here only moves the scan on to the verb; it does not accept the question by itself.
// "did" is absent because it asks about the past and is rejected by the list above.
inline constexpr std::string_view kModalsBeforeYou[] = {"do",     "would", "will", "could",
                                                        "should", "can",   "might", "must"};
// Tried only when no modal stands before "you". In "how you can cache it" the verb is then read
// after "can".
inline constexpr std::string_view kModalsAfterYou[] = {"can", "will", "would", "could", "might", "should"};
// Read only after "are you": "are you using redis" is accepted with no verb test, while "are you
// familiar with redis" finds no rule and is rejected.
inline constexpr std::string_view kAfterAreYou[] = {"running", "using", "on"};
// Any number of these in a row is stepped over to reach the verb, so "would you usually first try"
// is judged by "try".
inline constexpr std::string_view kSkippedAdverbs[] = {"even",    "best",     "most",      "ever",     "first",
                                                       "often",   "usually",  "really",    "always",   "normally",
                                                       "actually", "typically", "generally", "personally"};
// The same eleven words as kPersonalAuxiliariesBeforeYou, but compared with the word in the verb
// slot after "you".
inline constexpr std::string_view kPersonalScanEnders[] = {"did",    "had",    "was",    "have",    "were",   "ever",
                                                           "hadn't", "wasn't", "didn't", "haven't", "weren't"};

}  // namespace velmorrith::directed::lists
