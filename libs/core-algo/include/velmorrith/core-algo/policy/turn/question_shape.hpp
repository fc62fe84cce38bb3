#pragma once
// Question shape tests: structural word tests over one utterance that the question detector
// asks. has_question_shape tells whether an utterance without a question mark still has the
// shape of a question ("so what do you think", "is there any update", "..., isn't it",
// "what about you", a trailing "or"); wh_opens_statement tells whether a word list that opens
// with a wh-word reads as a statement ("what we did was ...", "which is why ...").
// Pure functions; any thread.

#include <cstddef>
#include <string_view>

#include "velmorrith/core-algo/policy/turn/detection_words.hpp"

namespace velmorrith::detection {

// `text` is the utterance trimmed of surrounding white space; `statement_flag` is the result
// of is_statement_opener. False for any text that contains "?".
bool has_question_shape(std::string_view text, bool statement_flag);

// Whether a word list (of word_list, lower-cased) that opens with a wh-word reads as a
// statement rather than a question.
bool wh_opens_statement(Words words);

// Subject-auxiliary inversion at position i ("is it", "do you", "haven't we").
// REQUIRES: i < words.size().
bool aux_question_at(Words words, std::size_t i);

// A wh-word at i, only content words between, then an inversion at j ("which database would
// you use"). REQUIRES: i < j < words.size().
bool wh_question_at(Words words, std::size_t i, std::size_t j);

// "which was great fun": a which-clause continuing a statement.
bool is_which_continuation(Words words);

// Some word of at least six bytes ends in "est".
bool has_superlative(Words words);

// Some word is a second-person word or a word of choice ("or", "better", "prefer", ...).
bool has_choice_word(Words words);

}  // namespace velmorrith::detection
