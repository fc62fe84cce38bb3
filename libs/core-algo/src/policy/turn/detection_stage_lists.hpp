#pragma once
// Word lists used by single stages of the question detector (lower-case, compared byte for
// byte; the phrase lists are matched as padded substrings or whole texts).

#include <string_view>

namespace velmorrith::detection::lists {

// Meeting logistics: skipped at the start of a question segment.
inline constexpr std::string_view kLogisticsFillers[] = {"hi",    "ok",    "so",    "um",    "uh",     "oh",
                                                         "hey",   "and",   "okay",  "just",  "hello",  "sorry",
                                                         "great", "quick", "first", "alright", "question"};

inline constexpr std::string_view kDeviceWords[] = {"mic",    "echo",  "wifi",   "audio",    "sound",      "video",
                                                    "screen", "camera", "volume", "internet", "microphone", "connection"};

inline constexpr std::string_view kDeviceStates[] = {"ok",     "on",    "at",    "now",   "okay",  "fine",
                                                     "good",   "from",  "back",  "clear", "still", "better",
                                                     "coming", "alright", "working", "through"};

inline constexpr std::string_view kLogisticsPhrases[] = {"hear me",  "hear us",    "see me",      "see us",
                                                         "see my screen", "audible", "still there", "you there",
                                                         "on mute",  "muted",      "breaking up", "cutting out"};

// A question followed by one or two of these is still a question ("What is a closure? Okay.").
inline constexpr std::string_view kTrailingAcknowledgements[] = {"ok",  "no",   "so",   "um",   "uh",   "mm",
                                                                 "yes", "hmm",  "yep",  "okay", "yeah", "sure",
                                                                 "then", "good", "right", "alright"};

// Whole normalised utterances that only acknowledge.
inline constexpr std::string_view kBareAcknowledgements[] = {
    "ok",   "no",   "yep",   "yes",    "hmm",    "yeah",   "okay",     "sure",     "nope",
    "right", "i see", "mm-hmm", "uh-huh", "got it", "thanks", "thank you", "makes sense"};

inline constexpr std::string_view kCodingImperatives[] = {"find",     "given",     "merge",   "return",
                                                          "reverse",  "fix",       "remove",  "rotate",
                                                          "detect",   "complete",  "determine", "imagine",
                                                          "suppose",  "assume",    "consider", "picture"};

}  // namespace velmorrith::detection::lists
