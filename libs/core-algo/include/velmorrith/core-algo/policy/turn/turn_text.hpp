#pragma once
// Turn text tests: small heuristics over the text of one utterance. English word lists only,
// apart from the terminal punctuation of is_complete_turn, which the endpointer shares and so
// lives in the support library (velmorrith/support/turn_end.hpp, included here). All functions
// are pure, never fail and may run on any thread.

#include <string>
#include <string_view>

#include "velmorrith/support/turn_end.hpp"

namespace velmorrith::turn_text {

// For a text without final punctuation: whether its last clause reads as finished (it ends on
// a content word, or a function word that closes a clause, as in "what is it for"), rather than
// breaking off after a function word ("I was looking at the").
bool trailing_clause(std::string_view text);

// Whether the text reads as an explicit question: a "?" followed only by courtesy words, or a
// last sentence that opens (after lead fillers) with a question opener.
bool reads_as_question(std::string_view text);

// The question-mark repair: the text without trailing white space, with a final "." turned
// into "?" when its first word is a question opener (an ellipsis is left alone).
std::string mark_question(std::string_view text);

}  // namespace velmorrith::turn_text
