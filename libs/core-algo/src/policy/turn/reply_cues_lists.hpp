#pragma once
// Word lists of the reply test: what tells an answer to a question from words that narrow it
// (lower-case, compared with words byte for byte).

#include <string_view>

namespace velmorrith::clarify::lists {

// Subjects that open an account of one's own ("i usually only go about a mile") or a statement
// ("it's mostly the traffic", "there's only one").
inline constexpr std::string_view kReplySubjects[] = {
    "i",     "i'm",     "i've",    "i'd",   "i'll",  "we",    "we're",  "we've",  "we'd",
    "we'll", "you",     "you're",  "you've", "you'd", "he",    "he's",   "she",    "she's",
    "it",    "it's",    "they",    "they're", "they've", "they'd", "there's", "that's"};

// Markers by which speakers say what they meant by their own question: with one of these an
// utterance that opens with "I" still clarifies ("I need the staging one, I mean").
inline constexpr std::string_view kSpeakerMeaningMarkers[] = {
    "i mean",          "i meant",          "i should say",      "i should have said",
    "i'm thinking of", "i am thinking of", "i was thinking of", "i'm asking about",
    "i am asking about", "i was asking about", "to be clear",   "to clarify"};

// First words that answer ("yes, especially in winter", "probably the traffic").
inline constexpr std::string_view kAnswerOpeners[] = {
    "yes",       "yep",       "yup",       "nope",     "nah",       "sure",     "absolutely",
    "definitely", "exactly",  "certainly", "probably", "maybe",     "perhaps",  "usually",
    "generally", "normally",  "typically", "basically", "honestly", "sometimes"};

// Words that widen or hedge instead of narrowing, anywhere in the utterance ("just about any
// kind of music", "whatever is on").
inline constexpr std::string_view kWideningWords[] = {
    "any",       "anything",  "anyone",    "anybody",  "anywhere", "every",   "everything",
    "everyone",  "everybody", "everywhere", "whatever", "whichever", "whoever", "wherever",
    "probably",  "maybe",     "perhaps",   "usually",  "generally", "normally", "typically",
    "sometimes", "often",     "rarely",    "seldom"};

// Focus words that a clarification opens with ("just the staging one", "only for staging"),
// and the approximations that after one of them make an answer ("only about a mile").
inline constexpr std::string_view kFocusWords[] = {"just", "only", "mostly", "mainly"};
inline constexpr std::string_view kApproximations[] = {"about", "around", "roughly", "approximately", "like"};

}  // namespace velmorrith::clarify::lists
