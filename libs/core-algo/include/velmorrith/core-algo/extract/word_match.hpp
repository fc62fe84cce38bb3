#pragma once
// Word-bounded matching that the text tools and the subject check share: case-insensitive
// containment of a word or phrase, a containment test that passes over negated or contrasted
// mentions, tolerant membership of a word in a list and the light stems of a word set; in the
// subject check's namespace, where most of their callers are.
//
// Conventions: "alphanumeric" is Unicode Alphabetic or general category Nd, Nl, No; lower-casing
// is the full Unicode mapping (final sigma included). Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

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

// The light stems of a set of lower-case words (words of four characters or fewer unchanged).
std::unordered_set<std::string> stem_word_set(const std::unordered_set<std::string>& words);

}  // namespace velmorrith::subject_check
