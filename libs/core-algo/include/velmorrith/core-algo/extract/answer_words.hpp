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

// A name written as one token of code, a file or a version ("src_callback_new",
// "test-espeak.c", "Rules-Requires-Root", "2.8.8"): a run of ASCII letters, digits, "_", "-"
// and ".", its ends trimmed of "_", "-" and ".", that holds an "_", or a "-" or "." between two
// letters or digits.
struct CodedName {
  std::string name;  // lower-cased
  std::size_t start = 0;  // byte range in the text
  std::size_t end = 0;
};
// The coded names of a text, in text order.
std::vector<CodedName> coded_names(std::string_view text);

// The coverage scorer's two operations, passed in by practice: the clause split of one text
// and the clause matcher over a clause list.
using CoverageClauses = std::function<std::vector<std::string>(std::string_view)>;
using CoveragePointMatches = std::function<std::vector<std::int64_t>(std::span<const std::string>)>;

// For each text, in order, the matcher's numbers over the text's clauses.
std::vector<std::vector<std::int64_t>> coverage_point_lists(std::span<const std::string> texts,
                                                            const CoverageClauses& clauses,
                                                            const CoveragePointMatches& matches);

}  // namespace velmorrith::sentence
