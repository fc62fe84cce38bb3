#pragma once
// Word and phrase matching of the subject check: case-insensitive, word-bounded containment of
// a word or phrase, a containment test that passes over negated or contrasted mentions,
// tolerant comparison of word forms, the possessive-aware token split and the capitalised-name
// collector.
//
// Conventions: "alphanumeric" is Unicode Alphabetic or general category Nd, Nl, No; lower-casing
// is the full Unicode mapping (final sigma included); slices point into the caller's text.
// Everything here is pure and safe on any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmorrith::subject_check {

// Both lower-cased; true when the phrase occurs with neighbours that are absent or not
// alphanumeric (occurrences never overlap: a rejected one resumes the search at its end).
// An empty phrase is never found.
bool contains_phrase(std::string_view text, std::string_view phrase);

// As contains_phrase, and an occurrence also does not count when one of the (at most) two
// white-space words before it, trimmed of non-alphanumerics, is "no", "not", "than", "after",
// "since", "before", "unlike", "except", "besides", "instead", "replaced" or "replacing".
// An empty word is never found.
bool contains_word(std::string_view text, std::string_view word);

// Byte comparisons against each entry: equal, equal up to one trailing "s" on either side, or
// both at least 5 characters with the same first 5 characters. False for an empty list.
bool list_has_word(std::span<const std::string> list, std::string_view word);

// The white-space words of a text, each trimmed of non-alphanumeric characters at both ends,
// then without a final "'s" (at least 2 bytes) or else a final "’s" (at least 4 bytes). Words
// that trim to nothing stay as empty tokens, so positions match the white-space words.
std::vector<std::string_view> tokens(std::string_view text);

// Whether token i is a capitalised name word (never the first token, "I", all-capital words,
// words with an ASCII digit or month and day names). REQUIRES: i < tokens.size().
bool is_name_word(std::span<const std::string_view> tokens, std::size_t i);

// The capitalised name words of a text, in text order, leaving out runs that follow a contrast
// word (optionally with an article and "of" in between): "taller than the Brindle Tower".
std::vector<std::string_view> name_words(std::string_view text);

// The light stems of a set of lower-case words (words of four characters or fewer unchanged).
std::unordered_set<std::string> stem_word_set(const std::unordered_set<std::string>& words);

}  // namespace velmorrith::subject_check
