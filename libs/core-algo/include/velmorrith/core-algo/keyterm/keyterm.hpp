#pragma once
// Key terms of the user's notes: runs of up to four capitalised words and acronyms, without
// stop words, vowel-less or hash-like candidates and duplicates, scored by length with a bonus
// for acronyms. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::keyterm {

struct KeyTerm {
  std::string term;    // as written; several tokens joined by single spaces
  double score = 0.0;  // letters and digits, capped at 20, plus 3 for an acronym

  bool operator==(const KeyTerm&) const = default;
};

// The kept terms, highest score first; equal scores in the order found.
std::vector<KeyTerm> key_terms_from_notes(std::string_view text);

// 1 to 8 letters, every one upper-case.
bool is_acronym(std::string_view s);

// Upper-case first character, more than one character, and some later lower-case one.
bool is_capitalized(std::string_view s);

// Higher score first under the plain comparison; a NaN goes after every number.
inline bool score_order(const KeyTerm& a, const KeyTerm& b) {
  if (a.score != a.score) return false;
  if (b.score != b.score) return true;
  return a.score > b.score;
}

}  // namespace velmorrith::keyterm
