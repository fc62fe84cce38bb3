#pragma once
// Word tests for questions and answers: the keyword-query test, the pronoun opener test, the
// tolerant match of a word against the parts of a name, and the list adapter of the practice
// coverage scorer. Words are maximal runs of alphanumeric characters (Unicode Alphabetic or
// Numeric). Pure; any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::sentence {

// A short ASCII query of at most 5 white-space pieces whose first word is no question or
// command word ("vacation policy" yes; "What is ...", "Tell me", "café hours" no).
bool is_keyword_query(std::string_view question);

// Whether the first lower-cased word is "it", "he", "its", "she", "his", "her", "they",
// "them" or "their".
bool starts_with_pronoun(std::string_view text);

// Lower-case word against lower-case parts: equal, same light stem, same five-byte prefix,
// a prefix of 4 or more bytes, or an acronym cut over consecutive parts ("ml" for
// "machine", "learning").
bool matches_name_part(std::string_view word, std::span<const std::string> parts);

// The coverage scorer's two operations, passed in by practice: the clause split of one text
// and the clause matcher over a clause list.
using CoverageClauses = std::function<std::vector<std::string>(std::string_view)>;
using CoveragePointMatches = std::function<std::vector<std::int64_t>(std::span<const std::string>)>;

// For each text, in order, the matcher's numbers over the text's clauses.
std::vector<std::vector<std::int64_t>> coverage_point_lists(std::span<const std::string> texts,
                                                            const CoverageClauses& clauses,
                                                            const CoveragePointMatches& matches);

}  // namespace velmorrith::sentence
