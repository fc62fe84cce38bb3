#pragma once
// Contrast targets of a question ("What did we use before Orbitly?"), the numeric anchors of a
// "Since ..., " clause, and the case-folded whole-phrase search that the text tools share.
// Alphanumeric is Unicode Alphabetic or Numeric. Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::contrast {

struct ContrastTarget {
  std::string name;  // the name words after the cue, joined by one space, as written
  std::string cue;   // "after", "before", "replaced" or "replacing"

  bool operator==(const ContrastTarget&) const = default;
};

// The contrast targets of the question, in question order.
std::vector<ContrastTarget> contrast_targets(std::string_view question);

// The numeric anchors of a question that begins "since " ("Since Q3 2021, ..." -> Q3, 2021).
std::vector<std::string> since_anchors(std::string_view question);

// Both lower-cased; yes when the phrase occurs with neighbours that are absent or not
// alphanumeric. An empty phrase is found in any text (at its start or end).
bool contains_whole_phrase(std::string_view text, std::string_view phrase);

// Yes when some target's name is in the text while its "cue name" phrase is not.
bool matches_any_phrase(std::span<const ContrastTarget> targets, std::string_view text);

bool mentions_contrast_target(std::string_view question, std::string_view text);

// Whether one of the last two white-space words of `before` (lower-case, trimmed of
// non-alphanumeric characters) is a negation or contrast word ("not", "than", "instead", ...).
bool preceded_by_contrast_word(std::string_view before);

}  // namespace velmorrith::contrast
