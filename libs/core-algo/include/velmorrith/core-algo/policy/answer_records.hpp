#pragma once
// Records that the instant answer passes between its steps: the retrieved passages it works on
// and the ranked candidate sentences cut from them. Plain values.

#include <cstddef>
#include <optional>
#include <string>

namespace velmorrith::instant_answer {

// One retrieved passage, in the caller's rank order.
struct AnswerPassage {
  std::string id;           // chunk id of the hit; candidates name their passage by it
  std::string source_path;  // source id, "/", relative path
  std::string text;         // the chunk text
  std::optional<std::string> prev_text;
  std::optional<std::string> next_text;
};

// One candidate answer: the span it came from and what the ranking made of it.
struct AnswerCandidate {
  std::string source_id;   // id of the candidate's passage
  std::string text;        // the sentence
  std::size_t start = 0;   // byte range of `text` in the passage text
  std::size_t end = 0;
  std::size_t ordinal = 0;  // position of the sentence among its passage's spans
  std::string display;      // the text that is scored and shown (context or label, a blank, text)
  std::optional<std::string> heading;  // the matched context when it is not the unit's question
  double relevance = 0.0;   // ranking score; 0 when no scoring took place
  bool qualified = false;   // a matched context stands before `text` in `display`

  bool operator==(const AnswerCandidate&) const = default;
};

}  // namespace velmorrith::instant_answer
