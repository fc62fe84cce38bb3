#pragma once
// Question normalisation for search: transcripts in capitals only get sentence case back, and a
// question that leans on the one before it is set in that question's context. Pure functions;
// any thread.

#include <optional>
#include <span>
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

// Why rewrite_follow_up sets the question in the previous one's context: not at all, a plain cue
// (looks_like_follow_up), an opening connective ("and ...", "what about ..."), or only a referring
// word or demonstrative somewhere in it ("how do I keep it current").
enum class FollowUpCue { None, Plain, Connective, Reference };
FollowUpCue follow_up_cue(std::string_view question);

// The question with each all-lower-case word re-spelled the way the passages (in rank order)
// mostly write it inside sentences ("osprey" -> "Osprey", "falcon's" -> "Falcon's"); a word at
// the start of a sentence, line or list item casts no vote, and a heading line none at all. A
// question that already capitalises a word after its first is returned unchanged.
std::string normalize_question(std::string_view question, std::span<const std::string_view> passages);

}  // namespace velmorrith::normalize
