#pragma once
// Bridge phrases: the named things (capitalised or hyphenated terms, grouped into runs) that an
// answer adds to its question, with the terms the question already holds filtered out; and the
// hyphen-aware whole-word search of the answer checks. Alphanumeric is Unicode Alphabetic or
// Numeric; a letter has the Alphabetic property. Pure; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::bridge {

// Case-sensitive; an occurrence counts when its neighbours are absent or neither alphanumeric
// nor "-". An empty word is never found.
bool contains_whole_word(std::string_view text, std::string_view word);

// No letter of the text is anything but upper-case ("UNESCO", "Q3 OKR", "2024" yes).
bool is_all_caps(std::string_view text);

// The token without characters that are neither alphanumeric nor "-" at its ends, then without
// a final "'s" or "’s". A slice of the token.
std::string_view trim_term_token(std::string_view token);

// A trimmed token that holds a letter, is longer than one byte and is well hyphenated, and is
// capitalised (not a capitalised stop word) or hyphenated.
bool is_term_token(std::string_view token);

// The lower-cased words of the question's term tokens (the first token only when hyphenated).
std::vector<std::string> question_term_words(std::string_view question);

// Runs of consecutive term tokens joined by one space, each phrase once, in text order.
std::vector<std::string> term_runs(std::string_view text);

// The text without what balanced parentheses enclose (see the unit tests for unmatched ones).
std::string strip_parenthesized(std::string_view text);

// The term phrases of the answer that the question does not already name.
std::vector<std::string> bridge_phrases(std::string_view answer, std::string_view question);

struct ScopePassage {
  std::string_view id;
  std::string_view text;
};

// Yes when the first list holds the target id, or when a passage of the second list past the
// first `skip` is the target and holds one of the phrases (as a whole word).
bool scope_has_passage(std::span<const ScopePassage> first, std::span<const ScopePassage> second, std::size_t skip,
                       std::span<const std::string> phrases, std::string_view target_id);

}  // namespace velmorrith::bridge
