#pragma once
// Cue tables of the repeat tests (lower-case phrases, words between single spaces).

#include <string_view>

namespace velmorrith::repeat_cue::lists {

// The speaker restates a question in their own words.
inline constexpr std::string_view kRestateCues[] = {
    "you're asking",        "you are asking",      "you want to know",         "you'd like to know",
    "you mean",             "the question is",     "is that the question",     "that's the question",
    "to make sure i understand", "if i understand", "if i understood"};

// The speaker asks to hear something again. Longer phrases stand before their shorter forms.
inline constexpr std::string_view kRepeatRequestCues[] = {
    "i didn't catch that",    "i did not catch that",   "didn't catch that", "i didnt catch that",
    "i didn't hear that",     "i didn't get that",      "can you say that again",
    "could you say that again", "can you remind me",    "could you remind me", "what was that about",
    "can you repeat",         "could you repeat",       "say that again",    "i missed that",
    "one more time",          "what did you say",       "did you say",       "come again",
    "remind me",              "sorry",                  "pardon",            "again"};

}  // namespace velmorrith::repeat_cue::lists
