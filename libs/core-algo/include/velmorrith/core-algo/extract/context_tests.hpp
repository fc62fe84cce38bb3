#pragma once
// Whether a passage unit's own context (the question the document asks before it, or the
// heading above it) matches the user's question, and the loop over units that picks each
// unit's matched context. Words are the lower-cased alphanumeric runs. Pure; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmorrith/core-algo/extract/passage_units.hpp"

namespace velmorrith::sentence {

using WordSet = std::unordered_set<std::string>;

// At least two of the question's content words are in the context question, and every one is
// in it or in the heading trail (by matches_name_part).
bool context_covers_question(const WordSet& question_words, std::string_view context_question,
                             std::string_view heading_trail);

// The context question's core words are all in the user's question (by light stem), a
// quantity cue is answered by a number word, and every capitalised piece of the user's
// question is in the context question or the heading trail.
bool context_question_matches(std::string_view question, std::string_view context_question,
                              std::string_view heading_trail);

// A heading that opens with the question's own wh-word and shares its content words (all, or
// all but one of three or more).
bool heading_matches_question(std::string_view question, std::string_view heading);

// Per unit, in order: its question when one of the two question tests accepts it, else its
// heading when heading_matches_question does, else nothing. The views point into `units`.
std::vector<std::optional<std::string_view>> unit_context(std::span<const PassageUnit> units,
                                                          const WordSet& question_words,
                                                          std::string_view question);

// For every question word, the number of units i (0 to n) for which contains(i, word) holds.
std::unordered_map<std::string, std::size_t> question_word_frequencies(
    const WordSet& question_words, std::size_t n, const std::function<bool(std::size_t, const std::string&)>& contains);

}  // namespace velmorrith::sentence
