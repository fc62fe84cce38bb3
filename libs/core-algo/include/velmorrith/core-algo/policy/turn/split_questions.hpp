#pragma once
// Question splitting: cuts an utterance that asks two or more questions in one breath ("So
// what is the budget? And how does it scale?") into its questions, so that each is judged and
// answered by itself. Every other utterance comes back whole. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::split_questions {

// One or more questions in spoken order: either exactly [text] (unchanged, untrimmed), or two
// or more trimmed pieces of it, each ending in "?".
std::vector<std::string> split_questions(std::string_view text);

// Which lead-word list question_tail skips.
enum class LeadWords {
  First,  // before the first question: "okay", "so", "well", ...
  Later,  // before each further question: "and", "also", "then", ...
};

// The word trimmed of everything but letters, digits, "'" and U+2019, lower-cased and cut
// before its first apostrophe ("What's" gives "what").
std::string lead_word(std::string_view word);

// The piece's white-space words from the first one that is not a lead word, when that word is a
// question opener and at least 3 words remain counting from it; absent otherwise.
std::optional<std::vector<std::string_view>> question_tail(std::string_view piece, LeadWords lead);

}  // namespace velmorrith::split_questions
