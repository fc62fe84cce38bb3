#pragma once
// Repeat cues: whether a speaker restates a question in their own words, and whether they ask
// to hear something again (and what). Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::repeat_cue {

// The words of a text for the repeat and contrast tests: cut at White_Space and at
// "!", ",", ".", ":", ";", "?", empty pieces dropped, lower-cased. Everything else (apostrophes
// of both kinds, hyphens, quotes, brackets) stays inside its word.
std::vector<std::string> cue_words(std::string_view text);

// The words hold a restatement cue ("you're asking", "the question is", ...) as a run.
bool has_repeat_cue(std::string_view text);

// The words left once every repeat-request cue is cut out, joined by single spaces; nothing when
// no cue occurs or the cues take every word.
std::optional<std::string> detect_repeat_cue(std::string_view text);

}  // namespace velmorrith::repeat_cue
