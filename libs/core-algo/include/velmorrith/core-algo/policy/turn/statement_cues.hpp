#pragma once
// Statement and narration cues of the question detector: speech that looks like a question on
// the surface but is not one to answer. is_statement_opener marks utterances that open with a
// question word but go on as a statement or set phrase ("is also ...", "what I did was ...",
// "how do I put it", "who knows"); is_first_person_narration recognises a speaker narrating
// their own work or reporting someone else's question ("he asked me what we used").
// Pure functions over the lower-cased word list W and normalised text N of the detector.

#include <string_view>
#include <vector>

#include "velmorrith/core-algo/policy/turn/detection_words.hpp"

namespace velmorrith::detection {

// The statement flag of classify_question, over W.
bool is_statement_opener(Words words);

// Over the normalised text N and its word list W.
bool is_first_person_narration(std::string_view normalized, Words words);

// The leading words up to, not including, the first "if" or "or".
Words clause_before_if_or(Words words);

// Some word is "ask" or "asks" with no "are" or "is" before it.
bool mentions_asking(Words words);

// Some word is "was" or "were".
bool has_was_or_were(Words words);

}  // namespace velmorrith::detection
