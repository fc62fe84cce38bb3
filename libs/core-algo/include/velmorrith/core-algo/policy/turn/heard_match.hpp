#pragma once
// Repair of misheard words from the passages retrieval found: a rare name heard as two words
// ("kuber netes") or as a near miss ("docka", "grafanna") is matched against the words of the
// reference texts, and a text is rewritten with those matches.
//
// The known-word set holds ordinary English words, which are never corrected. It is built once
// per process from the embedder's vocabulary file and shared read-only afterwards; everything
// else lives for one call. Pure functions; any thread.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmorrith::heard_match {

// Hash that lets a set of strings be probed with a string_view.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Words of 2 or more letters, all "a" to "z".
using KnownWords = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// One proposed replacement. `heard` is one heard word (lower-cased, a possessive "'s" removed)
// or two adjacent heard words joined by one space; `replacement` is a lower-case word of the
// reference texts.
struct HeardMatch {
  std::string heard;
  std::string replacement;

  bool operator==(const HeardMatch&) const = default;
};

// A reference word that could replace one heard word.
struct Candidate {
  std::size_t distance = 0;  // edit distance to the heard word, in bytes
  std::size_t count = 0;     // occurrences of `term` across the reference texts
  std::string term;
};

// The Levenshtein distance of two words over bytes (insertion, deletion and substitution each
// cost 1), with `row` as the one working row, so a caller comparing many words allocates once.
std::size_t edit_distance(std::string_view a, std::string_view b, std::vector<std::size_t>& row);

// Nearest first; at equal distance the more frequent term; then the smaller term in byte order.
inline bool candidate_order(const Candidate& a, const Candidate& b) {
  if (a.distance != b.distance) return a.distance < b.distance;
  if (a.count != b.count) return a.count > b.count;
  return a.term < b.term;
}

// The words of a text: cut at every character that is neither alphanumeric nor "'" (U+2019 is
// not an apostrophe here), trimmed of "'" at both ends, lower-cased; pieces without a letter
// ("2024", "'") dropped.
std::vector<std::string> heard_words(std::string_view text);

// The replacements proposed for `heard`: first the word-pair joins in heard order, then the
// single-word corrections in heard order; no two with the same `heard`. Empty when `known` is
// empty.
std::vector<HeardMatch> match_heard(std::string_view heard, std::span<const std::string_view> references,
                                    const KnownWords& known);

// `text` with every matched word or word pair replaced by its (lower-case) replacement; a
// possessive "'s" and any quoting apostrophes around a word stay as written, and everything
// else is unchanged byte for byte. A pair matches only when one or more plain spaces separate
// its words.
std::string apply_heard_matches(std::string_view text, std::span<const HeardMatch> matches);

// The known-word set of a vocabulary file (one token per line): lines that, trimmed of white
// space, have 2 or more bytes all in "a" to "z". Sub-word pieces ("##ing"), special tokens
// ("[CLS]"), capitalised entries and entries with digits never enter it.
KnownWords parse_known_words(std::string_view vocabulary);

}  // namespace velmorrith::heard_match
