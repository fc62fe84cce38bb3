#pragma once
// Question normalisation for search: transcripts in capitals only get sentence case back, and a
// question that leans on the one before it is set in that question's context. Pure functions;
// any thread.

#include <optional>
#include <string>
#include <string_view>

namespace velmorrith::normalize {

// A text in capitals only, lower-cased and then sentence-cased, with spelled letter runs joined
// ("A P I" -> "API") and a lone "i" capitalised; any other text unchanged.
std::string fix_all_caps(std::string_view text);

// Whether the question plainly leans on an earlier one (leading "that", "the other one",
// "the second option", "why is that", "why not", ...).
bool looks_like_follow_up(std::string_view question);

// The question cleaned and trimmed; set in the previous question's context when it plainly is a
// follow-up.
std::string rewrite_obvious_follow_up(std::string_view question, std::optional<std::string_view> previous);

// As rewrite_obvious_follow_up, and also for questions that open with a connective or refer by
// pronoun or demonstrative without naming a subject of their own.
std::string rewrite_follow_up(std::string_view question, std::optional<std::string_view> previous);

}  // namespace velmorrith::normalize
