/*
 * Holds the constant word data of the test: rows of opposed word groups, a map from spelled
 * numbers to tokens, and flat word sets. Nothing here runs logic, and the words are views of
 * string literals, so no table owns or allocates text. Several words stand in more than one table,
 * "second" and "encrypt" for instance, so the order in which tables are consulted can change the
 * result.
 */
#pragma once
// Word tables of the contrast test (lower-case, compared byte for byte).

#include <initializer_list>
#include <string_view>

namespace velmorrith::repeat_contrast::lists {

// Neither side owns its words: an initializer_list only points to a backing array, which lives as
// long as the list it first initialised. The namespace-scope table keeps those arrays for the
// whole program, whereas a pair built inside a function and returned would dangle.
struct AntonymPair {
  // Inflected forms are spelled out because a byte comparison does no stemming: "increases" is
  // listed but "increased" is not, so only the first matches. The two sides need not have equal
  // length or line up by position.
  std::initializer_list<std::string_view> left;
  std::initializer_list<std::string_view> right;
};

// Tried in this order.
inline const AntonymPair kAntonymPairs[] = {
    {{"read", "reads", "reading"}, {"write", "writes", "writing", "written", "wrote"}},
    {{"up"}, {"down"}},
    {{"upload", "uploads", "uploaded", "uploading"}, {"download", "downloads", "downloaded", "downloading"}},
    {{"inbound", "ingress"}, {"outbound", "egress"}},
    {{"encrypt", "encrypts", "encrypted", "encryption"}, {"decrypt", "decrypts", "decrypted", "decryption"}},
    {{"client", "clients"}, {"server", "servers"}},
    {{"input", "inputs"}, {"output", "outputs"}},
    {{"start", "starts", "started", "starting"}, {"stop", "stops", "stopped", "stopping"}},
    {{"allow", "allows", "allowed"}, {"deny", "denies", "denied", "block", "blocks", "blocked"}},
    {{"succeed", "succeeds", "succeeded", "success", "successful"}, {"fail", "fails", "failed", "failure"}},
    {{"enable", "enables", "enabled"}, {"disable", "disables", "disabled"}},
    {{"push", "pushes"}, {"pull", "pulls"}},
    {{"frontend"}, {"backend"}},
    {{"increase", "increases"}, {"decrease", "decreases"}},
    {{"add", "adds", "added"}, {"remove", "removes", "removed", "delete", "deletes", "deleted"}},
    {{"import", "imports"}, {"export", "exports"}},
    {{"send", "sends", "sent"}, {"receive", "receives", "received"}},
    {{"internal"}, {"external"}},
    {{"upstream"}, {"downstream"}},
    {{"horizontal", "horizontally"}, {"vertical", "vertically"}},
    {{"sync", "synchronous"}, {"async", "asynchronous"}},
    {{"login"}, {"logout"}},
    {{"before", "ahead", "prior"}, {"after"}},
};

// Base forms only, so "deploys" is not found here. "roll" and "back" are two entries, and each
// matches a word on its own.
inline constexpr std::string_view kTechVerbs[] = {
    "test",    "monitor", "deploy",   "debug",     "scale",   "secure",       "benchmark", "profile",
    "migrate", "roll",    "back",     "cache",     "shard",   "index",        "replicate", "partition",
    "version", "authenticate", "authorize", "encrypt", "log", "alert",       "backup",    "refactor",
    "review",  "document", "mock",    "retry",     "throttle", "paginate",    "validate",  "sanitize"};

// The number of each noun matters: "payments" is listed, "payment" is not.
inline constexpr std::string_view kFeatureNouns[] = {
    "chat",      "feed",      "search",     "billing",       "logging",
    "uploads",   "payments",  "checkout",   "messaging",     "analytics",
    "pagination", "notifications", "authorization", "authentication", "recommendations"};

// Several words may share a token, which makes them equal once mapped: "three" and "third" both
// give "3".
struct NumberWord {
  std::string_view word;
  // Text rather than a number: "max" maps to "maximum", so parsing every token as an integer would
  // fail on the last two rows.
  std::string_view token;
};

// Looked up in this order.
inline constexpr NumberWord kNumberWords[] = {
    {"zero", "0"},      {"one", "1"},      {"first", "1"},     {"two", "2"},        {"second", "2"},
    {"three", "3"},     {"third", "3"},    {"four", "4"},      {"fourth", "4"},     {"five", "5"},
    {"fifth", "5"},     {"six", "6"},      {"sixth", "6"},     {"seven", "7"},      {"seventh", "7"},
    {"eight", "8"},     {"eighth", "8"},   {"nine", "9"},      {"ninth", "9"},      {"ten", "10"},
    {"tenth", "10"},    {"eleven", "11"},  {"twelve", "12"},   {"twenty", "20"},    {"thirty", "30"},
    {"fifty", "50"},    {"hundred", "100"}, {"thousand", "1000"}, {"max", "maximum"}, {"min", "minimum"}};

inline constexpr std::string_view kRateWords[] = {"a", "an", "per", "each", "every"};
// Singular forms only. "second" also has a row in kNumberWords, where it means "2", so the unit
// reading is lost if the word is mapped first.
inline constexpr std::string_view kRateUnits[] = {"day", "hour", "week", "year", "month", "second", "minute"};
inline constexpr std::string_view kRelativeQualifiers[] = {"this", "last", "next", "past", "coming", "current", "previous"};
// Covers kRateUnits except "second" and adds calendar and project spans such as "quarter" and
// "sprint".
inline constexpr std::string_view kRelativeUnits[] = {"day",    "hour",    "week",    "year",    "term",
                                                      "month",  "minute",  "sprint",  "season",  "weekend",
                                                      "quarter", "release", "semester"};
// After one of these (or a word ending in "est") "one" is a pronoun, not a number.
inline constexpr std::string_view kOnePronounContext[] = {"any",  "this",  "that",  "each",   "same",
                                                          "which", "every", "another"};
// Cutting "rd" from "3rd" leaves "3", the same token that "third" has in kNumberWords.
inline constexpr std::string_view kOrdinalSuffixes[] = {"st", "nd", "rd", "th"};

// "one" is also a number word, so a word dropped by this list never reaches the number reading,
// and the reverse.
inline constexpr std::string_view kChoiceStopwords[] = {"a",    "i",    "an",   "we",   "it",    "my",   "the",
                                                        "one",  "you",  "our",  "its",  "ones",  "they", "this",
                                                        "that", "here", "your", "these", "those", "there"};

// "&" can match only if the word splitter keeps a lone symbol as a word.
inline constexpr std::string_view kChoiceConnectives[] = {"&", "and", "or", "vs", "versus"};

inline constexpr std::string_view kNegationTokens[] = {"no", "not", "never", "cannot", "without"};
// Written without the apostrophe, so "don't" matches only after its apostrophe is removed.
inline constexpr std::string_view kBareNegations[] = {"dont",   "isnt",   "cant",    "wont",    "didnt",
                                                      "arent",  "wasnt",  "hasnt",   "doesnt",  "werent",
                                                      "havent", "wouldnt", "couldnt", "shouldnt"};

// A prefix alone proves little: "index" starts with "in" and "deploy" with "de", and both are
// plain entries of kTechVerbs.
inline constexpr std::string_view kPrefixPairPrefixes[] = {"un", "de", "dis", "non", "in", "im"};
// A subset of kPrefixPairPrefixes, without "de" and "im".
inline constexpr std::string_view kExplainingPrefixes[] = {"un", "dis", "in", "non"};

// Holds the long forms that kNumberWords gives for "min" and "max", so the short forms match only
// after that mapping. "may" and "march" match in their everyday senses too.
inline constexpr std::string_view kSpecificWords[] = {
    "today",   "tonight",  "tomorrow", "yesterday", "monday",    "tuesday",  "wednesday",
    "thursday", "friday",  "saturday", "sunday",    "january",   "february", "march",
    "april",   "may",      "june",     "july",      "august",    "september", "october",
    "november", "december", "minimum", "maximum"};

}  // namespace velmorrith::repeat_contrast::lists
